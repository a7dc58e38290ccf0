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
constexpr std::string_view security_tls = "tls";
constexpr std::string_view transport_quic = "quic";
constexpr std::string_view fingerprint_name = "fp";
constexpr std::string_view encryption_name = "encryption";

// The values the core takes (1.12 to 1.14 alike), read from its source: VLESS without its own
// encryption, one flow, a REALITY key of 32 bytes in unpadded base64url, and a short id of at
// most 8 bytes in hex (a longer one overruns the core's buffer and crashes it).
constexpr std::string_view no_encryption = "none";
constexpr std::string_view vision_flow = "xtls-rprx-vision";
constexpr std::size_t reality_key_characters = 43;
constexpr std::size_t max_short_id_digits = 16;

// Each message names the value as the link gives it, and what the core takes instead.
constexpr std::string_view in_link = "в VLESS-ссылке ";
constexpr std::string_view encryption_suffix =
    "»: sing-box не умеет шифрование VLESS, он подключается только с encryption=none";
constexpr std::string_view flow_suffix = "»: sing-box знает только flow xtls-rprx-vision (или без flow)";
constexpr std::string_view fingerprint_suffix_prefix = "»: sing-box знает только ";
constexpr std::string_view fingerprint_suffix_tail = " (или пустое fp без uTLS)";
constexpr std::string_view key_suffix =
    "»: открытый ключ REALITY должен быть 32 байтами в base64url без «=» (43 символа)";
constexpr std::string_view short_id_suffix =
    "»: короткий идентификатор REALITY должен быть чётным числом шестнадцатеричных цифр, не больше 16";
constexpr std::string_view quic_security_suffix =
    "»: QUIC в sing-box работает только с обычным TLS (security=tls)";
constexpr std::string_view quic_fingerprint_suffix =
    "»: QUIC в sing-box работает только с обычным TLS без uTLS, уберите fp из ссылки";

// The query names read from the link (compared case-sensitively) and the fields they set; every
// other name is ignored.
constexpr std::array<std::pair<std::string_view, std::string VlessLink::*>, 11> query_fields = {{
    {"type", &VlessLink::type},
    {"security", &VlessLink::security},
    {"sni", &VlessLink::sni},
    {"pbk", &VlessLink::pbk},
    {"sid", &VlessLink::sid},
    {fingerprint_name, &VlessLink::fp},
    {"flow", &VlessLink::flow},
    {"path", &VlessLink::path},
    {"host", &VlessLink::host_header},
    {"serviceName", &VlessLink::service_name},
    {"alpn", &VlessLink::alpn},
}};

// The link as read, with what the record does not keep but the checks need.
struct ReadLink {
    VlessLink link;
    bool fingerprint_given = false;
    std::string encryption;
};

// Later pairs override earlier ones, and an empty value overrides a default too.
void apply_query(std::string_view query, ReadLink& read) {
    for (auto& [name, value] : parse_form_urlencoded(query)) {
        if (name == encryption_name) {
            read.encryption = std::move(value);
            continue;
        }
        read.fingerprint_given = read.fingerprint_given || name == fingerprint_name;
        for (const auto& [field_name, field] : query_fields) {
            if (name == field_name) {
                read.link.*field = std::move(value);
                break;
            }
        }
    }
}

// The transports the core carries in a "transport" object (its V2Ray transports).
constexpr std::array<std::string_view, 5> object_transports = {"ws", "grpc", "httpupgrade", "http", "quic"};
// Names under which share links mean the plain TCP stream; an empty "type=" is taken as its default.
constexpr std::array<std::string_view, 3> plain_transports = {"tcp", "raw", ""};

// The link read as far as the URL and its query go; fails with the first three messages.
Result<ReadLink> read_link(std::string_view text) {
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

    ReadLink read;
    VlessLink& link = read.link;
    link.uuid = url->username; // still percent-encoded, as the serialized URL holds it
    link.host = *url->host;
    link.port = url->port.value_or(default_port);
    link.type = default_type;
    link.security = default_security;
    link.fp = default_fingerprint;
    apply_query(url->query.value_or(""), read);
    // The core takes QUIC only over its own TLS, never over uTLS: a link that asks for no
    // fingerprint gets none there, rather than the default that would make every connection fail.
    if (link.type == transport_quic && !read.fingerprint_given) {
        link.fp.clear();
    }
    return read;
}

