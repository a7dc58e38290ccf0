#pragma once

// The daemon: serves the commands to local clients over TCP on 127.0.0.1, one request line and
// one reply line per connection. The wire protocol is described in docs/protocol.md.

#include "dispatcher.h"
#include "platform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::uint16_t default_daemon_port = 46721;

struct DaemonRequest {
    std::string cmd;
    Arguments args;
};

struct DaemonLimits {
    // A connection that has not delivered its line by then is closed without a reply.
    std::chrono::milliseconds request_deadline{std::chrono::seconds(30)};
    // Connections served at once; further ones wait in the listener's backlog.
    std::ptrdiff_t max_connections = 64;
};

// The port of "serve [port]": decimal digits with one optional leading '+', 0 to 65535;
// anything else, or no argument, gives the default port.
std::uint16_t daemon_port_from(const std::optional<std::string>& argument);

// Reads one request line (without its line feed). Nothing when the line is not well-formed UTF-8
// (an overlong form of a space included), is blank, is not one
// JSON object, gives a key twice, or has a `cmd` that is not a string or an `args` element that
// is not a string.
std::optional<DaemonRequest> parse_daemon_request(std::string_view line);

// The daemon-only request that ends the daemon: granted when it is the only connection being
// served, refused otherwise so that no command is cut off.
inline constexpr std::string_view quit_command = "quit";
inline constexpr std::string_view quit_refused_message = "daemon is serving other commands";

// What the daemon does once it has granted a quit and sent the reply; the program ends at once.
using QuitAction = std::function<void()>;
void end_daemon_process();

// Listens on 127.0.0.1:`port` and serves until the process ends. Returns only when the listener
// cannot be opened, with the message for that.
Error serve(std::uint16_t port);

// Serves connections of an open listener, each on a thread of its own, until `stop` is
// requested and the listener is shut down, or a quit is granted (then `on_quit` runs and no
// connection is served any more). Used by `serve` and by tests.
void serve_connections(const platform::Socket& listener, const DaemonLimits& limits, std::stop_token stop,
                       QuitAction on_quit = end_daemon_process);

} // namespace quorvel
