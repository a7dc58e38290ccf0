// Loopback TCP on POSIX sockets, and the owner test of a connection's peer through the kernel's
// socket-diagnostics netlink interface.

#include "platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::platform {
namespace {

int fd_of(const Socket& socket) {
    return static_cast<int>(socket.handle());
}

std::unexpected<Error> last_error() {
    return fail(os_error_text(errno));
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

sockaddr* as_sockaddr(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

Result<Socket> new_tcp_socket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return last_error();
    }
    return Socket(fd);
}

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in peer{};
};

std::optional<Endpoints> endpoints_of(const Socket& connection) {
    Endpoints endpoints;
    socklen_t length = sizeof(endpoints.local);
    if (::getsockname(fd_of(connection), as_sockaddr(endpoints.local), &length) != 0 ||
        endpoints.local.sin_family != AF_INET) {
        return std::nullopt;
    }
    length = sizeof(endpoints.peer);
    if (::getpeername(fd_of(connection), as_sockaddr(endpoints.peer), &length) != 0 ||
        endpoints.peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    return endpoints;
}

// Sends the kernel's socket-diagnostics interface a request for the IPv4 TCP sockets in `states`
// (a bit per state) that match `id`, with these netlink flags (one exact socket, or a dump).
bool ask_for_tcp_sockets(int fd, std::uint16_t flags, std::uint32_t states, const inet_diag_sockid& id,
                         std::uint32_t sequence) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    message.request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) >=
           0;
}

// Asks the kernel for the one TCP socket whose source is our peer's address and whose
// destination is our own: that is the peer's end of the connection, and its record names the
// user that owns it. An exact lookup, so its cost does not grow with the number of sockets.
std::optional<uid_t> owner_of_peer_socket(const Endpoints& endpoints) {
    // One netlink socket serves every lookup of the process; opening one per connection would
    // cost more than the lookup itself.
    static std::mutex netlink_mutex;
    static Socket netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    static std::uint32_t sequence = 0;
    std::scoped_lock lock(netlink_mutex);
    if (!netlink.valid()) {
        return std::nullopt;
    }
    int fd = fd_of(netlink);

    inet_diag_sockid id{};
    id.idiag_sport = endpoints.peer.sin_port;
    id.idiag_dport = endpoints.local.sin_port;
    id.idiag_src[0] = endpoints.peer.sin_addr.s_addr;
    id.idiag_dst[0] = endpoints.local.sin_addr.s_addr;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!ask_for_tcp_sockets(fd, NLM_F_REQUEST, ~0U, id, ++sequence)) {
        return std::nullopt;
    }

    // The kernel answers before `sendto` returns; a reply to an earlier lookup whose reader gave
    // up is told apart by its sequence number and skipped.
    alignas(nlmsghdr) char reply[8192];
    for (;;) {
        ssize_t length = ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
        if (length < static_cast<ssize_t>(NLMSG_HDRLEN)) {
            return std::nullopt;
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
        if (header->nlmsg_seq != sequence) {
            continue;
        }
        // The exact lookup answers with one message: the socket's record, or an error.
        if (static_cast<std::size_t>(length) < NLMSG_LENGTH(sizeof(inet_diag_msg)) ||
            header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return std::nullopt;
        }
        const auto* diag = reinterpret_cast<const inet_diag_msg*>(reply + NLMSG_HDRLEN);
        return static_cast<uid_t>(diag->idiag_uid);
    }
}

// The inodes of the TCP sockets that listen on `port` at 127.0.0.1 or at every IPv4 address, from
// a dump of the kernel's listeners; nothing when the kernel cannot be asked.
std::optional<std::vector<std::uint64_t>> loopback_listener_inodes(std::uint16_t port) {
    Socket netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!netlink.valid()) {
        return std::nullopt;
    }
    int fd = fd_of(netlink);
    constexpr unsigned listen_state = 10; // TCP_LISTEN in the kernel's numbering
    if (!ask_for_tcp_sockets(fd, NLM_F_REQUEST | NLM_F_DUMP, 1U << listen_state, {}, 0)) {
        return std::nullopt;
    }
    const std::uint32_t wanted_port = htons(port);
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::vector<std::uint64_t> inodes;
    alignas(nlmsghdr) char reply[16384];
    for (;;) {
        ssize_t length = ::recv(fd, reply, sizeof(reply), 0);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        // The messages of one read lie back to back, each padded to the netlink alignment.
        std::size_t offset = 0;
        const auto received = static_cast<std::size_t>(length);
        while (offset + sizeof(nlmsghdr) <= received) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(reply + offset);
            if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > received) {
                break;
            }
            offset += NLMSG_ALIGN(header->nlmsg_len);
            if (header->nlmsg_type == NLMSG_DONE) {
                return inodes;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                return std::nullopt;
            }
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* diag =
                reinterpret_cast<const inet_diag_msg*>(reinterpret_cast<const char*>(header) + NLMSG_HDRLEN);
            auto address = diag->id.idiag_src[0];
            if (diag->id.idiag_sport == wanted_port && (address == loopback || address == INADDR_ANY)) {
                inodes.push_back(diag->idiag_inode);
            }
        }
        if (length == 0) {
            return inodes;
        }
    }
}

