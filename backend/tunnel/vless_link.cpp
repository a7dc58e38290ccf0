#include "vless_link.h"

#include "url.h"

#include <array>
#include <utility>

namespace quorvel {
namespace {

constexpr std::string_view vless_scheme = "vless";
constexpr std::uint16_t default_port = 443;
constexpr std::string_view default_type = "tcp";
constexpr std::string_view default_security = "reality";
constexpr std::string_view default_fingerprint = "chrome";

// The user sees these texts as they are; the URL parser's own reason is never appended.
constexpr std::string_view not_a_url_message = "не удалось разобрать VLESS-ссылку";
constexpr std::string_view wrong_scheme_message = "ссылка должна начинаться с vless://";
constexpr std::string_view no_host_message = "в ссылке нет адреса сервера";
constexpr std::string_view incomplete_message = "в VLESS-ссылке не хватает UUID, host или pbk";

// The query names read from the link (compared case-sensitively) and the fields they set; every
// other name is ignored.
constexpr std::array<std::pair<std::string_view, std::string VlessLink::*>, 7> query_fields = {{
    {"type", &VlessLink::type},
    {"security", &VlessLink::security},
    {"sni", &VlessLink::sni},
    {"pbk", &VlessLink::pbk},
    {"sid", &VlessLink::sid},
    {"fp", &VlessLink::fp},
    {"flow", &VlessLink::flow},
}};

// Later pairs override earlier ones, and an empty value overrides a default too.
void apply_query(std::string_view query, VlessLink& link) {
    for (auto& [name, value] : parse_form_urlencoded(query)) {
        for (const auto& [field_name, field] : query_fields) {
            if (name == field_name) {
                link.*field = std::move(value);
                break;
            }
        }
    }
}

} // namespace

Result<VlessLink> parse_vless_link(std::string_view text) {
    auto url = parse_url(text);
    if (!url) {
        return fail(std::string(not_a_url_message));
    }
    if (url->scheme != vless_scheme) {
        return fail(std::string(wrong_scheme_message));
    }
    if (!url->host) {
        return fail(std::string(no_host_message));
    }

    VlessLink link;
    link.uuid = url->username; // still percent-encoded, as the serialized URL holds it
    link.host = *url->host;
    link.port = url->port.value_or(default_port);
    link.type = default_type;
    link.security = default_security;
    link.fp = default_fingerprint;
    apply_query(url->query.value_or(""), link);

    // The public key is required whatever `security` says.
    if (link.uuid.empty() || link.host.empty() || link.pbk.empty()) {
        return fail(std::string(incomplete_message));
    }
    return link;
}

} // namespace quorvel
