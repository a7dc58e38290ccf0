/*
 * Checks a parsed JSON configuration the way the core's strict decoder would and turns the
 * accepted parts into a CoreConfig. load_core_config reads and parses a file, then
 * check_core_config runs a new Checker over the document. Each check returns an empty Problem or
 * one line naming the JSON path, and the first problem ends the run. The Checker gathers tags
 * while it walks the document, so inbounds and outbounds come first, then DNS, then routes,
 * because the later parts refer to tags from the earlier ones. The static name tables decide which
 * members and values are accepted.
 */
#include "core_config.h"

#include "net.h"
#include "platform.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace quorvel::stand_in {
namespace {

using nlohmann::json;

// Nothing when the part is acceptable, otherwise the one-line reason.
using Problem = std::optional<std::string>;

// Any other top-level name is refused. Of these, only "log", "inbounds", "outbounds", "dns",
// "experimental" and "route" are looked into; the others are accepted whatever they hold.
constexpr std::array top_level_fields{"$schema",      "log",
                                      "dns",          "ntp",
                                      "certificate",  "certificate_providers",
                                      "http_clients", "network_namespaces",
                                      "endpoints",    "inbounds",
                                      "outbounds",    "route",
                                      "services",     "experimental"};
// These are all read by check_log, so a name added here also needs a read there, or its value
// passes untested.
constexpr std::array log_fields{"disabled", "level", "output", "timestamp"};
// The empty string is not in this list, so check_log tests for an empty level itself before it
// looks here.
constexpr std::array log_levels{"trace", "debug", "info", "warn", "error", "fatal", "panic"};

// An inbound of any other type is refused. Only the types in proxy_inbound_types end up as proxies
// in the result; the rest are recorded as skipped.
constexpr std::array inbound_types{"direct", "mixed",  "socks",    "http",      "shadowsocks", "vmess",
                                   "trojan", "naive",  "hysteria", "shadowtls", "tuic",        "hysteria2",
                                   "vless",  "anytls", "tun",      "redirect",  "tproxy"};
// These share one set of members (typed, listen and mixed fields) and must name a listen address.
// Each entry must also stand in inbound_types, which is tested first.
constexpr std::array proxy_inbound_types{"mixed", "socks", "http"};
// For "vless", "direct" and "block" the members are checked as well. An outbound of another listed
// type only has its type and tag examined.
constexpr std::array outbound_types{"direct",    "block",  "socks",     "http",     "shadowsocks",
                                    "vmess",     "trojan", "wireguard", "hysteria", "vless",
                                    "shadowtls", "tuic",   "hysteria2", "anytls",   "tor",
                                    "ssh",       "dns",    "selector",  "urltest",  "naive"};

// An absent stack (empty) leaves the choice to the core.
constexpr std::array tun_stacks{"", "system", "gvisor", "mixed"};
// The empty string stands for an absent member, since string_member reads absence as empty.
// Without it check_choice would refuse each outbound that leaves "flow" out.
constexpr std::array vless_flows{"", "xtls-rprx-vision"};
constexpr std::array packet_encodings{"", "packetaddr", "xudp"};
constexpr std::array networks{"", "tcp", "udp"};
// An empty transport type means no transport, like an absent "transport" object.
constexpr std::array transport_types{"", "http", "ws", "quic", "grpc", "httpupgrade"};
// An empty fingerprint means the default one.
constexpr std::array utls_fingerprints{"",   "chrome", "firefox", "edge",   "safari",    "360",
                                       "qq", "ios",    "android", "random", "randomized"};

// Route rule keys that are match conditions; a rule needs at least one that is not empty.
// clang-format off
constexpr std::array rule_conditions{
    "inbound", "ip_version", "network", "auth_user", "protocol", "client", "domain", "domain_suffix",
    "domain_keyword", "domain_regex", "geosite", "source_geoip", "geoip", "source_ip_cidr",
    "source_ip_is_private", "ip_cidr", "ip_is_private", "source_port", "source_port_range", "port",
    "port_range", "process_name", "process_path", "process_path_regex", "package_name", "user", "user_id",
    "clash_mode", "wifi_ssid", "wifi_bssid", "rule_set", "network_type", "network_is_expensive",
    "network_is_constrained", "interface_address", "default_interface_address"};
// clang-format on

// Conditions whose value is one string or a list of strings.
constexpr std::array string_list_conditions{"domain",       "domain_suffix", "domain_keyword", "domain_regex",
                                            "process_name", "process_path",  "package_name"};

// The list of a rule that the stand-in judges for a string-list condition, or null.
std::vector<std::string>* judged_condition(RouteRule& rule, std::string_view key) {
    // The keys tested here must also be in string_list_conditions, because check_rule asks for a
    // list only in that branch. The returned pointer points into the given rule and is valid only
    // as long as that rule is.
    if (key == "domain") {
        return &rule.domain;
    }
    if (key == "domain_suffix") {
        return &rule.domain_suffix;
    }
    if (key == "process_name") {
        return &rule.process_name;
    }
    // Null tells check_rule to remember only that some other condition exists. For example
    // "domain_regex" is a string list but has no list of its own in RouteRule as filled here.
    return nullptr;
}

constexpr int ipv4_prefix_bits = 32;
constexpr int ipv6_prefix_bits = 128;

// Compares as string_view, so the characters are compared and not the pointers. The match is exact
// and case-sensitive: "TUN" is not "tun". N is deduced, which lets tables of different lengths
// share this one function.
template <std::size_t N> bool one_of(const std::array<const char*, N>& names, std::string_view value) {
    return std::ranges::any_of(names, [&](const char* name) { return value == name; });
}

// Builds the path shown in messages: "outbounds[0]" and "tls" give "outbounds[0].tls". An empty
// path means the document itself, where the key stands alone without a leading dot.
std::string member_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Indexes are counted from 0 as in the JSON array, so the second outbound is "outbounds[1]".
std::string element_path(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// The result always holds a value, which is why the callers that return std::unexpected may
// dereference it without a test. An empty path leaves out the prefix, so a top-level problem reads
// just as its reason.
Problem problem_at(const std::string& path, std::string_view reason) {
    return path.empty() ? std::string(reason) : path + ": " + std::string(reason);
}

// JSON null fails here too, unlike in the member readers below, which take null as absent. Run
// this before reading members: the readers would find nothing in an array or a number and report
// no type problem.
Problem expect_object(const json& value, const std::string& path) {
    return value.is_object() ? Problem{} : problem_at(path, "must be a JSON object");
}

// For tables of fixed size; refuse_unknown does the same for Names built at run time. The value
// must already be known to be an object, since items() on an array would yield its indexes as
// keys.
template <std::size_t N>
Problem reject_unknown_fields(const json& object, const std::string& path,
                              const std::array<const char*, N>& known) {
    // nlohmann's default object type keeps its keys sorted, so with several unknown fields the
    // alphabetically first is reported, not the first one written in the file.
    for (const auto& [key, value] : object.items()) {
        if (!one_of(known, key)) {
            return problem_at(path, "unknown field \"" + key + "\"");
        }
    }
    return {};
}

// The member as a string; an absent member reads as empty, a member of another JSON type is a
// problem.
std::expected<std::string, std::string> string_member(const json& object, std::string_view key,
                                                      const std::string& path) {
    auto found = object.find(key);
    // An explicit null counts as absent. find() also gives end() when the value is no object, so
    // this reader relies on an earlier expect_object to catch that.
    if (found == object.end() || found->is_null()) {
        return std::string();
    }
    if (!found->is_string()) {
        return std::unexpected(*problem_at(member_path(path, key), "must be a string"));
    }
    return found->get<std::string>();
}

// An absent or null member reads as false. A caller that needs to tell absence from false has to
// test contains() itself, as check_log does for "timestamp". Numbers and strings such as "true"
// are refused, not converted.
std::expected<bool, std::string> bool_member(const json& object, std::string_view key,
                                             const std::string& path) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return false;
    }
    if (!found->is_boolean()) {
        return std::unexpected(*problem_at(member_path(path, key), "must be true or false"));
    }
    return found->get<bool>();
}