// Whether one of the process's descriptors is a socket of these inodes, as /proc names them
// ("socket:[<inode>]").
bool process_holds_socket(std::uint32_t pid, const std::vector<std::uint64_t>& inodes) {
    std::error_code error;
    auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code link_error;
        auto target = path_to_utf8(std::filesystem::read_symlink(it->path(), link_error));
        for (auto inode : inodes) {
            if (!link_error && target == "socket:[" + std::to_string(inode) + "]") {
                return true;
            }
        }
    }
    return false;
}

} // namespace

Socket::~Socket() {
    if (valid()) {
        ::close(static_cast<int>(handle_));
    }
}

Result<Socket> listen_on_loopback(std::uint16_t port, int backlog) {
    auto socket = new_tcp_socket();
    if (!socket) {
        return socket;
    }
    // The daemon closes each connection after its reply, so the port keeps TIME_WAIT entries for a
    // minute after a daemon ends; without address reuse a fresh daemon could not bind it until
    // then. Linux still refuses a second listener on a port that one listens on.
    int reuse = 1;
    if (::setsockopt(fd_of(*socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        return last_error();
    }
    auto address = loopback_address(port);
    if (::bind(fd_of(*socket), as_sockaddr(address), sizeof(address)) != 0 ||
        ::listen(fd_of(*socket), backlog) != 0) {
        return last_error();
    }
    return socket;
}

Result<std::uint16_t> local_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd_of(socket), as_sockaddr(address), &length) != 0) {
        return last_error();
    }
    return ntohs(address.sin_port);
}

Result<Socket> accept_connection(const Socket& listener) {
    int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    return Socket(fd);
}

Result<Socket> connect_to_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto socket = new_tcp_socket();
    if (!socket) {
        return socket;
    }
    int fd = fd_of(*socket);
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto address = loopback_address(port);
    if (::connect(fd, as_sockaddr(address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS) {
            return last_error();
        }
        pollfd waiting{fd, POLLOUT, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        if (ready == 0) {
            return fail(os_error_text(ETIMEDOUT));
        }
        if (ready < 0) {
            return last_error();
        }
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            return fail(os_error_text(error));
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return socket;
}

Status set_receive_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds);
    timeval value{};
    value.tv_sec = static_cast<time_t>(seconds.count());
    value.tv_usec = static_cast<suseconds_t>(micros.count());
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)) != 0) {
        return last_error();
    }
    return {};
}

Result<std::size_t> receive_some(const Socket& socket, std::span<char> buffer) {
    for (;;) {
        ssize_t received = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            return static_cast<std::size_t>(received);
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

Result<std::vector<std::size_t>> readable_sockets(std::span<const Socket::Handle> sockets,
                                                  std::optional<std::chrono::milliseconds> timeout) {
    std::vector<pollfd> waiting;
    waiting.reserve(sockets.size());
    for (auto handle : sockets) {
        waiting.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
    }
    constexpr auto longest_wait = std::chrono::milliseconds(std::numeric_limits<int>::max());
    const int wait_ms =
        timeout
            ? static_cast<int>(std::clamp(*timeout, std::chrono::milliseconds::zero(), longest_wait).count())
            : -1;
    std::vector<std::size_t> ready;
    if (::poll(waiting.data(), waiting.size(), wait_ms) < 0) {
        if (errno == EINTR) {
            return ready;
        }
        return last_error();
    }
    for (std::size_t index = 0; index < waiting.size(); ++index) {
        if ((waiting[index].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            ready.push_back(index);
        }
    }
    return ready;
}

Status send_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd_of(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

void shutdown_send(const Socket& socket) {
    ::shutdown(fd_of(socket), SHUT_WR);
}

void close_gracefully(Socket socket) {
    if (!socket.valid()) {
        return;
    }
    shutdown_send(socket);
    char discarded[4096];
    while (::recv(fd_of(socket), discarded, sizeof(discarded), MSG_DONTWAIT) > 0) {
    }
}

bool is_ip_address(std::string_view text) {
    // Longer than any address text; also keeps a NUL inside the text out of the C parser.
    constexpr std::size_t longest_address = INET6_ADDRSTRLEN;
    if (text.empty() || text.size() >= longest_address || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string terminated(text);
    in6_addr parsed{};
    return ::inet_pton(AF_INET, terminated.c_str(), &parsed) == 1 ||
           ::inet_pton(AF_INET6, terminated.c_str(), &parsed) == 1;
}

bool peer_is_same_user(const Socket& connection) {
    auto endpoints = endpoints_of(connection);
    if (!endpoints) {
        return false;
    }
    auto owner = owner_of_peer_socket(*endpoints);
    return owner && *owner == ::geteuid();
}

std::optional<bool> process_listens_on_loopback(std::uint32_t pid, std::uint16_t port) {
    auto inodes = loopback_listener_inodes(port);
    if (!inodes) {
        return std::nullopt;
    }
    return !inodes->empty() && process_holds_socket(pid, *inodes);
}

} // namespace quorvel::platform
