#pragma once

// The "speedtest" command: latency, download rate and upload rate against public test
// endpoints, over the system route ("direct") or through the running VPN ("vpn").

#include "command.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view speed_mode_direct = "direct";
inline constexpr std::string_view speed_mode_vpn = "vpn";
inline constexpr std::size_t speed_upload_bytes = 250'000;

struct SpeedTestReport {
    std::string mode;
    double download_mbps = 0;
    double upload_mbps = 0; // 0 when the upload failed
    std::uint64_t ping_ms = 0;
};

Json speed_test_report_json(const SpeedTestReport& report);

struct SpeedTestLimits {
    // Each wait: for the head of a response (connecting and sending included), and for each
    // read of a body. An upload must be answered within it as a whole.
    std::chrono::milliseconds wait{4000};
};

// Megabits per second of `bytes` moved in `seconds`, a duration under a millisecond counting as
// one millisecond.
double megabits_per_second(std::uint64_t bytes, double seconds);

// The command with the given limits: {"result": report}.
CommandResult run_speed_test(const Arguments& arguments, const SpeedTestLimits& limits);

// The "speedtest" command: optional first argument "direct" (the default) or "vpn".
CommandResult speedtest_command(const Arguments& arguments);

} // namespace quorvel
