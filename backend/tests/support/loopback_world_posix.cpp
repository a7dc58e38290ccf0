// The loopback world on Linux: a world server of its own, started in a temporary folder for the
// life of the object.

#include "backend_process.h"
#include "endpoints.h"
#include "local_proxy_port_lock.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "temp_home.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds start_limit{30};
constexpr std::chrono::milliseconds start_poll{10};
constexpr std::chrono::seconds stop_limit{5};

std::filesystem::path make_temporary_folder() {
    std::string pattern =
        platform::path_to_utf8(std::filesystem::temp_directory_path() / "quorvel-world-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return pattern;
}

// The world server of this build. The test build names it when it knows the target; otherwise
// it is found where the build puts it beside the backend.
std::filesystem::path world_server_path() {
#ifdef QUORVEL_WORLD_SERVER_PATH
    return QUORVEL_WORLD_SERVER_PATH;
#else
    auto build_root =
        platform::path_from_utf8(QUORVEL_BACKEND_PATH).parent_path().parent_path().parent_path();
    return build_root / "tools" / "world_server" / "world_server";
#endif
}

} // namespace

LoopbackWorld::LoopbackWorld(LocalProxyPort local_proxy) : folder_(make_temporary_folder()) {
    if (local_proxy != LocalProxyPort::Ignored) {
        port_lock_ = lock_local_proxy_port();
    }
    std::vector<std::string> arguments = {"--dir", platform::path_to_utf8(folder_), "--exit-with-parent",
                                          std::to_string(::getpid())};
    if (local_proxy == LocalProxyPort::Served) {
        arguments.insert(arguments.end(), {"--socks-port", std::to_string(local_proxy_port)});
    }
    pid_ = spawn_detached(platform::path_to_utf8(world_server_path()), arguments);

    auto deadline = Clock::now() + start_limit;
    auto ports_file = folder_ / "ports.json";
    while (!std::filesystem::exists(ports_file)) {
        int status = 0;
        if (Clock::now() >= deadline || ::waitpid(pid_, &status, WNOHANG) == pid_) {
            auto reason = read_bytes(folder_ / "failed.txt");
            stop();
            throw std::runtime_error("the world server did not start: " + reason);
        }
        std::this_thread::sleep_for(start_poll);
    }
    take_ports();
}

void LoopbackWorld::stop() {
    restore_environment();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_for_exit(pid_, stop_limit)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    if (port_lock_ >= 0) {
        ::close(port_lock_); // releases the lock
        port_lock_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

} // namespace quorvel::testing
