// Network interfaces on Linux: whether one of a given name exists, as the kernel names them.

#include "platform.h"

#include <net/if.h>
#include <string>

namespace quorvel::platform {
namespace {

// The names a test build counts as present besides the system's (QUORVEL_TEST_INTERFACES).
bool named_by_test(std::string_view name) {
    auto listed = test_hook_variable("QUORVEL_TEST_INTERFACES");
    if (!listed) {
        return false;
    }
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        if (rest.substr(0, comma) == name) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

} // namespace

bool network_interface_exists(std::string_view name) {
    if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos) {
        return named_by_test(name);
    }
    std::string terminated(name);
    return ::if_nametoindex(terminated.c_str()) != 0 || named_by_test(name);
}

} // namespace quorvel::platform
