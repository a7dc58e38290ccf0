// Loopback TCP on Winsock, and the owner test of a connection's peer: the system's TCP table
// names the process that owns the peer's end, and that process's token names its user.

// The IP helper declarations need the socket types before them.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include "platform.h"
#include "win32_text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <string>

namespace quorvel::platform {
namespace {

using win32::OwnedHandle;

constexpr std::size_t drain_chunk = 4096;

// Winsock is started once for the process, on first use, and left running until it ends.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data{};
        constexpr WORD version = MAKEWORD(2, 2);
        return ::WSAStartup(version, &data) == 0;
    }();
    return ready;
}

SOCKET socket_of(const Socket& socket) {
    return static_cast<SOCKET>(socket.handle());
}

std::unexpected<Error> last_error() {
    return fail(os_error_text(::WSAGetLastError()));
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    return address;
}

sockaddr* as_sockaddr(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

Result<Socket> new_tcp_socket() {
    if (!winsock_ready()) {
        return last_error();
    }
    // Not inheritable: a program we start must never hold the daemon's listener or a client.
    SOCKET handle = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        return last_error();
    }
    return Socket(static_cast<Socket::Handle>(handle));
}

Status set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    if (::ioctlsocket(socket, static_cast<long>(FIONBIO), &non_blocking) != 0) {
        return last_error();
    }
    return {};
}

struct Endpoints {
    sockaddr_in local{};
    sockaddr_in peer{};
};

std::optional<Endpoints> endpoints_of(const Socket& connection) {
    Endpoints endpoints;
    int length = sizeof(endpoints.local);
    if (::getsockname(socket_of(connection), as_sockaddr(endpoints.local), &length) != 0 ||
        endpoints.local.sin_family != AF_INET) {
        return std::nullopt;
    }
    length = sizeof(endpoints.peer);
    if (::getpeername(socket_of(connection), as_sockaddr(endpoints.peer), &length) != 0 ||
        endpoints.peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    return endpoints;
}

// Ports sit in the low 16 bits of a TCP table row's fields, in network order like sin_port.
constexpr DWORD port_mask = 0xFFFF;

// The system's IPv4 TCP table of this kind, with each row's owning process; nothing when it
// cannot be read.
std::unique_ptr<unsigned char[]> tcp_table(TCP_TABLE_CLASS kind) {
    ULONG size = 0;
    std::unique_ptr<unsigned char[]> buffer;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the size query and the read; a few rounds catch up with it.
    constexpr int attempts = 4;
    for (int i = 0; i < attempts && status == ERROR_INSUFFICIENT_BUFFER; ++i) {
        buffer = std::make_unique<unsigned char[]>(size);
        status = ::GetExtendedTcpTable(buffer.get(), &size, FALSE, AF_INET, kind, 0);
    }
    if (status != NO_ERROR) {
        return nullptr;
    }
    return buffer;
}

// The process that owns the peer's end of the connection: the row whose local side is our peer
// and whose remote side is us.
std::optional<DWORD> owner_of_peer(const Endpoints& endpoints) {
    auto buffer = tcp_table(TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (!buffer) {
        return std::nullopt;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.get());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (row.dwLocalAddr == endpoints.peer.sin_addr.s_addr &&
            (row.dwLocalPort & port_mask) == endpoints.peer.sin_port &&
            row.dwRemoteAddr == endpoints.local.sin_addr.s_addr &&
            (row.dwRemotePort & port_mask) == endpoints.local.sin_port) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// Wine's TCP table names no owner (process 0) for any connection, so there every peer would be
// a stranger. A test build alone lets the tests name the peer's process in
// QUORVEL_TEST_PEER_PID, taken only when the table names none; that process's token is then
// compared with ours as any owner's would be. The shipped program ignores the variable.
std::optional<DWORD> owner_named_by_test() {
    auto text = test_hook_variable("QUORVEL_TEST_PEER_PID");
    DWORD pid = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), pid).ec != std::errc{} ||
        pid == 0) {
        return std::nullopt;
    }
    return pid;
}

// The user SID of a process's token, as bytes; nothing when the process or token cannot be read.
std::optional<std::string> user_of_process(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
        return std::nullopt;
    }
    OwnedHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
        return std::nullopt;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
    if (!::IsValidSid(sid)) {
        return std::nullopt;
    }
    return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

