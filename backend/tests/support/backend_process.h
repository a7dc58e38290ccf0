#pragma once

// Runs the real backend program for end-to-end tests: one-shot runs with captured output, and a
// daemon on a free loopback port with a raw client for it.

#include "platform.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::testing {

// The reply to a ping, without its line feed, from a backend with this test's rights (which the
// backends a test starts share).
inline std::string pong_reply() {
    return platform::process_is_elevated() ? R"({"elevated":true,"ok":true,"pong":true})"
                                           : R"({"elevated":false,"ok":true,"pong":true})";
}

struct ProcessOutput {
    int exit_code = -1;
    std::string out;
    std::string err;
};

using Environment = std::map<std::string, std::string>;

// Runs the backend once with these arguments; `environment` is added to the test's own.
ProcessOutput run_backend(const std::vector<std::string>& arguments, const Environment& environment = {});

// Runs any program and waits for it.
ProcessOutput run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const Environment& environment = {});

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// The id of a process that has just ended.
std::uint32_t ended_process_id();

// Sends `request` on a fresh connection and returns everything the server sent until it
// closed. With `half_close`, our sending side is shut after the request.
std::string exchange(std::uint16_t port, const std::string& request, bool half_close = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A backend daemon started by a test and ended when the object goes away.
class Daemon {
public:
    explicit Daemon(const Environment& environment = {}, std::optional<std::uint16_t> port = std::nullopt);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends one request line and returns the reply (with its line feed), or "" when closed.
    std::string request(const std::string& line) const;

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Starts a program in the background with its output sent to /dev/null; returns its pid.
pid_t spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment = {});

// Waits for a child started by `spawn_detached`; the exit code, or nothing on timeout.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

} // namespace quorvel::testing
