#pragma once

// A small URL parser following the WHATWG URL Standard (the rules web browsers apply) for URLs
// whose scheme is not one of the standard's special schemes, parsed without a base URL. It is our
// own code because no Debian package provides a WHATWG URL parser; it covers only what the server
// link needs.
//
// What it does, in order:
// - drops leading and trailing C0 controls and spaces, and removes every tab, LF and CR;
// - reads the scheme (an ASCII letter, then letters, digits, "+", "-", "."; then ":") in lower case;
// - after "//", reads an authority: user name and password before the last "@", an opaque host
//   (letter case kept, no IDNA; non-ASCII bytes and C0 controls percent-encoded; a "[...]" host must
//   be a valid IPv6 address and is written back in its compressed form), and a port of digits;
// - reads the path (an opaque path when no "/" follows the scheme), the query and the fragment,
//   percent-encoding each with the standard's encode set for that part.
//
// Input is UTF-8. A special scheme (http, https, ws, wss, ftp, file) is parsed by the same rules, so
// only its `scheme` can be relied on: the standard treats its host, port and backslashes otherwise.

#include "result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

struct Url {
    std::string scheme{};                  // lower case, without the ":"
    std::string username{};                // percent-encoded as serialized; empty without user info
    std::string password{};                // percent-encoded as serialized; empty without one
    std::optional<std::string> host{};     // serialized (IPv6 in brackets); absent without "//", may be ""
    std::optional<std::uint16_t> port{};   // absent when the authority gives none (or an empty one)
    std::string path{};                    // the opaque path, or "/"-prefixed segments; may be ""
    std::optional<std::string> query{};    // without the "?"; absent when there is no "?"
    std::optional<std::string> fragment{}; // without the "#"; absent when there is no "#"

    bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute URL. Fails (with a short English reason) where the standard's parser
// fails: no scheme, a port that is not all digits or exceeds 65535, a forbidden host code point, an
// invalid IPv6 literal, user info or a port without a host.
Result<Url> parse_url(std::string_view input);

// Reads application/x-www-form-urlencoded text (a URL's query) into name/value pairs in order:
// pieces split on "&" (empty ones skipped), name and value split at the first "=", "+" read as a
// space, percent-escapes decoded, and byte sequences that are not UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

} // namespace quorvel
