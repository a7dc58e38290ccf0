/*
 * Implements the socket layer on Linux as thin wrappers over system calls, which leave their error
 * in errno for `last_error`. Descriptors created here carry the close-on-exec flag, so a program
 * started by this process does not keep them open. Termination signals become a readable
 * descriptor, so `wait_readable` can wait for connections and a stop request in a single call.
 */
#include "net.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace quorvel::stand_in::net {

bool start() {
    // A write to a closed peer fails with EPIPE instead of ending the process.
    return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
}

Handle open_tcp(int family) {
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool prepare_listener(Handle socket) {
    int enable = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable)) == 0;
}

Handle accept_connection(Handle listener) {
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void close(Handle socket) {
    ::close(socket);
}

void shutdown_sending(Handle socket) {
    ::shutdown(socket, SHUT_WR);
}

void shutdown_both(Handle socket) {
    ::shutdown(socket, SHUT_RDWR);
}

long read_some(Handle socket, char* data, std::size_t size) {
    return ::read(socket, data, size);
}

long write_some(Handle socket, const char* data, std::size_t size) {
    return ::write(socket, data, size);
}

long receive(Handle socket, void* data, std::size_t size, bool peek) {
    return ::recv(socket, data, size, peek ? MSG_PEEK : 0);
}

int last_error() {
    return errno;
}

bool interrupted(int error) {
    return error == EINTR || error == EAGAIN;
}

std::string error_text(int error) {
    return std::strerror(error);
}

// getaddrinfo returns its own EAI codes, not errno values, so strerror would give the wrong text.
std::string resolve_error_text(int error) {
    return ::gai_strerror(error);
}

int wait_readable(std::vector<Waited>& sockets, int timeout_ms) {
    std::vector<pollfd> waiting;
    waiting.reserve(sockets.size());
    for (const Waited& socket : sockets) {
        waiting.push_back(pollfd{socket.socket, POLLIN, 0});
    }
    int ready = ::poll(waiting.data(), waiting.size(), timeout_ms);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Any returned event counts, since poll reports POLLHUP and POLLERR without being asked.
        // On timeout or failure the flags are all cleared.
        sockets[i].ready = ready > 0 && waiting[i].revents != 0;
    }
    return ready;
}

std::optional<Handle> open_stop_signal() {
    // A blocked signal stays pending and can be read from the descriptor; unblocked, its default
    // action would end the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    return fd < 0 ? std::nullopt : std::optional<Handle>(fd);
}

// The signals stay blocked, so a second one does not cut the final steps short.
void close_stop_signal(Handle stop) {
    ::close(stop);
}

} // namespace quorvel::stand_in::net