// Honours the receive timeout set on the socket before a blocking receive: Wine ignores the
// option in the receive itself, and waiting here gives both systems the same behaviour.
Status wait_readable(SOCKET socket) {
    DWORD timeout_ms = 0;
    int length = sizeof(timeout_ms);
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout_ms), &length) != 0 ||
        timeout_ms == 0) {
        return {};
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    constexpr DWORD millis_per_second = 1000;
    constexpr DWORD micros_per_milli = 1000;
    timeval limit{static_cast<long>(timeout_ms / millis_per_second),
                  static_cast<long>((timeout_ms % millis_per_second) * micros_per_milli)};
    int ready = ::select(0, &readable, nullptr, nullptr, &limit);
    if (ready == 0) {
        return fail(os_error_text(WSAETIMEDOUT));
    }
    if (ready == SOCKET_ERROR) {
        return last_error();
    }
    return {};
}

// Discards what the peer still sends until it closes its side, an error occurs or `limit`
// passes.
void wait_for_peer_close(SOCKET socket, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char discarded[drain_chunk];
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            return;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket, &readable);
        constexpr long millis_per_second = 1000;
        constexpr long micros_per_milli = 1000;
        auto millis = static_cast<long>(left.count());
        timeval wait{millis / millis_per_second, (millis % millis_per_second) * micros_per_milli};
        if (::select(0, &readable, nullptr, nullptr, &wait) != 1) {
            return;
        }
        if (::recv(socket, discarded, sizeof(discarded), 0) <= 0) {
            return; // the peer closed (0) or the connection failed
        }
    }
}

} // namespace

Socket::~Socket() {
    if (valid()) {
        ::closesocket(static_cast<SOCKET>(handle_));
    }
}

Result<Socket> listen_on_loopback(std::uint16_t port, int backlog) {
    auto socket = new_tcp_socket();
    if (!socket) {
        return socket;
    }
    // Without exclusive use another program could bind the same port with address reuse and
    // take over connections meant for us.
    BOOL exclusive = TRUE;
    ::setsockopt(socket_of(*socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    auto address = loopback_address(port);
    if (::bind(socket_of(*socket), as_sockaddr(address), sizeof(address)) != 0 ||
        ::listen(socket_of(*socket), backlog) != 0) {
        return last_error();
    }
    return socket;
}

Result<std::uint16_t> local_port(const Socket& socket) {
    sockaddr_in address{};
    int length = sizeof(address);
    if (::getsockname(socket_of(socket), as_sockaddr(address), &length) != 0) {
        return last_error();
    }
    return ::ntohs(address.sin_port);
}

Result<Socket> accept_connection(const Socket& listener) {
    SOCKET handle = ::accept(socket_of(listener), nullptr, nullptr);
    if (handle == INVALID_SOCKET) {
        return last_error();
    }
    // Accepted sockets take the listener's properties, so this one is not inheritable either.
    return Socket(static_cast<Socket::Handle>(handle));
}

Result<Socket> connect_to_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto socket = new_tcp_socket();
    if (!socket) {
        return socket;
    }
    SOCKET handle = socket_of(*socket);
    if (auto made = set_blocking(handle, false); !made) {
        return fail(made.error().message);
    }
    auto address = loopback_address(port);
    if (::connect(handle, as_sockaddr(address), sizeof(address)) != 0) {
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            return last_error();
        }
        // A refused connection shows in the exception set, a made one in the write set.
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(handle, &writable);
        FD_SET(handle, &failed);
        constexpr long millis_per_second = 1000;
        constexpr long micros_per_milli = 1000;
        auto millis = static_cast<long>(timeout.count());
        timeval limit{millis / millis_per_second, (millis % millis_per_second) * micros_per_milli};
        int ready = ::select(0, nullptr, &writable, &failed, &limit);
        if (ready == 0) {
            return fail(os_error_text(WSAETIMEDOUT));
        }
        if (ready == SOCKET_ERROR) {
            return last_error();
        }
        int error = 0;
        int length = sizeof(error);
        ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        if (error != 0) {
            return fail(os_error_text(error));
        }
    }
    if (auto made = set_blocking(handle, true); !made) {
        return fail(made.error().message);
    }
    return socket;
}

Status set_receive_timeout(const Socket& socket, std::chrono::milliseconds timeout) {
    auto millis = static_cast<DWORD>(timeout.count());
    if (::setsockopt(socket_of(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis),
                     sizeof(millis)) != 0) {
        return last_error();
    }
    return {};
}