std::string value_message(std::string_view name, std::string_view value, std::string_view suffix) {
    std::string message(in_link);
    message.append(name).append("=«").append(value).append(suffix);
    return message;
}

std::string fingerprint_message(std::string_view fingerprint) {
    std::string known;
    constexpr std::size_t count = std::size(core_utls_fingerprints);
    for (std::size_t index = 0; index < count; ++index) {
        known.append(index == 0           ? ""
                     : index + 1 == count ? " и "
                                          : ", ")
            .append(core_utls_fingerprints[index]);
    }
    return value_message(fingerprint_name, fingerprint,
                         std::string(fingerprint_suffix_prefix) + known +
                             std::string(fingerprint_suffix_tail));
}

bool is_base64url_character(char character) {
    return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
           (character >= '0' && character <= '9') || character == '-' || character == '_';
}

// 43 characters carry 32 bytes; the core, like Go's decoder, ignores the two spare bits of the last.
bool is_reality_key(std::string_view key) {
    return key.size() == reality_key_characters && std::ranges::all_of(key, is_base64url_character);
}

bool is_hex_character(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
           (character >= 'A' && character <= 'F');
}

bool is_short_id(std::string_view short_id) {
    return short_id.size() % 2 == 0 && short_id.size() <= max_short_id_digits &&
           std::ranges::all_of(short_id, is_hex_character);
}

// Only Reality needs the server's public key; TLS and plain servers have none to give.
bool is_complete(const VlessLink& link) {
    const bool needs_key = uses_reality(link);
    return !link.uuid.empty() && !link.host.empty() && !(needs_key && link.pbk.empty());
}

// The values of a read link that the core would refuse, in the order the link's layers meet them:
// transport, VLESS, TLS, REALITY, and then how the transport and the TLS go together.
Status check_values(const ReadLink& read) {
    const VlessLink& link = read.link;
    // Told here, in the user's words, rather than by the core's refusal of the whole file.
    if (!core_has_transport(link.type)) {
        return fail(std::string(unsupported_transport_prefix) + link.type +
                    std::string(unsupported_transport_suffix));
    }
    if (!read.encryption.empty() && read.encryption != no_encryption) {
        return fail(value_message(encryption_name, read.encryption, encryption_suffix));
    }
    if (!link.flow.empty() && link.flow != vision_flow) {
        return fail(value_message("flow", link.flow, flow_suffix));
    }
    const bool reality = uses_reality(link);
    // Without TLS the core reads neither the fingerprint nor the REALITY values.
    const bool tls = uses_tls(link);
    if (tls && !link.fp.empty() &&
        std::ranges::find(core_utls_fingerprints, link.fp) == std::end(core_utls_fingerprints)) {
        return fail(fingerprint_message(link.fp));
    }
    if (reality && !is_reality_key(link.pbk)) {
        return fail(value_message("pbk", link.pbk, key_suffix));
    }
    if (reality && !is_short_id(link.sid)) {
        return fail(value_message("sid", link.sid, short_id_suffix));
    }
    if (link.type == transport_quic && link.security != security_tls) {
        return fail(value_message("type=quic с security", link.security, quic_security_suffix));
    }
    if (link.type == transport_quic && !link.fp.empty()) {
        return fail(value_message("type=quic с fp", link.fp, quic_fingerprint_suffix));
    }
    return {};
}

} // namespace

bool uses_reality(const VlessLink& link) {
    return link.security == security_reality;
}

bool uses_tls(const VlessLink& link) {
    return uses_reality(link) || link.security == security_tls;
}

bool is_plain_transport(std::string_view type) {
    return std::ranges::find(plain_transports, type) != plain_transports.end();
}

bool core_has_transport(std::string_view type) {
    return is_plain_transport(type) || std::ranges::find(object_transports, type) != object_transports.end();
}

Result<VlessLink> parse_vless_link(std::string_view text) {
    auto read = read_link(text);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (!is_complete(read->link)) {
        return fail(std::string(incomplete_message));
    }
    if (auto checked = check_values(*read); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::move(read->link);
}

Status check_vless_link_values(std::string_view text) {
    auto read = read_link(text);
    if (!read || !is_complete(read->link)) {
        return {};
    }
    return check_values(*read);
}

} // namespace quorvel