// A whole JSON number from 0 to 65535; absent reads as 0.
std::expected<std::uint16_t, std::string> port_member(const json& object, std::string_view key,
                                                      const std::string& path) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::uint16_t{0};
    }
    // nlohmann stores a whole number without a minus sign as unsigned. So 443 passes, while -1
    // (signed), 443.0 (floating point) and "443" (a string) fail. The range is tested on 64 bits
    // before the cast, so 65536 is refused and does not wrap to 0.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= UINT16_MAX) {
        return static_cast<std::uint16_t>(found->get<std::uint64_t>());
    }
    return std::unexpected(*problem_at(member_path(path, key), "must be a number from 0 to 65535"));
}

// A string member whose value must be one of `allowed`.
template <std::size_t N>
Problem check_choice(const json& object, std::string_view key, const std::string& path,
                     const std::array<const char*, N>& allowed, std::string_view what) {
    // A member of the wrong JSON type keeps string_member's own message; `what` is used only for a
    // string that is not in the list.
    auto value = string_member(object, key, path);
    if (!value) {
        return value.error();
    }
    // An absent member arrives here as an empty string, so it passes only if `allowed` contains
    // one. A table meant for optional members must therefore include the empty string.
    if (!one_of(allowed, *value)) {
        return problem_at(member_path(path, key), std::string(what) + ": " + *value);
    }
    return {};
}

// The core takes a single string wherever it takes a list of strings.
std::expected<std::vector<std::string>, std::string> listable_strings(const json& value,
                                                                      const std::string& path) {
    // A single string becomes a list of one, even when it is empty: "" gives one empty element,
    // while [] gives no elements. check_rule depends on that difference when it looks for a
    // condition.
    if (value.is_string()) {
        return std::vector<std::string>{value.get<std::string>()};
    }
    if (!value.is_array()) {
        return std::unexpected(*problem_at(path, "must be a string or an array of strings"));
    }
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
            // The message points at the element: a number in second place of "alpn" is reported at
            // "outbounds[0].tls.alpn[1]".
            return std::unexpected(*problem_at(element_path(path, i), "must be a string"));
        }
        strings.push_back(value[i].get<std::string>());
    }
    return strings;
}

// Accepts only numeric addresses; a host name such as "localhost" fails both calls, as inet_pton
// does no lookup. IPv6 is written without brackets here. One in6_addr serves both calls because
// its 16 bytes also hold the 4 of an IPv4 address.
bool is_ip_address(const std::string& text) {
    in6_addr buffer{};
    return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

bool is_ip_prefix(const std::string& text) {
    std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return false;
    }
    std::string address = text.substr(0, slash);
    std::string_view bits = std::string_view(text).substr(slash + 1);
    int prefix = -1;
    auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    // All of the text after the slash must be digits. Empty text gives an error from from_chars,
    // "30x" stops before the end, and "-1" parses but is below 0.
    if (error != std::errc{} || end != bits.data() + bits.size() || prefix < 0) {
        return false;
    }
    in6_addr buffer{};
    if (::inet_pton(AF_INET, address.c_str(), &buffer) == 1) {
        return prefix <= ipv4_prefix_bits;
    }
    return ::inet_pton(AF_INET6, address.c_str(), &buffer) == 1 && prefix <= ipv6_prefix_bits;
}

// ---- Known members of each object, as the core's strict decoding knows them ----
// Any other member is refused with "unknown field", as the core refuses it.

using Names = std::vector<std::string_view>;

// Puts tables together by copying, so a caller may change the result without touching the shared
// tables. The pointers must not be null. The copied views refer to string literals, which live as
// long as the program.
Names joined(std::initializer_list<const Names*> parts) {
    Names all;
    for (const Names* part : parts) {
        all.insert(all.end(), part->begin(), part->end());
    }
    return all;
}

// Members shared by inbounds that listen on a socket. Only "listen" and "listen_port" have their
// values read; the others are merely allowed by name.
const Names listen_fields{"listen",
                          "listen_port",
                          "bind_interface",
                          "routing_mark",
                          "reuse_addr",
                          "netns",
                          "tcp_fast_open",
                          "tcp_multi_path",
                          "disable_tcp_keep_alive",
                          "tcp_keep_alive",
                          "tcp_keep_alive_interval",
                          "udp_fragment",
                          "udp_timeout",
                          "detour"};
// Joined in for vless and direct outbounds and for the DNS server types listed in
// dns_server_fields. A name added here is accepted in all three places.
const Names dial_fields{"detour",
                        "bind_interface",
                        "inet4_bind_address",
                        "inet6_bind_address",
                        "routing_mark",
                        "reuse_addr",
                        "netns",
                        "connect_timeout",
                        "tcp_fast_open",
                        "tcp_multi_path",
                        "disable_tcp_keep_alive",
                        "tcp_keep_alive",
                        "tcp_keep_alive_interval",
                        "udp_fragment",
                        "domain_resolver",
                        "network_strategy",
                        "network_type",
                        "fallback_network_type",
                        "fallback_delay",
                        "domain_strategy"};