Result<std::size_t> receive_some(const Socket& socket, std::span<char> buffer) {
    if (auto ready = wait_readable(socket_of(socket)); !ready) {
        return fail(ready.error().message);
    }
    constexpr std::size_t largest_receive = 1U << 30;
    auto length = static_cast<int>(std::min(buffer.size(), largest_receive));
    int received = ::recv(socket_of(socket), buffer.data(), length, 0);
    if (received == SOCKET_ERROR) {
        return last_error();
    }
    return static_cast<std::size_t>(received);
}

Result<std::vector<std::size_t>> readable_sockets(std::span<const Socket::Handle> sockets,
                                                  std::optional<std::chrono::milliseconds> timeout) {
    std::vector<WSAPOLLFD> waiting;
    waiting.reserve(sockets.size());
    for (auto handle : sockets) {
        waiting.push_back(WSAPOLLFD{static_cast<SOCKET>(handle), POLLRDNORM, 0});
    }
    constexpr auto longest_wait = std::chrono::milliseconds(std::numeric_limits<INT>::max());
    const INT wait_ms =
        timeout
            ? static_cast<INT>(std::clamp(*timeout, std::chrono::milliseconds::zero(), longest_wait).count())
            : -1;
    std::vector<std::size_t> ready;
    if (::WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()), wait_ms) == SOCKET_ERROR) {
        return last_error();
    }
    for (std::size_t index = 0; index < waiting.size(); ++index) {
        if ((waiting[index].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            ready.push_back(index);
        }
    }
    return ready;
}

Status send_all(const Socket& socket, std::string_view bytes) {
    constexpr std::size_t largest_send = 1U << 30;
    while (!bytes.empty()) {
        auto length = static_cast<int>(std::min(bytes.size(), largest_send));
        int sent = ::send(socket_of(socket), bytes.data(), length, 0);
        if (sent == SOCKET_ERROR) {
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

void shutdown_send(const Socket& socket) {
    ::shutdown(socket_of(socket), SD_SEND);
}

void close_gracefully(Socket socket) {
    if (!socket.valid()) {
        return;
    }
    // Our clients close once they have the reply line. Letting them close first leaves the
    // TIME_WAIT entry on their ephemeral port instead of on the listener's port, which a new
    // exclusive listener could not bind while it lasts.
    wait_for_peer_close(socket_of(socket), peer_close_wait);
    shutdown_send(socket);
    if (!set_blocking(socket_of(socket), false)) {
        return;
    }
    char discarded[drain_chunk];
    while (::recv(socket_of(socket), discarded, sizeof(discarded), 0) > 0) {
    }
}

bool is_ip_address(std::string_view text) {
    // Longer than any address text; also keeps a NUL inside the text out of the C parser.
    constexpr std::size_t longest_address = INET6_ADDRSTRLEN;
    if (text.empty() || text.size() >= longest_address || text.find('\0') != std::string_view::npos) {
        return false;
    }
    std::string terminated(text);
    IN6_ADDR parsed{};
    return ::inet_pton(AF_INET, terminated.c_str(), &parsed) == 1 ||
           ::inet_pton(AF_INET6, terminated.c_str(), &parsed) == 1;
}

bool peer_is_same_user(const Socket& connection) {
    auto endpoints = endpoints_of(connection);
    if (!endpoints) {
        return false;
    }
    auto owner = owner_of_peer(*endpoints);
    if (owner == 0U) {
        owner = owner_named_by_test();
    }
    // Process 0 is no peer (Wine names it as the owner of every connection); opening it must not
    // lend the check another process's token.
    if (!owner || *owner == 0) {
        return false;
    }
    OwnedHandle peer(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner));
    if (!peer) {
        return false;
    }
    auto peer_user = user_of_process(peer.get());
    auto own_user = user_of_process(::GetCurrentProcess());
    return peer_user && own_user && *peer_user == *own_user;
}

std::optional<bool> process_listens_on_loopback(std::uint32_t pid, std::uint16_t port) {
    auto buffer = tcp_table(TCP_TABLE_OWNER_PID_LISTENER);
    if (!buffer) {
        return std::nullopt;
    }
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.get());
    const DWORD wanted_port = ::htons(port);
    const DWORD loopback = ::htonl(INADDR_LOOPBACK);
    bool owner_unknown = false;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if ((row.dwLocalPort & port_mask) != wanted_port ||
            (row.dwLocalAddr != loopback && row.dwLocalAddr != INADDR_ANY)) {
            continue;
        }
        if (row.dwOwningPid == pid) {
            return true;
        }
        owner_unknown = owner_unknown || row.dwOwningPid == 0;
    }
    if (owner_unknown) {
        return std::nullopt;
    }
    return false;
}

} // namespace quorvel::platform
