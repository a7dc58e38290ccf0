#include "vless_link.h"

#include "url.h"

#include <algorithm>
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
constexpr std::string_view unsupported_transport_prefix = "в VLESS-ссылке транспорт «";
constexpr std::string_view unsupported_transport_suffix =
    "», а sing-box умеет только tcp (raw), ws, grpc, httpupgrade, http и quic";

constexpr std::string_view security_reality = "reality";

// The query names read from the link (compared case-sensitively) and the fields they set; every
// other name is ignored.
constexpr std::array<std::pair<std::string_view, std::string VlessLink::*>, 11> query_fields = {{
    {"type", &VlessLink::type},
    {"security", &VlessLink::security},
    {"sni", &VlessLink::sni},
    {"pbk", &VlessLink::pbk},
    {"sid", &VlessLink::sid},
    {"fp", &VlessLink::fp},
    {"flow", &VlessLink::flow},
    {"path", &VlessLink::path},
    {"host", &VlessLink::host_header},
    {"serviceName", &VlessLink::service_name},
    {"alpn", &VlessLink::alpn},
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

// The transports the core carries in a "transport" object (its V2Ray transports).
constexpr std::array<std::string_view, 5> object_transports = {"ws", "grpc", "httpupgrade", "http", "quic"};
// Names under which share links mean the plain TCP stream; an empty "type=" is taken as its default.
constexpr std::array<std::string_view, 3> plain_transports = {"tcp", "raw", ""};

} // namespace

bool is_plain_transport(std::string_view type) {
    return std::ranges::find(plain_transports, type) != plain_transports.end();
}

bool core_has_transport(std::string_view type) {
    return is_plain_transport(type) || std::ranges::find(object_transports, type) != object_transports.end();
}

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

    // Only Reality needs the server's public key; TLS and plain servers have none to give.
    bool needs_key = link.security == security_reality;
    if (link.uuid.empty() || link.host.empty() || (needs_key && link.pbk.empty())) {
        return fail(std::string(incomplete_message));
    }
    // Told here, in the user's words, rather than by the core's refusal of the whole file.
    if (!core_has_transport(link.type)) {
        return fail(std::string(unsupported_transport_prefix) + link.type +
                    std::string(unsupported_transport_suffix));
    }
    return link;
}

} // namespace quorvel
