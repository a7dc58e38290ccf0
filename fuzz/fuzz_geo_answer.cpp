// The geolocation service's answer: whatever the body, a GeoInfo whose address is an address and
// whose country code is empty or two upper-case letters, or an error; and a route check's reading
// never accepts anything but a real address.

#include "geo_lookup.h"
#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    if (auto geo = quorvel::read_geo_answer(body)) {
        if (geo->ip != quorvel::geo_unknown_ip && !quorvel::platform::is_ip_address(geo->ip)) {
            std::abort(); // only an address may reach the runtime state and the log
        }
        if (!geo->country_code.empty() &&
            quorvel::normalized_country_code(geo->country_code) != geo->country_code) {
            std::abort(); // the client makes a resource name of the code
        }
    }
    constexpr long ok_status = 200;
    if (auto geo = quorvel::read_route_geo_answer(ok_status, body)) {
        if (!quorvel::platform::is_ip_address(geo->ip)) {
            std::abort(); // a placeholder proves no route
        }
    }
    return 0;
}
