// Network adapters on Windows: whether one of a given friendly name exists, the name the core
// gives the TUN adapter it creates.

// The IP helper declarations need the socket types before them.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include "platform.h"
#include "win32_text.h"

#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform {
namespace {

// The names a test build counts as present besides the system's.
bool named_by_test(std::string_view name) {
    return test_hook_lists("QUORVEL_TEST_INTERFACES", name);
}

// The adapter of this friendly name, and its interface index; nothing when there is none.
std::optional<IF_INDEX> adapter_index(std::string_view name) {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list may grow between the size query and the read; a few rounds catch up with it.
    constexpr int attempts = 4;
    ULONG size = 0;
    std::unique_ptr<unsigned char[]> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < attempts && status == ERROR_BUFFER_OVERFLOW; ++i) {
        buffer = std::make_unique<unsigned char[]>(size);
        status = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    }
    if (status != NO_ERROR) {
        return std::nullopt;
    }
    auto wanted = win32::to_wide(name);
    for (const auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
         adapter != nullptr; adapter = adapter->Next) {
        if (adapter->FriendlyName != nullptr && wanted == adapter->FriendlyName) {
            return adapter->IfIndex;
        }
    }
    return std::nullopt;
}

// The interface the routing table picks for `destination`; no packet is sent.
std::optional<DWORD> best_interface_toward(std::string_view destination) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(destination).c_str(), &target.sin_addr) != 1) {
        return std::nullopt;
    }
    DWORD index = 0;
    if (::GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&target), &index) != NO_ERROR) {
        return std::nullopt;
    }
    return index;
}

} // namespace

bool network_interface_exists(std::string_view name) {
    return adapter_index(name).has_value() || named_by_test(name);
}

bool routes_through_interface(std::string_view name, std::string_view destination) {
    if (named_by_test(name)) {
        return true;
    }
    auto adapter = adapter_index(name);
    auto best = best_interface_toward(destination);
    return adapter && best && *adapter == *best;
}

} // namespace quorvel::platform
