// The loopback test world for the Windows build under Wine. The world server is a Linux program
// (Wine programs share the host's loopback), started once for the whole run by
// scripts/test-windows, which names its folder in QUORVEL_WORLD_DIR. Each world here takes it
// over for the life of the object: the behaviour rules start empty, and only the requests that
// arrive from then on are reported. The test programs that use it run one at a time (the
// `loopback_world` resource of ctest), which also keeps the core's local proxy port to one user.

#include "loopback_world.h"
#include "platform.h"

#include <stdexcept>
#include <string>

namespace quorvel::testing {
namespace {

constexpr const char* world_folder_variable = "QUORVEL_WORLD_DIR";

std::filesystem::path shared_world_folder() {
    auto folder = platform::environment_variable(world_folder_variable);
    if (!folder || folder->empty()) {
        throw std::runtime_error(std::string(world_folder_variable) +
                                 " names no world folder: scripts/test-windows starts the world server");
    }
    return platform::path_from_utf8(*folder);
}

} // namespace

LoopbackWorld::LoopbackWorld(LocalProxyPort local_proxy) : folder_(shared_world_folder()) {
    if (local_proxy == LocalProxyPort::Served) {
        throw std::runtime_error("the shared world of the Windows tests serves no SOCKS port of its own");
    }
    // The rules of the world's previous user go.
    set_rules(Json::array());
    take_ports();
}

void LoopbackWorld::stop() {
    restore_environment();
    set_rules(Json::array());
}

} // namespace quorvel::testing