// Every table that is joined with this one leaves "type" and "tag" out; the transport tables are
// used alone and so list "type" themselves.
const Names typed_fields{"type", "tag"};
const Names mixed_fields{"users", "set_system_proxy"};
// check_tun_inbound reads the values of "interface_name", "address", "auto_route", "strict_route"
// and "stack". For the others only the name is known, so a wrong value type in them goes
// unreported.
const Names tun_fields{"interface_name",
                       "address",
                       "mtu",
                       "auto_route",
                       "iproute2_table_index",
                       "iproute2_rule_index",
                       "auto_redirect",
                       "auto_redirect_input_mark",
                       "auto_redirect_output_mark",
                       "loopback_address",
                       "strict_route",
                       "route_address",
                       "route_exclude_address",
                       "route_address_set",
                       "route_exclude_address_set",
                       "endpoint_independent_nat",
                       "udp_timeout",
                       "stack",
                       "include_interface",
                       "exclude_interface",
                       "include_uid",
                       "include_uid_range",
                       "exclude_uid",
                       "exclude_uid_range",
                       "include_android_user",
                       "include_package",
                       "exclude_package",
                       "platform",
                       "exclude_mptcp"};
// The members of a vless outbound beyond the common and dial ones. Of these, "multiplex" is
// accepted without a look at its value.
const Names vless_fields{"server", "server_port",     "uuid",      "flow",     "network",
                         "tls",    "packet_encoding", "multiplex", "transport"};
// The value types of "enabled", "server_name", "alpn", "utls" and "reality" are checked in
// check_tls; the rest are allowed by name alone.
const Names tls_fields{"enabled",
                       "disable_sni",
                       "server_name",
                       "insecure",
                       "alpn",
                       "min_version",
                       "max_version",
                       "cipher_suites",
                       "curve_preferences",
                       "certificate",
                       "certificate_path",
                       "fragment",
                       "fragment_fallback_delay",
                       "record_fragment",
                       "ech",
                       "utls",
                       "reality"};
const Names utls_fields{"enabled", "fingerprint"};
const Names reality_fields{"enabled", "public_key", "short_id"};
// Each transport type has its own members, so "host" is fine for "http" and an unknown field for
// "ws". Every non-empty name in transport_types has an entry here; keep the two in step, because a
// type without one skips the member checks.
const std::map<std::string, Names, std::less<>> transport_fields{
    {"http", {"type", "host", "path", "method", "headers", "idle_timeout", "ping_timeout"}},
    {"ws", {"type", "path", "headers", "max_early_data", "early_data_header_name"}},
    {"quic", {"type"}},
    {"grpc", {"type", "service_name", "idle_timeout", "ping_timeout", "permit_without_stream"}},
    {"httpupgrade", {"type", "host", "path", "headers"}},
};
const Names route_fields{"rules",
                         "rule_set",
                         "final",
                         "auto_detect_interface",
                         "override_android_vpn",
                         "default_interface",
                         "default_mark",
                         "find_process",
                         "default_domain_resolver",
                         "default_network_strategy",
                         "default_network_type",
                         "default_fallback_network_type",
                         "default_fallback_delay"};
// The members of a route rule that are not match conditions. They never count towards the
// condition a rule must have, so a rule with only "invert" and "outbound" is refused.
const Names rule_extra_fields{"type",
                              "mode",
                              "rules",
                              "invert",
                              "action",
                              "outbound",
                              "override_address",
                              "override_port",
                              "network_strategy",
                              "fallback_delay",
                              "udp_disable_domain_unmapping",
                              "udp_connect",
                              "udp_timeout",
                              "tls_fragment",
                              "tls_fragment_fallback_delay",
                              "tls_record_fragment",
                              "sniffer",
                              "timeout",
                              "method",
                              "no_drop",
                              "strategy",
                              "server"};
// The empty string is not listed: check_rule accepts an absent action before it looks here and
// then treats it as "route".
const Names rule_actions{"route", "route-options", "reject", "hijack-dns", "sniff", "resolve", "bypass"};
const Names dns_fields{"servers",           "rules",          "final",
                       "strategy",          "disable_cache",  "disable_expire",
                       "independent_cache", "cache_capacity", "reverse_mapping",
                       "client_subnet",     "fakeip"};
// Holds only what is special to a server type; check_dns_server adds the typed and dial fields. A
// server of a type without an entry is accepted once its type and tag have been read.
const std::map<std::string, Names, std::less<>> dns_server_fields{
    {"local", {"prefer_go"}},
    {"tcp", {"server", "server_port"}},
    {"udp", {"server", "server_port"}},
};
// Joined with condition_fields in check_dns_rule. "server" is here because a DNS rule leads to a
// DNS server, where a route rule leads to an outbound.
const Names dns_rule_extra_fields{"query_type",
                                  "ip_accept_any",
                                  "rule_set_ip_cidr_match_source",
                                  "rule_set_ip_cidr_accept_empty",
                                  "type",
                                  "mode",
                                  "rules",
                                  "invert",
                                  "action",
                                  "server",
                                  "strategy",
                                  "disable_cache",
                                  "rewrite_ttl",
                                  "client_subnet",
                                  "method",
                                  "no_drop",
                                  "rcode",
                                  "answer",
                                  "ns",
                                  "extra"};
const Names dns_actions{"route", "route-options", "reject", "predefined"};

// Built from rule_conditions so that a new condition needs adding in one place only.
// rule_conditions is constexpr and therefore ready before this initialiser runs.
const Names condition_fields(rule_conditions.begin(), rule_conditions.end());

// The TUN "stack" member is gone from 1.17 on; the stand-in refuses it when it claims such a
// version (QUORVEL_STAND_IN_VERSION).
constexpr int stack_removed_minor = 17;

bool claims_version_without_stack() {
    const char* claimed = std::getenv("QUORVEL_STAND_IN_VERSION");
    int major = 0;
    int minor = 0;
    // Both numbers must be read. "1.17.2" gives 1 and 17 and the rest is ignored; "v1.17" stops at
    // the letter and counts as no claim, just like an unset variable.
    if (claimed == nullptr || std::sscanf(claimed, "%d.%d", &major, &minor) != 2) {
        return false;
    }
    // The major number is compared first, so "2.0" counts as later than 1.17 although its minor
    // number is smaller. "1.16" gives false and "1.17" true.
    return major > 1 || (major == 1 && minor >= stack_removed_minor);
}

// Like reject_unknown_fields, but for Names, whose length is known only at run time after joining.
// The value must already have passed expect_object.
Problem refuse_unknown(const json& object, const std::string& path, const Names& known) {
    for (const auto& [key, value] : object.items()) {
        if (std::ranges::find(known, key) == known.end()) {
            return problem_at(path, "unknown field \"" + key + "\"");
        }
    }
    return {};
}

