/*
 * Implements the socket layer on Winsock, whose calls need `start` first and leave their error for
 * `last_error`. Sizes are cut to what an int can hold, and results keep the -1 convention shared
 * with the other system. A stop request travels as one byte through a loopback socket pair: the
 * console handler writes it, and the reading end turns ready in `wait_readable` like any
 * connection.
 */
#include "net.h"
#include "platform.h"

#include <atomic>
#include <windows.h>

namespace quorvel::stand_in::net {
namespace {

constexpr WORD winsock_version = MAKEWORD(2, 2);
constexpr char stop_byte = 's';

// The sending end of the stop signal's socket pair, written by the console control handler.
std::atomic<Handle> stop_writer{invalid_handle};

// Windows calls this on a thread of its own, so it only sends a byte to wake whoever waits on the
// reading end. TRUE keeps the default handler from ending the process on Ctrl+C; other events are
// passed on.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        ::send(stop_writer.load(), &stop_byte, 1, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

// Winsock takes lengths as int, and a plain cast of 3000000000 would turn negative. It becomes
// 1073741824 here, and the caller sees a shorter count, as with any partial transfer.
int length_of(std::size_t size) {
    constexpr std::size_t largest = 1 << 30;
    return static_cast<int>(size < largest ? size : largest);
}

} // namespace

bool start() {
    WSADATA data{};
    return ::WSAStartup(winsock_version, &data) == 0;
}

Handle open_tcp(int family) {
    return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool prepare_listener(Handle /*socket*/) {
    return true;
}

Handle accept_connection(Handle listener) {
    return ::accept(listener, nullptr, nullptr);
}

void close(Handle socket) {
    ::closesocket(socket);
}

void shutdown_sending(Handle socket) {
    ::shutdown(socket, SD_SEND);
}

void shutdown_both(Handle socket) {
    ::shutdown(socket, SD_BOTH);
}

long read_some(Handle socket, char* data, std::size_t size) {
    return ::recv(socket, data, length_of(size), 0);
}

long write_some(Handle socket, const char* data, std::size_t size) {
    return ::send(socket, data, length_of(size), 0);
}

long receive(Handle socket, void* data, std::size_t size, bool peek) {
    return ::recv(socket, static_cast<char*>(data), length_of(size), peek ? MSG_PEEK : 0);
}

int last_error() {
    return ::WSAGetLastError();
}

bool interrupted(int error) {
    return error == WSAEINTR || error == WSAEWOULDBLOCK;
}

std::string error_text(int error) {
    return platform::os_error_text(error);
}

// getaddrinfo reports Winsock error codes here, so the same text lookup serves both kinds of
// failure.
std::string resolve_error_text(int error) {
    return platform::os_error_text(error);
}

int wait_readable(std::vector<Waited>& sockets, int timeout_ms) {
    std::vector<WSAPOLLFD> waiting;
    waiting.reserve(sockets.size());
    for (const Waited& socket : sockets) {
        waiting.push_back(WSAPOLLFD{socket.socket, POLLRDNORM, 0});
    }
    int ready = ::WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()), timeout_ms);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        sockets[i].ready = ready > 0 && waiting[i].revents != 0;
    }
    return ready == SOCKET_ERROR ? -1 : ready;
}

std::optional<Handle> open_stop_signal() {
    // Windows has no descriptor for signals: a connected pair of loopback sockets stands in, and
    // the console control handler writes one byte into it.
    sockaddr_in loopback{};
    // The port stays 0, so the system picks a free one; getsockname then writes it into `loopback`
    // for connect.
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddressLength length = sizeof(loopback);
    Handle listener = open_tcp(AF_INET);
    Handle writer = open_tcp(AF_INET);
    Handle reader = invalid_handle;
    if (listener != invalid_handle && writer != invalid_handle &&
        ::bind(listener, reinterpret_cast<const sockaddr*>(&loopback), length) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&loopback), &length) == 0 &&
        ::connect(writer, reinterpret_cast<const sockaddr*>(&loopback), length) == 0) {
        // One thread can play both sides, because connect completes once the connection is in the
        // listener's backlog, before accept is called.
        reader = accept_connection(listener);
    }
    if (listener != invalid_handle) {
        // The listener is needed only to make the pair; the accepted connection lives on without
        // it.
        close(listener);
    }
    // Any failed step above leaves `reader` invalid, so this one test covers them all.
    if (reader == invalid_handle) {
        if (writer != invalid_handle) {
            close(writer);
        }
        return std::nullopt;
    }
    // Stored before the handler is registered, so an event arriving at once already finds a valid
    // socket.
    stop_writer = writer;
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
        // Closes both ends, as the writer is already in `stop_writer`.
        close_stop_signal(reader);
        return std::nullopt;
    }
    return reader;
}

void close_stop_signal(Handle stop) {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    // The handler is removed first. The exchange then leaves `invalid_handle` behind, so
    // `stop_writer` no longer names a socket whose handle value the system may reuse.
    close(stop_writer.exchange(invalid_handle));
    close(stop);
}

} // namespace quorvel::stand_in::net
