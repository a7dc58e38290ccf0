// Network interfaces on Linux: whether one of a given name exists, as the kernel names them, and
// whether the routes send outside traffic through it.

#include "platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::platform {
namespace {

// Any port will do for a route lookup; this one names what the probe stands for.
constexpr std::uint16_t dns_port = 53;

// The names a test build counts as present besides the system's.
bool named_by_test(std::string_view name) {
    return test_hook_lists("QUORVEL_TEST_INTERFACES", name);
}

// The local address the kernel picks for a datagram to `destination`: connecting a UDP socket only
// looks the route up.
std::optional<in_addr> source_address_toward(std::string_view destination) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(dns_port);
    if (::inet_pton(AF_INET, std::string(destination).c_str(), &target.sin_addr) != 1) {
        return std::nullopt;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    bool found = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0 &&
                 ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    ::close(fd);
    if (!found) {
        return std::nullopt;
    }
    return local.sin_addr;
}

// The name of the interface that holds this IPv4 address.
std::optional<std::string> interface_holding(in_addr address) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> name;
    for (const ifaddrs* entry = list; entry != nullptr && !name; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr) {
            name = entry->ifa_name;
        }
    }
    ::freeifaddrs(list);
    return name;
}

} // namespace

bool routes_through_interface(std::string_view name, std::string_view destination) {
    if (named_by_test(name)) {
        return true;
    }
    auto source = source_address_toward(destination);
    if (!source) {
        return false;
    }
    auto holder = interface_holding(*source);
    return holder && *holder == name;
}

bool network_interface_exists(std::string_view name) {
    if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos) {
        return named_by_test(name);
    }
    std::string terminated(name);
    return ::if_nametoindex(terminated.c_str()) != 0 || named_by_test(name);
}

} // namespace quorvel::platform
