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
// IPv4 or IPv6 address.
Result<GeoInfo> read_geo_answer(std::string_view body);

// Asks the geolocation service, through the local proxy when `via_proxy` is set, otherwise
// with no proxy at all. The status code is not examined. Fails with the HTTP client's message
// when the request fails, or when the body is not JSON.
Result<GeoInfo> lookup_geo(bool via_proxy, const GeoLookupLimits& limits = {});

} // namespace quorvel