// A member that, when present, must be a string, or a string or a list of strings.
Problem expect_string(const json& object, std::string_view key, const std::string& path) {
    // Only the JSON type is tested; the text itself is dropped. An absent or null member passes.
    auto value = string_member(object, key, path);
    return value ? Problem{} : Problem{value.error()};
}

Problem expect_strings(const json& object, std::string_view key, const std::string& path) {
    auto found = object.find(key);
    // Null has to be sorted out here, because listable_strings takes a value that exists and would
    // refuse null as neither string nor array.
    if (found == object.end() || found->is_null()) {
        return {};
    }
    auto values = listable_strings(*found, member_path(path, key));
    return values ? Problem{} : Problem{values.error()};
}

// HTTP headers: an object whose values are strings or lists of strings.
Problem expect_headers(const json& object, const std::string& path) {
    auto found = object.find("headers");
    if (found == object.end() || found->is_null()) {
        return {};
    }
    std::string headers_path = member_path(path, "headers");
    if (!found->is_object()) {
        return problem_at(headers_path, "must be a JSON object");
    }
    // Header names are not examined, only their values. A bad value is reported under its name,
    // for example "outbounds[0].transport.headers.Host".
    for (const auto& [name, value] : found->items()) {
        if (auto values = listable_strings(value, member_path(headers_path, name)); !values) {
            return values.error();
        }
    }
    return {};
}

// The members the core knows in "experimental" and in its "clash_api" object.
const Names experimental_fields{"cache_file", "clash_api", "v2ray_api", "debug"};
// Only "external_controller" and "secret" are read into the result; the others are allowed by name
// and otherwise ignored.
const Names clash_api_fields{"external_controller",
                             "external_ui",
                             "external_ui_download_url",
                             "external_ui_download_detour",
                             "secret",
                             "default_mode",
                             "access_control_allow_origin",
                             "access_control_allow_private_network"};

// Reported by claimed_build_tags when QUORVEL_STAND_IN_TAGS is unset. The comma-separated form is
// the same as in the variable, so one loop splits both.
constexpr const char* release_build_tags = "with_gvisor,with_quic,with_utls,with_clash_api";

// "ip:port" or "[v6]:port", as the controller's address is written.
std::optional<std::pair<std::string, std::uint16_t>> split_listen_address(std::string_view text) {
    auto colon = text.rfind(':');
    // The last colon separates the port, so the colons inside an IPv6 address stay with the host.
    // With a colon in first place, as in ":9090", there is no host and the text is refused.
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string host(text.substr(0, colon));
    // Brackets are taken off because is_ip_address wants a bare literal: "[::1]:9090" gives the
    // host "::1" and the port 9090. "[]" is too short to strip and then fails the address test.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is not a digit, so "90a" is caught by the end
    // test. 70000 fits in unsigned and is caught by the range test, before the cast could cut it
    // down. Port 0 is accepted.
    if (port_text.empty() || error != std::errc{} || end != port_text.data() + port_text.size() ||
        port > UINT16_MAX || !is_ip_address(host)) {
        return std::nullopt;
    }
    return std::pair{host, static_cast<std::uint16_t>(port)};
}

// Everything the checks found out about one part of the file.
class Checker {
public:
    // Meant to run once per Checker: the tag sets and config_ are never cleared, so a second run
    // would report the first run's tags as duplicates.
    Problem check(const json& document);
    // Moves the result out, so it can be taken only once, and only after check() has returned no
    // problem. After a problem config_ may be partly filled.
    CoreConfig take_config() { return std::move(config_); }

private:
    Problem check_log(const json& log);
    Problem check_inbound(const json& inbound, const std::string& path);
    Problem check_proxy_inbound(const json& inbound, const std::string& path, const std::string& type,
                                const std::string& tag);
    Problem check_tun_inbound(const json& inbound, const std::string& path);
    Problem check_outbound(const json& outbound, const std::string& path);
    Problem check_vless(const json& outbound, const std::string& path);
    Problem check_tls(const json& tls, const std::string& path);
    Problem check_transport(const json& transport, const std::string& path);
    Problem check_route(const json& route);
    Problem check_experimental(const json& experimental);
    Problem check_dns(const json& dns);
    Problem check_dns_server(const json& server, const std::string& path);
    Problem check_dns_rule(const json& rule, const std::string& path);
    Problem check_dns_reference(const json& holder, std::string_view key, const std::string& path);
    Problem check_rule(const json& rule, const std::string& path);
    Problem check_outbound_reference(const json& holder, std::string_view key, const std::string& path,
                                     std::string_view what);

    // Filled piece by piece as the checks pass, sometimes before a later check in the same method
    // fails. That does no harm because check_core_config hands it out only on success.
    CoreConfig config_;
    // Used only to find duplicates. The "inbound" names in route rules are kept as written and are
    // not looked up here.
    std::set<std::string> inbound_tags_;
    // Complete only after all outbounds have been checked. check_outbound_reference relies on it,
    // so "detour" of a DNS server, "outbound" of a rule and "final" of the route are checked
    // later.
    std::set<std::string> outbound_tags_;
    // Filled by check_dns_server. Everything that names a DNS server has to be checked after that,
    // and without a "dns" object the set stays empty, so any non-empty reference fails.
    std::set<std::string> dns_server_tags_;
    // Read from the environment once, when the Checker is created, so all TUN inbounds of a
    // document are judged by the same version.
    bool stack_removed_ = claims_version_without_stack();
    // Outbound "domain_resolver" values, checked once the DNS servers are known.
    std::vector<std::pair<std::string, std::string>> resolver_references_; // path, tag
};

Problem Checker::check(const json& document) {
    if (!document.is_object()) {
        return "the configuration must be a JSON object";
    }
    if (auto problem = reject_unknown_fields(document, "", top_level_fields)) {
        return problem;
    }
    if (document.contains("log")) {
        if (auto problem = check_log(document["log"])) {
            return problem;
        }
    }
    for (const char* list : {"inbounds", "outbounds"}) {
        // The loops below index these values, so their type is settled first. An explicit null is
        // present but no array, and is refused as well.
        if (document.contains(list) && !document[list].is_array()) {
            return problem_at(list, "must be an array");
        }
    }
    // Stands in for an absent list so that the loops run zero times. Both sides of the conditional
    // are const references, so the document's arrays are not copied, and this object must outlive
    // the loops.
    const json empty = json::array();
    const json& inbounds = document.contains("inbounds") ? document["inbounds"] : empty;
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
        if (auto problem = check_inbound(inbounds[i], element_path("inbounds", i))) {
            return problem;
        }
    }
    const json& outbounds = document.contains("outbounds") ? document["outbounds"] : empty;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
        if (auto problem = check_outbound(outbounds[i], element_path("outbounds", i))) {
            return problem;
        }
    }
    // DNS servers name outbounds, and outbounds and rules name DNS servers and outbounds.
    if (document.contains("dns")) {
        if (auto problem = check_dns(document["dns"])) {
            return problem;
        }
    }
    // Each stored path names the outbound that made the reference, so the message reads like
    // "outbounds[0].domain_resolver: DNS server not found: x". Empty tags are never put in the
    // set, so an empty reference fails too.
    for (const auto& [path, tag] : resolver_references_) {
        if (!dns_server_tags_.contains(tag)) {
            return problem_at(path, "DNS server not found: " + tag);
        }
    }
    if (document.contains("experimental")) {
        if (auto problem = check_experimental(document["experimental"])) {
            return problem;
        }
    }
    // Rules can only be checked once every outbound tag is known.
    if (document.contains("route")) {
        return check_route(document["route"]);
    }
    return {};
}

