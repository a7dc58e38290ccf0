#pragma once

// Every outside HTTPS endpoint the backend talks to, in one place. Tests and the demo never
// change these: they redirect the names to the loopback test world with the environment knobs
// that the HTTP client reads (see http_client.h).

#include <array>
#include <string>
#include <string_view>

namespace quorvel::endpoints {

// An HTTPS endpoint: a host name and the path (with any fixed query) asked of it.
struct Endpoint {
    std::string_view host;
    std::string_view path;

    std::string url() const { return "https://" + std::string(host) + std::string(path); }
};

// IP geolocation: answers GET "/" with a JSON object carrying "ip", "success", "country",
// "country_code" and "city" for the caller's address. "lang=ru" asks for the names in Russian,
// the language of the interface; a value it does not know leaves them in English.
inline constexpr Endpoint geo_service{"ipwho.is", "/?lang=ru"};

// Route-test targets, one per service shown to the user.
inline constexpr Endpoint route_target_youtube{"www.youtube.com", "/generate_204"};
inline constexpr Endpoint route_target_telegram{"telegram.org", "/"};
inline constexpr Endpoint route_target_chatgpt{"chatgpt.com", "/cdn-cgi/trace"};

// Speed test: an empty 204 answer for latency, a 10 MB file for the download (a cache-busting
// number is appended to the path), and an echo service that accepts POST for the upload.
inline constexpr Endpoint speed_latency{"www.google.com", "/generate_204"};
inline constexpr Endpoint speed_download{"cachefly.cachefly.net", "/10mb.test?cache="};
inline constexpr Endpoint speed_upload{"httpbin.org", "/post"};

// The byte count of the download file.
inline constexpr std::size_t speed_download_bytes = 10 * 1024 * 1024;

// The core's public releases: the metadata of the latest release, with its downloadable assets.
inline constexpr Endpoint core_release_metadata{"api.github.com", "/repos/SagerNet/sing-box/releases/latest"};

// Every host above, so the loopback test world can stand in for all of them. An endpoint added
// here is served by the test world and covered by its certificate.
inline constexpr std::array all_hosts = {
    geo_service.host,   route_target_youtube.host, route_target_telegram.host, route_target_chatgpt.host,
    speed_latency.host, speed_download.host,       speed_upload.host,          core_release_metadata.host,
};

} // namespace quorvel::endpoints
