#pragma once

// What the world answers to a request: the first matching rule of the behaviour file, else the
// built-in answer of the endpoint. The file is read again for every request, so a test changes
// the world's behaviour by rewriting it (see README.md for its format).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace world {

// Which listener a request came in on: the one that stands for the direct route, or the one
// the SOCKS5 forwarder (the stand-in for the tunnel) sends its connections to.
enum class Route { Direct, Tunnel };

std::string_view route_name(Route route);

struct RequestFacts {
    Route route = Route::Direct;
    std::string method;
    std::string host; // without a port
    std::string path; // without the query
    // The "lang" of the query: the geolocation service names places in Russian for "ru" and in
    // English otherwise.
    std::string language{};
    // The address the request came from, when the world serves hosts of its own (--listen): the
    // geolocation service then answers with it, as the real one does.
    std::optional<std::string> seen_address{};
};

struct Behaviour {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body{};                             // the body, unless body_bytes is given
    std::optional<std::size_t> body_bytes{};        // a body of this many filler bytes
    bool echo_received_size = false;                // the body is {"received": <request body size>}
    std::string location{};                         // a Location header when not empty
    long delay_ms = 0;                              // wait before sending the head
    std::optional<std::size_t> stall_after_bytes{}; // then send nothing more for stall_ms
    long stall_ms = 60000;
    std::size_t chunk_bytes = 0; // with chunk_interval_ms: send the body this much at a time
    long chunk_interval_ms = 0;
};

// Fails with std::runtime_error when the behaviour file is not valid.
Behaviour behaviour_for(const std::filesystem::path& behaviour_file, const RequestFacts& request);

} // namespace world
