#include "core_config.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace quorvel::stand_in {
namespace {

using nlohmann::json;

// Nothing when the part is acceptable, otherwise the one-line reason.
using Problem = std::optional<std::string>;

constexpr std::array top_level_fields{"$schema",      "log",
                                      "dns",          "ntp",
                                      "certificate",  "certificate_providers",
                                      "http_clients", "network_namespaces",
                                      "endpoints",    "inbounds",
                                      "outbounds",    "route",
                                      "services",     "experimental"};
constexpr std::array log_fields{"disabled", "level", "output", "timestamp"};
constexpr std::array log_levels{"trace", "debug", "info", "warn", "error", "fatal", "panic"};

constexpr std::array inbound_types{"direct", "mixed",  "socks",    "http",      "shadowsocks", "vmess",
                                   "trojan", "naive",  "hysteria", "shadowtls", "tuic",        "hysteria2",
                                   "vless",  "anytls", "tun",      "redirect",  "tproxy"};
constexpr std::array proxy_inbound_types{"mixed", "socks", "http"};
constexpr std::array outbound_types{"direct",    "block",  "socks",     "http",     "shadowsocks",
                                    "vmess",     "trojan", "wireguard", "hysteria", "vless",
                                    "shadowtls", "tuic",   "hysteria2", "anytls",   "tor",
                                    "ssh",       "dns",    "selector",  "urltest",  "naive"};

constexpr std::array tun_stacks{"system", "gvisor", "mixed"};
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
    if (key == "domain") {
        return &rule.domain;
    }
    if (key == "domain_suffix") {
        return &rule.domain_suffix;
    }
    if (key == "process_name") {
        return &rule.process_name;
    }
    return nullptr;
}

constexpr int ipv4_prefix_bits = 32;
constexpr int ipv6_prefix_bits = 128;

template <std::size_t N> bool one_of(const std::array<const char*, N>& names, std::string_view value) {
    return std::ranges::any_of(names, [&](const char* name) { return value == name; });
}

std::string member_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element_path(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

Problem problem_at(const std::string& path, std::string_view reason) {
    return path.empty() ? std::string(reason) : path + ": " + std::string(reason);
}

Problem expect_object(const json& value, const std::string& path) {
    return value.is_object() ? Problem{} : problem_at(path, "must be a JSON object");
}

template <std::size_t N>
Problem reject_unknown_fields(const json& object, const std::string& path,
                              const std::array<const char*, N>& known) {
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
    if (found == object.end() || found->is_null()) {
        return std::string();
    }
    if (!found->is_string()) {
        return std::unexpected(*problem_at(member_path(path, key), "must be a string"));
    }
    return found->get<std::string>();
}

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
    if (found->is_number_unsigned() && found->get<std::uint64_t>() <= UINT16_MAX) {
        return static_cast<std::uint16_t>(found->get<std::uint64_t>());
    }
    return std::unexpected(*problem_at(member_path(path, key), "must be a number from 0 to 65535"));
}

// A string member whose value must be one of `allowed`.
template <std::size_t N>
Problem check_choice(const json& object, std::string_view key, const std::string& path,
                     const std::array<const char*, N>& allowed, std::string_view what) {
    auto value = string_member(object, key, path);
    if (!value) {
        return value.error();
    }
    if (!one_of(allowed, *value)) {
        return problem_at(member_path(path, key), std::string(what) + ": " + *value);
    }
    return {};
}

// The core takes a single string wherever it takes a list of strings.
std::expected<std::vector<std::string>, std::string> listable_strings(const json& value,
                                                                      const std::string& path) {
    if (value.is_string()) {
        return std::vector<std::string>{value.get<std::string>()};
    }
    if (!value.is_array()) {
        return std::unexpected(*problem_at(path, "must be a string or an array of strings"));
    }
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
            return std::unexpected(*problem_at(element_path(path, i), "must be a string"));
        }
        strings.push_back(value[i].get<std::string>());
    }
    return strings;
}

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
    if (error != std::errc{} || end != bits.data() + bits.size() || prefix < 0) {
        return false;
    }
    in6_addr buffer{};
    if (::inet_pton(AF_INET, address.c_str(), &buffer) == 1) {
        return prefix <= ipv4_prefix_bits;
    }
    return ::inet_pton(AF_INET6, address.c_str(), &buffer) == 1 && prefix <= ipv6_prefix_bits;
}

// Everything the checks found out about one part of the file.
class Checker {
public:
    Problem check(const json& document);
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
    Problem check_rule(const json& rule, const std::string& path);
    Problem check_outbound_reference(const json& holder, std::string_view key, const std::string& path,
                                     std::string_view what);