Problem Checker::check_experimental(const json& experimental) {
    if (auto problem = expect_object(experimental, "experimental")) {
        return problem;
    }
    if (auto problem = refuse_unknown(experimental, "experimental", experimental_fields)) {
        return problem;
    }
    auto api = experimental.find("clash_api");
    // Leaves config_.control_api as it was, so no control API is configured by a file without this
    // object.
    if (api == experimental.end() || api->is_null()) {
        return {};
    }
    const std::string path = "experimental.clash_api";
    if (auto problem = expect_object(*api, path)) {
        return problem;
    }
    if (auto problem = refuse_unknown(*api, path, clash_api_fields)) {
        return problem;
    }
    auto controller = string_member(*api, "external_controller", path);
    auto secret = string_member(*api, "secret", path);
    // Both members are read before either is judged; if both are wrong, the one named first here
    // is reported. The same pattern is used in the other checks that read several members.
    if (!controller || !secret) {
        return !controller ? controller.error() : secret.error();
    }
    if (controller->empty()) {
        return {}; // the API is built but not served
    }
    auto address = split_listen_address(*controller);
    if (!address) {
        return problem_at(member_path(path, "external_controller"), "invalid address: " + *controller);
    }
    // Set only when an address was given and could be split, so a "secret" on its own configures
    // nothing.
    config_.control_api = ControlApiSettings{address->first, address->second, *secret};
    return {};
}

Problem Checker::check_log(const json& log) {
    if (auto problem = expect_object(log, "log")) {
        return problem;
    }
    if (auto problem = reject_unknown_fields(log, "log", log_fields)) {
        return problem;
    }
    auto level = string_member(log, "level", "log");
    auto output = string_member(log, "output", "log");
    auto disabled = bool_member(log, "disabled", "log");
    if (!level || !output || !disabled) {
        return !level ? level.error() : !output ? output.error() : disabled.error();
    }
    if (!level->empty() && !one_of(log_levels, *level)) {
        return "log.level: unknown log level: " + *level;
    }
    config_.log.output = *output;
    config_.log.disabled = *disabled;
    // Tested with contains() because bool_member would turn absence into false. An absent
    // "timestamp" thus keeps the default that CoreConfig holds.
    if (log.contains("timestamp")) {
        auto timestamp = bool_member(log, "timestamp", "log");
        if (!timestamp) {
            return timestamp.error();
        }
        config_.log.timestamp = *timestamp;
    }
    return {};
}

Problem Checker::check_inbound(const json& inbound, const std::string& path) {
    if (auto problem = expect_object(inbound, path)) {
        return problem;
    }
    auto type = string_member(inbound, "type", path);
    auto tag = string_member(inbound, "tag", path);
    if (!type || !tag) {
        return !type ? type.error() : tag.error();
    }
    if (!one_of(inbound_types, *type)) {
        return problem_at(path, "unknown inbound type: " + *type);
    }
    // insert() tells in its second value whether the tag was new. Empty tags are left out, so any
    // number of inbounds may go without one.
    if (!tag->empty() && !inbound_tags_.insert(*tag).second) {
        return problem_at(path, "duplicate inbound tag: " + *tag);
    }
    if (one_of(proxy_inbound_types, *type)) {
        return check_proxy_inbound(inbound, path, *type, *tag);
    }
    if (*type == "tun") {
        if (auto problem = check_tun_inbound(inbound, path)) {
            return problem;
        }
    }
    // Reached by each accepted inbound that is not a proxy, including a TUN inbound after its own
    // checks. For the remaining types no member beyond "type" and "tag" has been looked at.
    config_.skipped.push_back(SkippedInbound{*type, *tag});
    return {};
}

Problem Checker::check_proxy_inbound(const json& inbound, const std::string& path, const std::string& type,
                                     const std::string& tag) {
    if (auto problem =
            refuse_unknown(inbound, path, joined({&typed_fields, &listen_fields, &mixed_fields}))) {
        return problem;
    }
    auto listen = string_member(inbound, "listen", path);
    if (!listen) {
        return listen.error();
    }
    // Tested before the address form, so that an absent address gets its own message and not one
    // about an invalid empty address.
    if (listen->empty()) {
        return problem_at(path, "missing listen address");
    }
    if (!is_ip_address(*listen)) {
        return problem_at(member_path(path, "listen"), "invalid listen address: " + *listen);
    }
    auto port = port_member(inbound, "listen_port", path);
    if (!port) {
        return port.error();
    }
    // An absent "listen_port" arrives here as 0, since port_member reads absence that way, and is
    // passed on unchanged.
    config_.proxies.push_back(ProxyInbound{type, tag, *listen, *port});
    return {};
}

Problem Checker::check_tun_inbound(const json& inbound, const std::string& path) {
    Names known = joined({&typed_fields, &tun_fields});
    // joined() gave a copy, so the shared tun_fields keeps "stack". With the name gone,
    // refuse_unknown reports it as an unknown field, before the check of its value further down is
    // reached.
    if (stack_removed_) {
        std::erase(known, "stack"); // removed in 1.17
    }
    if (auto problem = refuse_unknown(inbound, path, known)) {
        return problem;
    }
    auto interface_name = string_member(inbound, "interface_name", path);
    if (!interface_name) {
        return interface_name.error();
    }
    // Only the type matters here: both values are dropped, as the inbound ends up among the
    // skipped ones.
    for (const char* flag : {"auto_route", "strict_route"}) {
        if (auto value = bool_member(inbound, flag, path); !value) {
            return value.error();
        }
    }
    if (auto problem = check_choice(inbound, "stack", path, tun_stacks, "unknown stack")) {
        return problem;
    }
    if (inbound.contains("address")) {
        std::string address_path = member_path(path, "address");
        auto addresses = listable_strings(inbound["address"], address_path);
        if (!addresses) {
            return addresses.error();
        }
        // Every address needs its prefix length. One bad entry refuses the whole inbound, and the
        // message quotes that entry.
        for (const std::string& address : *addresses) {
            if (!is_ip_prefix(address)) {
                return problem_at(address_path, "invalid address prefix: " + address);
            }
        }
    }
    return {};
}

