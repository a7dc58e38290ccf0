#include "routing.h"

#include "net.h"

#include <algorithm>
#include <cctype>

namespace quorvel::stand_in {
namespace {

std::string lowercase(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool is_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// "example.com" matches the name itself and every name below it; ".example.com" only the names
// below it.
bool suffix_matches(const std::string& host, const std::string& suffix) {
    if (suffix.starts_with('.')) {
        return host.ends_with(suffix);
    }
    return host == suffix || host.ends_with("." + suffix);
}

bool domain_matches(const RouteRule& rule, const std::string& host) {
    if (rule.domain.empty() && rule.domain_suffix.empty()) {
        return true;
    }
    if (is_address(host)) {
        return false; // nothing was sniffed, so an address has no name
    }
    const std::string name = lowercase(host);
    return std::ranges::any_of(rule.domain, [&](const std::string& d) { return lowercase(d) == name; }) ||
           std::ranges::any_of(rule.domain_suffix,
                               [&](const std::string& s) { return suffix_matches(name, lowercase(s)); });
}

bool rule_matches(const RouteRule& rule, const ConnectionFacts& facts,
                  std::optional<std::optional<std::string>>& process) {
    if (rule.other_conditions) {
        return false;
    }
    if (!rule.inbound.empty() && std::ranges::find(rule.inbound, facts.inbound) == rule.inbound.end()) {
        return false;
    }
    if (!domain_matches(rule, facts.host)) {
        return false;
    }
    if (!rule.process_name.empty()) {
        if (!process) {
            process = facts.process ? facts.process() : std::nullopt;
        }
        if (!*process || std::ranges::find(rule.process_name, **process) == rule.process_name.end()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string Routing::choose(const ConnectionFacts& facts) const {
    std::optional<std::optional<std::string>> process; // looked up at most once
    for (const RouteRule& rule : rules) {
        if (!rule.outbound.empty() && rule_matches(rule, facts, process)) {
            return rule.outbound;
        }
    }
    if (!final_outbound.empty()) {
        return final_outbound;
    }
    return outbound_order.empty() ? std::string() : outbound_order.front();
}

std::string Routing::type_of(const std::string& tag) const {
    auto found = outbound_types.find(tag);
    return found == outbound_types.end() ? std::string() : found->second;
}

} // namespace quorvel::stand_in
