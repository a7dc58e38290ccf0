#include "socks_forwarder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace world {
namespace {

constexpr std::uint8_t socks_version = 5;
constexpr std::uint8_t method_no_authentication = 0;
constexpr std::uint8_t method_none_acceptable = 0xFF;
constexpr std::uint8_t command_connect = 1;
constexpr std::uint8_t address_ipv4 = 1;
constexpr std::uint8_t address_domain = 3;
constexpr std::uint8_t reply_succeeded = 0;
constexpr std::uint8_t reply_host_unreachable = 4;
constexpr std::uint8_t reply_connection_refused = 5;
constexpr std::uint8_t reply_command_not_supported = 7;
constexpr std::uint8_t reply_address_not_supported = 8;
constexpr int listen_backlog = 64;
constexpr std::size_t relay_buffer_bytes = 64 * 1024;

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

bool read_exactly(int fd, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const void* buffer, std::size_t size) {
    const auto* bytes = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void send_reply(int client, std::uint8_t code) {
    const std::array<std::uint8_t, 10> reply = {socks_version, code, 0, address_ipv4, 0, 0, 0, 0, 0, 0};
    write_all(client, reply.data(), reply.size());
}

sockaddr_in ipv4_address(std::uint32_t address_network_order, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = address_network_order;
    address.sin_port = htons(port);
    return address;
}

std::optional<int> connect_to(const sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

// Copies bytes both ways until both sides have finished sending; an end of stream from one side
// is passed on as a half-close to the other.
void relay(int first, int second) {
    std::array<pollfd, 2> sides = {pollfd{first, POLLIN, 0}, pollfd{second, POLLIN, 0}};
    std::vector<char> buffer(relay_buffer_bytes);
    int open_directions = 2;
    while (open_directions > 0) {
        if (::poll(sides.data(), sides.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (std::size_t index = 0; index < sides.size(); ++index) {
            auto& side = sides[index];
            if (side.fd < 0 || (side.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            int other = index == 0 ? second : first;
            ssize_t got = ::recv(side.fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return; // a reset ends both directions
            }
            if (got == 0) {
                ::shutdown(other, SHUT_WR);
                side.fd = -1;
                --open_directions;
                continue;
            }
            if (!write_all(other, buffer.data(), static_cast<std::size_t>(got))) {
                return;
            }
        }
    }
}

} // namespace

SocksForwarder::SocksForwarder(std::uint16_t port, std::set<std::string> hosts, std::uint16_t tunnel_port)
    : hosts_(std::move(hosts)), tunnel_port_(tunnel_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    auto address = ipv4_address(htonl(INADDR_LOOPBACK), port);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, listen_backlog) != 0) {
        throw std::runtime_error("cannot listen for SOCKS5 on 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    }
}

SocksForwarder::~SocksForwarder() {
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

void SocksForwarder::run() {
    for (;;) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::thread([this, client] { serve(client); }).detach();
    }
}

void SocksForwarder::serve(int client_fd) const {
    Descriptor client(client_fd);
    std::array<std::uint8_t, 2> greeting{};
    if (!read_exactly(client.get(), greeting.data(), greeting.size()) || greeting[0] != socks_version) {
        return;
    }
    std::vector<std::uint8_t> methods(greeting[1]);
    if (!read_exactly(client.get(), methods.data(), methods.size())) {
        return;
    }
    bool plain = std::find(methods.begin(), methods.end(), method_no_authentication) != methods.end();
    const std::array<std::uint8_t, 2> choice = {socks_version,
                                                plain ? method_no_authentication : method_none_acceptable};
    if (!write_all(client.get(), choice.data(), choice.size()) || !plain) {
        return;
    }

    std::array<std::uint8_t, 4> request{};
    if (!read_exactly(client.get(), request.data(), request.size())) {
        return;
    }
    std::optional<sockaddr_in> destination;
    std::uint8_t refusal = reply_address_not_supported;
    if (request[3] == address_ipv4) {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        if (!read_exactly(client.get(), &address, sizeof(address)) ||
            !read_exactly(client.get(), &port, sizeof(port))) {
            return;
        }
        destination = ipv4_address(address, ntohs(port));
    } else if (request[3] == address_domain) {
        std::uint8_t length = 0;
        if (!read_exactly(client.get(), &length, 1)) {
            return;
        }
        std::string name(length, '\0');
        std::uint16_t port = 0;
        if (!read_exactly(client.get(), name.data(), name.size()) ||
            !read_exactly(client.get(), &port, sizeof(port))) {
            return;
        }
        refusal = reply_host_unreachable;
        if (hosts_.contains(name)) {
            destination = ipv4_address(htonl(INADDR_LOOPBACK), tunnel_port_);
        }
    }
    if (request[1] != command_connect) {
        send_reply(client.get(), reply_command_not_supported);
        return;
    }
    if (!destination) {
        send_reply(client.get(), refusal);
        return;
    }
    auto upstream_fd = connect_to(*destination);
    if (!upstream_fd) {
        send_reply(client.get(), reply_connection_refused);
        return;
    }
    Descriptor upstream(*upstream_fd);
    send_reply(client.get(), reply_succeeded);
    relay(client.get(), upstream.get());
}

} // namespace world