Problem Checker::check_outbound(const json& outbound, const std::string& path) {
    if (auto problem = expect_object(outbound, path)) {
        return problem;
    }
    auto type = string_member(outbound, "type", path);
    auto tag = string_member(outbound, "tag", path);
    if (!type || !tag) {
        return !type ? type.error() : tag.error();
    }
    if (!one_of(outbound_types, *type)) {
        return problem_at(path, "unknown outbound type: " + *type);
    }
    if (!tag->empty() && !outbound_tags_.insert(*tag).second) {
        return problem_at(path, "duplicate outbound tag: " + *tag);
    }
    // Keeps the order of the file, including untagged outbounds as empty strings. The position in
    // this list is therefore the same as the index in "outbounds".
    config_.routing.outbound_order.push_back(*tag);
    // Non-empty tags are unique by now, so nothing is overwritten for them. Untagged outbounds
    // share the empty key, where the type of the last one remains.
    config_.routing.outbound_types[*tag] = *type;
    if (*type == "vless") {
        return check_vless(outbound, path);
    }
    if (*type == "direct") {
        return refuse_unknown(outbound, path, joined({&typed_fields, &dial_fields}));
    }
    if (*type == "block") {
        return refuse_unknown(outbound, path, typed_fields);
    }
    return {};
}

Problem Checker::check_vless(const json& outbound, const std::string& path) {
    if (auto problem = refuse_unknown(outbound, path, joined({&typed_fields, &vless_fields, &dial_fields}))) {
        return problem;
    }
    if (auto resolver = outbound.find("domain_resolver"); resolver != outbound.end()) {
        // A tag, or an object whose "server" is the tag.
        std::string resolver_path = member_path(path, "domain_resolver");
        // Points into the document and copies nothing. For "domain_resolver": {"server": "local"}
        // it is moved to the inner string below, so both forms end in the same type test.
        const json* tag = &*resolver;
        if (resolver->is_object()) {
            if (auto problem = refuse_unknown(
                    *resolver, resolver_path,
                    Names{"server", "strategy", "disable_cache", "rewrite_ttl", "client_subnet"})) {
                return problem;
            }
            // contains() comes first because operator[] on a const object must not be used with a
            // missing key. An absent "server" becomes a null pointer, which the next test reports.
            tag = resolver->contains("server") ? &(*resolver)["server"] : nullptr;
        }
        if (tag == nullptr || !tag->is_string()) {
            return problem_at(resolver_path, "must be a DNS server tag");
        }
        // The tag cannot be looked up yet, as "dns" is checked after the outbounds. check()
        // resolves the stored pairs later.
        resolver_references_.emplace_back(resolver_path, tag->get<std::string>());
    }
    auto server = string_member(outbound, "server", path);
    auto uuid = string_member(outbound, "uuid", path);
    auto port = port_member(outbound, "server_port", path);
    if (!server || !uuid || !port) {
        return !server ? server.error() : !uuid ? uuid.error() : port.error();
    }
    if (server->empty()) {
        return problem_at(path, "missing server address");
    }
    if (uuid->empty()) {
        return problem_at(path, "missing uuid");
    }
    if (auto problem = check_choice(outbound, "flow", path, vless_flows, "unsupported flow")) {
        return problem;
    }
    if (auto problem =
            check_choice(outbound, "packet_encoding", path, packet_encodings, "unknown packet encoding")) {
        return problem;
    }
    if (auto problem = check_choice(outbound, "network", path, networks, "unknown network")) {
        return problem;
    }
    // contains() is true for null as well, so "tls": null goes on to check_tls and is refused
    // there as no object. Leaving the member out is the way to have no TLS.
    if (outbound.contains("tls")) {
        if (auto problem = check_tls(outbound["tls"], member_path(path, "tls"))) {
            return problem;
        }
    }
    if (outbound.contains("transport")) {
        return check_transport(outbound["transport"], member_path(path, "transport"));
    }
    return {};
}

// The fingerprint and Reality matter only when TLS is on: a disabled TLS object is never used.
Problem Checker::check_tls(const json& tls, const std::string& path) {
    if (auto problem = expect_object(tls, path)) {
        return problem;
    }
    if (auto problem = refuse_unknown(tls, path, tls_fields)) {
        return problem;
    }
    if (auto problem = expect_strings(tls, "alpn", path)) {
        return problem;
    }
    auto enabled = bool_member(tls, "enabled", path);
    auto server_name = string_member(tls, "server_name", path);
    if (!enabled || !server_name) {
        return !enabled ? enabled.error() : server_name.error();
    }
    // Kept outside the block because the Reality check below needs it. The "utls" object must
    // therefore be handled before "reality"; an absent one counts as off.
    bool utls_enabled = false;
    if (tls.contains("utls")) {
        std::string utls_path = member_path(path, "utls");
        const json& utls = tls["utls"];
        if (auto problem = expect_object(utls, utls_path)) {
            return problem;
        }
        if (auto problem = refuse_unknown(utls, utls_path, utls_fields)) {
            return problem;
        }
        auto utls_on = bool_member(utls, "enabled", utls_path);
        if (!utls_on) {
            return utls_on.error();
        }
        utls_enabled = *utls_on;
        if (auto fingerprint = string_member(utls, "fingerprint", utls_path); !fingerprint) {
            return fingerprint.error();
        }
        // The type of "fingerprint" was tested above in any case, but its value matters only when
        // both switches are on. An unknown name under a disabled "utls" is accepted.
        if (*enabled && utls_enabled) {
            if (auto problem = check_choice(utls, "fingerprint", utls_path, utls_fingerprints,
                                            "unknown uTLS fingerprint")) {
                return problem;
            }
        }
    }
    if (tls.contains("reality")) {
        std::string reality_path = member_path(path, "reality");
        const json& reality = tls["reality"];
        if (auto problem = expect_object(reality, reality_path)) {
            return problem;
        }
        if (auto problem = refuse_unknown(reality, reality_path, reality_fields)) {
            return problem;
        }
        auto reality_on = bool_member(reality, "enabled", reality_path);
        auto public_key = string_member(reality, "public_key", reality_path);
        auto short_id = string_member(reality, "short_id", reality_path);
        if (!reality_on || !public_key || !short_id) {
            return !reality_on ? reality_on.error() : !public_key ? public_key.error() : short_id.error();
        }
        // With both on, uTLS has to be on too: "tls" with "enabled" and an enabled "reality" but
        // no "utls" is refused at "outbounds[0].tls". The missing key is tested after that, so the
        // uTLS message wins if both apply.
        if (*enabled && *reality_on) {
            if (!utls_enabled) {
                return problem_at(path, "uTLS is required by reality client");
            }
            if (public_key->empty()) {
                return problem_at(reality_path, "missing public_key");
            }
        }
    }
    return {};
}

