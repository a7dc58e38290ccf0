#pragma once

// The few socket calls where Winsock and BSD sockets differ, and the stop signal the serving loop
// waits on, for the stand-in's own use. Everything else (addresses, getaddrinfo, bind, connect,
// listen) is the same on both and is called directly after including this header. One source per
// system: net_posix.cpp, net_win32.cpp.

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::stand_in::net {

#ifdef _WIN32
using Handle = SOCKET;
using AddressLength = int;
#else
using Handle = int;
using AddressLength = socklen_t;
#endif
inline constexpr Handle invalid_handle = static_cast<Handle>(-1);

// Starts the socket library and makes writes to a closed peer fail instead of ending the
// process. False when sockets cannot be used at all.
bool start();

// A TCP socket of the address family that child processes do not inherit.
Handle open_tcp(int family);

// Prepares a socket for `bind` as a listener: address reuse where it means "a restarted listener
// may take the port back" (POSIX). Windows' reuse would let a second listener share a port that
// is in use, which the core refuses, so there nothing is set.
bool prepare_listener(Handle socket);

// The next connection on a listener, or `invalid_handle`.
Handle accept_connection(Handle listener);

void close(Handle socket);
void shutdown_sending(Handle socket);
void shutdown_both(Handle socket);

// Moves relayed bytes. On Linux these are read() and write(), which the kernel counts in the
// process's I/O counters that the backend reports as the tunnel's traffic; on Windows recv and
// send. Both return the byte count, 0 at the end of the stream, or -1 with `last_error`.
long read_some(Handle socket, char* data, std::size_t size);
long write_some(Handle socket, const char* data, std::size_t size);

// recv, optionally leaving the bytes queued (MSG_PEEK).
long receive(Handle socket, void* data, std::size_t size, bool peek);

// The error of the last failed call on this thread, whether it only means "interrupted, try
// again", and its text.
int last_error();
bool interrupted(int error);
std::string error_text(int error);
// The text of a getaddrinfo failure.
std::string resolve_error_text(int error);

// One socket waited on by `wait_readable`: set when it has something to read, an end of stream
// or an error.
struct Waited {
    Handle socket;
    bool ready = false;
};

// Waits until one of the sockets is ready or `timeout_ms` passes (-1: no limit). The number of
// ready sockets, 0 on timeout, -1 on failure (see `last_error`).
int wait_readable(std::vector<Waited>& sockets, int timeout_ms);

// A socket that turns readable when the program is asked to stop: SIGTERM or SIGINT on POSIX
// (a signalfd; the signals are blocked in every thread, so it must be opened before any thread
// starts), a console control event (Ctrl+C, Ctrl+Break, the console closing) on Windows. Nothing
// when it cannot be set up.
std::optional<Handle> open_stop_signal();
void close_stop_signal(Handle stop);

} // namespace quorvel::stand_in::net
