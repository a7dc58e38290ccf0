#include "socket_owner.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace quorvel::stand_in {
namespace {

namespace fs = std::filesystem;

constexpr int hexadecimal = 16;

struct Endpoint {
    std::uint32_t address = 0; // as the kernel prints it: the raw 32 bits in host order
    std::uint16_t port = 0;
};

std::optional<Endpoint> peer_of(net::Handle fd) {
    sockaddr_in peer{};
    net::AddressLength length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
        return std::nullopt;
    }
    return Endpoint{peer.sin_addr.s_addr, ntohs(peer.sin_port)};
}

// "0100007F:A3F2" as /proc/net/tcp writes a local address.
std::optional<Endpoint> parse_endpoint(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    try {
        return Endpoint{static_cast<std::uint32_t>(std::stoul(text.substr(0, colon), nullptr, hexadecimal)),
                        static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, hexadecimal))};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The inode of the socket whose local end is `local`.
std::optional<std::string> inode_of(const Endpoint& local) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local_text >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeouts >> inode;
        auto found = parse_endpoint(local_text);
        if (found && found->address == local.address && found->port == local.port) {
            return inode;
        }
    }
    return std::nullopt;
}

std::optional<std::string> owner_of_inode(const std::string& inode) {
    // What a descriptor of that socket links to; Linux names are bytes, compared as paths.
    const fs::path wanted = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& process : fs::directory_iterator("/proc", error)) {
        std::error_code ignored;
        for (const auto& file : fs::directory_iterator(process.path() / "fd", ignored)) {
            std::error_code unreadable;
            if (fs::read_symlink(file.path(), unreadable) == wanted) {
                auto exe = fs::read_symlink(process.path() / "exe", unreadable);
                if (!unreadable) {
                    const auto name = exe.filename().u8string();
                    return std::string(name.begin(), name.end());
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::expected<std::string, std::string> socket_owner_name(net::Handle client) {
    auto peer = peer_of(client);
    if (!peer) {
        return std::unexpected("the connection has no IPv4 peer");
    }
    auto inode = inode_of(*peer);
    if (!inode) {
        return std::unexpected("the connection is not in /proc/net/tcp");
    }
    auto owner = owner_of_inode(*inode);
    if (!owner) {
        return std::unexpected("no process of ours holds the socket");
    }
    return *owner;
}

} // namespace quorvel::stand_in