Problem Checker::check_transport(const json& transport, const std::string& path) {
    if (auto problem = expect_object(transport, path)) {
        return problem;
    }
    if (auto problem = check_choice(transport, "type", path, transport_types, "unknown transport type")) {
        return problem;
    }
    auto fields = transport_fields.find(transport.value("type", std::string()));
    // check_choice has already refused unknown types, so what has no table here is the empty type.
    // Returning now also keeps the code below from using operator[] on a "type" that is not there.
    if (fields == transport_fields.end()) {
        return {};
    }
    if (auto problem = refuse_unknown(transport, path, fields->second)) {
        return problem;
    }
    // One loop serves all transport types, because refuse_unknown has already turned away a name
    // that does not belong to this type. Names that are absent simply pass.
    for (const char* key : {"path", "service_name", "method"}) {
        if (auto problem = expect_string(transport, key, path)) {
            return problem;
        }
    }
    // The HTTP transport takes a list of hosts, HTTPUpgrade a single one.
    if (auto problem = transport["type"] == "httpupgrade" ? expect_string(transport, "host", path)
                                                          : expect_strings(transport, "host", path)) {
        return problem;
    }
    return expect_headers(transport, path);
}

Problem Checker::check_route(const json& route) {
    if (auto problem = expect_object(route, "route")) {
        return problem;
    }
    if (auto problem = refuse_unknown(route, "route", route_fields)) {
        return problem;
    }
    // Needs the DNS server tags, which is one reason why check() handles "dns" before "route".
    if (auto problem = check_dns_reference(route, "default_domain_resolver", "route")) {
        return problem;
    }
    if (auto value = bool_member(route, "auto_detect_interface", "route"); !value) {
        return value.error();
    }
    if (route.contains("rules")) {
        const json& rules = route["rules"];
        if (!rules.is_array()) {
            return "route.rules: must be an array";
        }
        for (std::size_t i = 0; i < rules.size(); ++i) {
            if (auto problem = check_rule(rules[i], element_path("route.rules", i))) {
                return problem;
            }
        }
    }
    // A "final" of the wrong type is not reported here: the value is just not stored, and
    // check_outbound_reference below reads the member again and returns the problem.
    if (auto final_tag = string_member(route, "final", "route"); final_tag) {
        config_.routing.final_outbound = *final_tag;
    }
    return check_outbound_reference(route, "final", "route", "default outbound not found");
}

Problem Checker::check_rule(const json& rule, const std::string& path) {
    if (auto problem = expect_object(rule, path)) {
        return problem;
    }
    if (auto problem = refuse_unknown(rule, path, joined({&rule_extra_fields, &condition_fields}))) {
        return problem;
    }
    if (auto action = string_member(rule, "action", path);
        action && !action->empty() && std::ranges::find(rule_actions, *action) == rule_actions.end()) {
        return problem_at(member_path(path, "action"), "unknown rule action: " + *action);
    }
    auto type = string_member(rule, "type", path);
    auto action = string_member(rule, "action", path);
    if (!type || !action) {
        return !type ? type.error() : action.error();
    }
    RouteRule routed;
    // A logical rule holds its conditions in nested rules, which are not looked into. It is marked
    // as having conditions that cannot be judged, and it skips the test for a missing condition.
    routed.other_conditions = *type == "logical";
    if (*type != "logical") {
        bool has_condition = false;
        for (const char* key : rule_conditions) {
            auto found = rule.find(key);
            if (found == rule.end() || found->is_null()) {
                continue;
            }
            if (one_of(string_list_conditions, key)) {
                auto values = listable_strings(*found, member_path(path, key));
                if (!values) {
                    return values.error();
                }
                // An empty list is no condition: "domain": [] alone leaves the rule without one,
                // while "domain": ["a.example"] satisfies it. The value is read before the move
                // below, which would leave the list empty.
                has_condition = has_condition || !values->empty();
                if (auto* kept = judged_condition(routed, key)) {
                    *kept = std::move(*values);
                } else {
                    // Remembers that the rule depends on something whose values are not kept. For
                    // "domain_regex": ["x"] this becomes true, so a user of the rule can tell that
                    // its lists do not say everything.
                    routed.other_conditions = routed.other_conditions || !values->empty();
                }
            } else {
                // For values of any type, only an empty array counts as nothing. A number, a
                // string, or even false, as in "ip_is_private": false, counts as a condition.
                bool present = !(found->is_array() && found->empty());
                has_condition = has_condition || present;
                // "inbound" is not in string_list_conditions, yet its names are kept for matching,
                // so it gets its own list here and does not set other_conditions.
                if (std::string_view(key) == "inbound") {
                    auto values = listable_strings(*found, member_path(path, key));
                    if (!values) {
                        return values.error();
                    }
                    routed.inbound = std::move(*values);
                } else {
                    routed.other_conditions = routed.other_conditions || present;
                }
            }
        }
        // Without this a rule that matches everything could slip in by mistake, for instance one
        // whose only list is empty.
        if (!has_condition) {
            return problem_at(path, "missing conditions");
        }
    }
    // Only the route action (the default) sends a connection to an outbound.
    if (action->empty() || *action == "route") {
        auto outbound = string_member(rule, "outbound", path);
        if (!outbound) {
            return outbound.error();
        }
        if (outbound->empty()) {
            return problem_at(path, "missing outbound");
        }
        // Set only for the route action. For other actions, such as "sniff" or "reject", the field
        // keeps its initial value.
        routed.outbound = *outbound;
    }
    // Rules are stored in file order, one for each checked rule, so an index here equals the index
    // in "route.rules".
    config_.routing.rules.push_back(std::move(routed));
    // Applies to every action: a "reject" rule that names an outbound still has to name an
    // existing one. Absent names pass, as the route action has already demanded its own above.
    return check_outbound_reference(rule, "outbound", path, "outbound not found");
}

// An empty or absent tag is no reference and passes; a caller that requires one tests for that
// itself. outbound_tags_ must be complete before the call.
Problem Checker::check_outbound_reference(const json& holder, std::string_view key, const std::string& path,
                                          std::string_view what) {
    auto tag = string_member(holder, key, path);
    if (!tag) {
        return tag.error();
    }
    if (!tag->empty() && !outbound_tags_.contains(*tag)) {
        return problem_at(member_path(path, key), std::string(what) + ": " + *tag);
    }
    return {};
}

