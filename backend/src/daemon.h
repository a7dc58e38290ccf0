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

// The longest request line (without its line feed) the daemon reads; a longer one is refused and
// its connection closed without a reply. The largest real request is a `save-config` with long
// lists. The application lists hold at most what the picker offers (about 4500 programs, by the
// scan caps of the application discovery), each an executable's file name of at most 255
// characters: written as a JSON string inside the request, even every name at full length in
// Cyrillic comes to about 2.3 MB. A few thousand domain names of at most 253 bytes add under
// 1 MB. Real configurations with long lists are a few hundred KB.
inline constexpr std::size_t max_request_line_bytes = 4 * 1024 * 1024;
// How long a connection may stay silent before its first byte. The client writes its whole line
// as soon as it is connected.
inline constexpr std::chrono::milliseconds request_first_byte_deadline{2000};
// How long a connection may take to deliver its whole line.
inline constexpr std::chrono::milliseconds request_line_deadline{30000};
// Connections whose line is still coming, held at once; when all are taken, the longest-idle one
// is closed to make room for a newcomer.
inline constexpr std::size_t waiting_connection_places = 64;
// The partial lines of the waiting connections together; past it the longest one is closed.
inline constexpr std::size_t max_buffered_request_bytes = 4 * max_request_line_bytes;
// Commands served at once; complete requests beyond it wait for a place.
inline constexpr std::ptrdiff_t max_served_commands = 64;

struct DaemonLimits {
    std::chrono::milliseconds first_byte_deadline = request_first_byte_deadline;
    std::chrono::milliseconds request_deadline = request_line_deadline;
    std::size_t max_line_bytes = max_request_line_bytes;
    std::size_t waiting_places = waiting_connection_places;
    std::size_t max_buffered_bytes = max_buffered_request_bytes;
    std::ptrdiff_t max_connections = max_served_commands;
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

// Runs one command; the daemon's is `dispatch`.
using CommandRunner = std::function<CommandResult(std::string_view command, const Arguments& arguments)>;

// Serves connections of an open listener until `stop` is requested, or a quit is granted (then
// `on_quit` runs and no connection is served any more). The calling thread accepts the
// connections and reads their request lines, all of them at once (see pending_requests.h); each
// complete request then has its peer checked and is served on a thread of its own. Used by
// `serve` and by tests.
void serve_connections(const platform::Socket& listener, const DaemonLimits& limits, std::stop_token stop,
                       QuitAction on_quit = end_daemon_process, CommandRunner run = dispatch);

} // namespace quorvel
