#pragma once

// The public address of this machine as the outside world sees it, with the country and city a
// public IP-geolocation service gives for it, asked either over the system route or through
// the core's local proxy. Comparing the two answers tells whether traffic leaves through the
// VPN server.

#include "command_budgets.h"
#include "result.h"

#include <chrono>
#include <string>

namespace quorvel {

// Stand-ins for what the service leaves out (a missing key, or a value that is not a string).
inline constexpr std::string_view geo_unknown_ip = "Недоступно";
inline constexpr std::string_view geo_unknown_country = "Неизвестно";
inline constexpr std::string_view geo_unknown_city = "-";

struct GeoInfo {
    std::string ip;
    std::string country;
    std::string city;
    // Two upper-case ASCII letters (ISO 3166-1 alpha-2), or empty when the service gave none that
    // looks like one: the client makes a flag and a resource name of it.
    std::string country_code;

    bool operator==(const GeoInfo&) const = default;
};

struct GeoLookupLimits {
    std::chrono::milliseconds connect{command_budgets::geo_lookup_connect};
    std::chrono::milliseconds response{command_budgets::geo_lookup_response}; // for the response head
    std::chrono::milliseconds body{command_budgets::geo_lookup_body};         // again, for the whole body
};

// Reads a service answer. Fails with "<service host> returned unsuccessful response" when its
// "success" is the boolean false; a missing or non-boolean "success" counts as success. Fails with
// "<service host> returned no valid IP address" when "ip" is a string that is not the text of an
// IPv4 or IPv6 address. A missing "ip" becomes `geo_unknown_ip`: fit for a display, never for a
// proof of the route. "country_code" is kept only when it is two ASCII letters. The country is
// named in Russian: the service's name when it holds a Cyrillic letter, otherwise the Russian name
// of the code (`russian_country_name`), otherwise the service's name as it stands. The city stays
// as the service names it.
Result<GeoInfo> read_geo_answer(std::string_view body);

// `code` in upper case when it is exactly two ASCII letters, otherwise empty. Every country code
// that comes from outside (the service, a stored file) passes through here.
std::string normalized_country_code(std::string_view code);

// Reads the answer of a lookup that proves a route: only a 2xx answer that carries a valid
// address counts, so a refusal such as a rate limit (429 {"message":"rate limited"}) can never
// pass as an address. Fails with "<service host> answered HTTP <status>" for another status,
// with "<service host> returned no IP address" when the answer has no "ip" string, and as
// `read_geo_answer` otherwise.
Result<GeoInfo> read_route_geo_answer(long status, std::string_view body);

// Asks the geolocation service, through the local proxy when `via_proxy` is set, otherwise
// with no proxy at all, and reads the answer with `read_route_geo_answer`. Fails with the HTTP
// client's message when the request fails. Never waits for other lookups: a route check is
// never slowed down by another lookup.
Result<GeoInfo> lookup_geo(bool via_proxy, const GeoLookupLimits& limits = {});

// The service allows each client address 1 request a second (and 60 a minute). A lookup that may
// be late, one only for a display, keeps this far from every other lookup of this process.
inline constexpr std::chrono::milliseconds geo_request_spacing{command_budgets::geo_request_spacing};

// Waits until no lookup of this process is under way and the last one ended at least
// `geo_request_spacing` ago, but no longer than `limit`. Returns whether that quiet came.
bool wait_for_geo_quiet(std::chrono::milliseconds limit);

} // namespace quorvel