// The counterpart of check_outbound_reference for DNS servers, with the same rule that an empty or
// absent tag passes. It must run after the servers have been read.
Problem Checker::check_dns_reference(const json& holder, std::string_view key, const std::string& path) {
    auto tag = string_member(holder, key, path);
    if (!tag) {
        return tag.error();
    }
    if (!tag->empty() && !dns_server_tags_.contains(*tag)) {
        return problem_at(member_path(path, key), "DNS server not found: " + *tag);
    }
    return {};
}

Problem Checker::check_dns(const json& dns) {
    if (auto problem = expect_object(dns, "dns")) {
        return problem;
    }
    if (auto problem = refuse_unknown(dns, "dns", dns_fields)) {
        return problem;
    }
    for (const char* list : {"servers", "rules"}) {
        if (dns.contains(list) && !dns[list].is_array()) {
            return problem_at(member_path("dns", list), "must be an array");
        }
    }
    const json empty = json::array();
    const json& servers = dns.contains("servers") ? dns["servers"] : empty;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (auto problem = check_dns_server(servers[i], element_path("dns.servers", i))) {
            return problem;
        }
    }
    // Rules come after the whole server list, so a rule may name any server, wherever it stands in
    // the array. "final" is checked last for the same reason.
    const json& rules = dns.contains("rules") ? dns["rules"] : empty;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (auto problem = check_dns_rule(rules[i], element_path("dns.rules", i))) {
            return problem;
        }
    }
    return check_dns_reference(dns, "final", "dns");
}

Problem Checker::check_dns_server(const json& server, const std::string& path) {
    if (auto problem = expect_object(server, path)) {
        return problem;
    }
    auto type = string_member(server, "type", path);
    auto tag = string_member(server, "tag", path);
    if (!type || !tag) {
        return !type ? type.error() : tag.error();
    }
    // Servers written without a type are the legacy format, which later cores no longer read.
    if (type->empty()) {
        return problem_at(path, "legacy DNS server format (no \"type\")");
    }
    if (!tag->empty() && !dns_server_tags_.insert(*tag).second) {
        return problem_at(path, "duplicate DNS server tag: " + *tag);
    }
    auto fields = dns_server_fields.find(*type);
    // The tag has been recorded by this point, so servers of a type without a table can still be
    // named by rules and resolvers.
    if (fields == dns_server_fields.end()) {
        return {};
    }
    if (auto problem = refuse_unknown(server, path, joined({&typed_fields, &fields->second, &dial_fields}))) {
        return problem;
    }
    if (auto problem = expect_string(server, "server", path)) {
        return problem;
    }
    // "local" needs no address, and its table does not know "server" at all. The type was tested
    // just above, so value_or() only guards the read here and an empty result means absent or
    // empty.
    if (*type != "local" && string_member(server, "server", path).value_or("").empty()) {
        return problem_at(path, "missing server address");
    }
    if (auto port = port_member(server, "server_port", path); !port) {
        return port.error();
    }
    // "detour" came in with the dial fields and names an outbound. This works because check() goes
    // through all outbounds before "dns".
    return check_outbound_reference(server, "detour", path, "outbound not found");
}

Problem Checker::check_dns_rule(const json& rule, const std::string& path) {
    if (auto problem = expect_object(rule, path)) {
        return problem;
    }
    if (auto problem = refuse_unknown(rule, path, joined({&dns_rule_extra_fields, &condition_fields}))) {
        return problem;
    }
    auto action = string_member(rule, "action", path);
    if (!action) {
        return action.error();
    }
    if (!action->empty() && std::ranges::find(dns_actions, *action) == dns_actions.end()) {
        return problem_at(member_path(path, "action"), "unknown DNS rule action: " + *action);
    }
    // Conditions outside this list are accepted with any value. Unlike a route rule, a DNS rule
    // may also have no condition at all.
    for (const char* key : string_list_conditions) {
        if (auto problem = expect_strings(rule, key, path)) {
            return problem;
        }
    }
    // An absent action means "route", which needs a server to send the query to. "reject" and the
    // others may go without one.
    if (action->empty() || *action == "route") {
        if (string_member(rule, "server", path).value_or("").empty()) {
            return problem_at(path, "missing server");
        }
    }
    // Runs for every action, so a server named by a rule that does not need one must still exist.
    return check_dns_reference(rule, "server", path);
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the reason follows.
std::string parse_error_reason(const char* what) {
    std::string_view text(what);
    std::size_t bracket = text.find("] ");
    return std::string(bracket == std::string_view::npos ? text : text.substr(bracket + 2));
}

} // namespace

// Returns the tags in the order written. An unset variable gives the default list, but a variable
// set to empty text gives no tags at all, which lets a test claim a core built without any.
std::vector<std::string> claimed_build_tags() {
    const char* claimed = std::getenv("QUORVEL_STAND_IN_TAGS");
    std::string_view text = claimed == nullptr ? release_build_tags : claimed;
    std::vector<std::string> tags;
    while (!text.empty()) {
        auto comma = text.find(',');
        // With no comma left, substr(0, npos) takes the whole rest. Empty pieces are dropped:
        // "a,,b," gives "a" and "b".
        if (auto tag = text.substr(0, comma); !tag.empty()) {
            tags.emplace_back(tag);
        }
        // Removes the piece and its comma, or everything when there was no comma. The text gets
        // shorter in each round, so the loop ends.
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return tags;
}

// Works on a document that is already parsed. Each call has its own Checker, so no tags carry over
// from one document to the next, and a failed check yields only its message, never a half-filled
// CoreConfig.
std::expected<CoreConfig, std::string> check_core_config(const json& document) {
    Checker checker;
    if (auto problem = checker.check(document)) {
        return std::unexpected(*problem);
    }
    return checker.take_config();
}

// Reading, parsing and checking each fail with a message that names the file. Failure to read
// starts with "read config at", the other two with "decode config at", so the prefix tells whether
// the file's content was reached.
std::expected<CoreConfig, std::string> load_core_config(const std::filesystem::path& file) {
    const std::string name = platform::path_to_utf8(file);
    auto text = platform::read_whole_file(file);
    if (!text) {
        return std::unexpected("read config at " + name + ": " + text.error().message);
    }
    json document;
    try {
        // nlohmann throws on malformed text, including an empty file. The exception is turned into
        // an error value here, so callers have a single way to learn of a failure.
        document = json::parse(*text);
    } catch (const json::parse_error& error) {
        return std::unexpected("decode config at " + name + ": " + parse_error_reason(error.what()));
    }
    auto config = check_core_config(document);
    if (!config) {
        return std::unexpected("decode config at " + name + ": " + config.error());
    }
    return config;
}

} // namespace quorvel::stand_in
