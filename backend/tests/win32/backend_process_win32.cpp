// The Windows forms of the process and port helpers of ../support/backend_process.h that the
// shared tests use under Wine.

#include "backend_process.h"
#include "platform.h"
#include "win32_test_support.h"

#include <stdexcept>
#include <thread>

namespace quorvel::testing {

// Supplies two values that process and port tests need: the id of a process that has already
// ended, and the number of a loopback port that was just found free. Both throw std::runtime_error
// on failure, so callers never receive a made-up value.
std::uint32_t ended_process_id() {
    constexpr std::chrono::seconds exit_limit{10};
    constexpr std::chrono::milliseconds poll_interval{10};
    auto started = platform::start_detached(helper_program(), {"print", "", "", "0"}, {},
                                            platform::OutputFile::discard(), platform::OutputFile::discard());
    if (!started) {
        throw std::runtime_error("cannot start the helper program: " + started.error().message);
    }
    auto deadline = std::chrono::steady_clock::now() + exit_limit;
    // A helper that hangs fails the test after about 10 s instead of blocking the run.
    while (platform::process_alive(*started)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("the helper program did not end");
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return *started;
}

std::uint16_t free_loopback_port() {
    // Port 0 lets the system choose, and the number is read while the probe still listens.
    if (auto probe = platform::listen_on_loopback(0, 1)) {
        if (auto port = platform::local_port(*probe)) {
            return *port;
        }
    }
    throw std::runtime_error("no free loopback port");
}

} // namespace quorvel::testing