    CoreConfig config_;
    std::set<std::string> inbound_tags_;
    std::set<std::string> outbound_tags_;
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
        if (document.contains(list) && !document[list].is_array()) {
            return problem_at(list, "must be an array");
        }
    }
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
    // Rules can only be checked once every outbound tag is known.
    if (document.contains("route")) {
        return check_route(document["route"]);
    }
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
    config_.skipped.push_back(SkippedInbound{*type, *tag});
    return {};
}

Problem Checker::check_proxy_inbound(const json& inbound, const std::string& path, const std::string& type,
                                     const std::string& tag) {
    auto listen = string_member(inbound, "listen", path);
    if (!listen) {
        return listen.error();
    }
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
    config_.proxies.push_back(ProxyInbound{type, tag, *listen, *port});
    return {};
}

Problem Checker::check_tun_inbound(const json& inbound, const std::string& path) {
    auto interface_name = string_member(inbound, "interface_name", path);
    if (!interface_name) {
        return interface_name.error();
    }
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
    config_.routing.outbound_order.push_back(*tag);
    config_.routing.outbound_types[*tag] = *type;
    if (*type == "vless") {
        return check_vless(outbound, path);
    }
    return {};
}

Problem Checker::check_vless(const json& outbound, const std::string& path) {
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
    auto enabled = bool_member(tls, "enabled", path);
    auto server_name = string_member(tls, "server_name", path);
    if (!enabled || !server_name) {
        return !enabled ? enabled.error() : server_name.error();
    }
    bool utls_enabled = false;
    if (tls.contains("utls")) {
        std::string utls_path = member_path(path, "utls");
        const json& utls = tls["utls"];
        if (auto problem = expect_object(utls, utls_path)) {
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
        auto reality_on = bool_member(reality, "enabled", reality_path);
        auto public_key = string_member(reality, "public_key", reality_path);
        auto short_id = string_member(reality, "short_id", reality_path);
        if (!reality_on || !public_key || !short_id) {
            return !reality_on ? reality_on.error() : !public_key ? public_key.error() : short_id.error();
        }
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
    return check_choice(transport, "type", path, transport_types, "unknown transport type");
}

Problem Checker::check_route(const json& route) {
    if (auto problem = expect_object(route, "route")) {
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
    if (auto final_tag = string_member(route, "final", "route"); final_tag) {
        config_.routing.final_outbound = *final_tag;
    }
    return check_outbound_reference(route, "final", "route", "default outbound not found");
}

Problem Checker::check_rule(const json& rule, const std::string& path) {
    if (auto problem = expect_object(rule, path)) {
        return problem;
    }
    auto type = string_member(rule, "type", path);
    auto action = string_member(rule, "action", path);
    if (!type || !action) {
        return !type ? type.error() : action.error();
    }
    RouteRule routed;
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
                has_condition = has_condition || !values->empty();
                if (auto* kept = judged_condition(routed, key)) {
                    *kept = std::move(*values);
                } else {
                    routed.other_conditions = routed.other_conditions || !values->empty();
                }
            } else {
                bool present = !(found->is_array() && found->empty());
                has_condition = has_condition || present;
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
        routed.outbound = *outbound;
    }
    config_.routing.rules.push_back(std::move(routed));
    return check_outbound_reference(rule, "outbound", path, "outbound not found");
}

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

// nlohmann's messages start with "[json.exception.parse_error.101] "; the reason follows.
std::string parse_error_reason(const char* what) {
    std::string_view text(what);
    std::size_t bracket = text.find("] ");
    return std::string(bracket == std::string_view::npos ? text : text.substr(bracket + 2));
}

} // namespace

std::expected<CoreConfig, std::string> check_core_config(const json& document) {
    Checker checker;
    if (auto problem = checker.check(document)) {
        return std::unexpected(*problem);
    }
    return checker.take_config();
}

std::expected<CoreConfig, std::string> load_core_config(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    if (!input) {
        return std::unexpected("read config at " + file.string() + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << input.rdbuf();
    json document;
    try {
        document = json::parse(text.str());
    } catch (const json::parse_error& error) {
        return std::unexpected("decode config at " + file.string() + ": " + parse_error_reason(error.what()));
    }
    auto config = check_core_config(document);
    if (!config) {
        return std::unexpected("decode config at " + file.string() + ": " + config.error());
    }
    return config;
}

} // namespace quorvel::stand_in
