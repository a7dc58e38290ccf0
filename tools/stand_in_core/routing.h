#pragma once

// Where the stand-in sends a connection that arrived on one of its proxy inbounds, decided the way
// the core decides it: the route rules in order, the first that matches and routes to an outbound
// wins, otherwise "route.final". Rules match on "inbound", on the destination name ("domain",
// "domain_suffix") and on "process_name", the executable name of the program that opened the
// connection; conditions of different kinds must all hold, names of one kind need one match. A
// rule with any other condition never matches here (the stand-in sniffs nothing), and rules whose
// action is not "route" (sniff, hijack-dns) are passed over.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::stand_in {

struct RouteRule {
    std::vector<std::string> inbound;
    std::vector<std::string> domain;
    std::vector<std::string> domain_suffix;
    std::vector<std::string> process_name;
    bool other_conditions = false; // conditions the stand-in cannot judge
    std::string outbound;          // empty: a rule action other than "route"
};

// What a connection is judged by.
struct ConnectionFacts {
    std::string inbound;                                 // the tag of the inbound it arrived on
    std::string host;                                    // the destination as asked: a name or an address
    std::function<std::optional<std::string>()> process; // found only when a rule asks
};

struct Routing {
    std::vector<RouteRule> rules;
    std::string final_outbound;                        // empty: the first outbound
    std::vector<std::string> outbound_order;           // tags in file order
    std::map<std::string, std::string> outbound_types; // tag -> type

    // The tag of the chosen outbound (empty when the file has no outbound at all).
    std::string choose(const ConnectionFacts& facts) const;
    // The type of an outbound tag ("direct", "vless", "block", ...), or empty when unknown.
    std::string type_of(const std::string& tag) const;
};

} // namespace quorvel::stand_in
