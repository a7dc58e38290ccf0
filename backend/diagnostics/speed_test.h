#pragma once

// The "speedtest" command: latency, download rate and upload rate against public test
// endpoints, over the system route ("direct") or through the running VPN ("vpn").

#include "command.h"
#include "command_budgets.h"
#include "endpoints.h"
#include "result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view speed_mode_direct = "direct";
inline constexpr std::string_view speed_mode_vpn = "vpn";
inline constexpr std::size_t speed_upload_bytes = 250'000;
// Room above the test file's size before a longer body is cut off.
inline constexpr std::uint64_t speed_download_margin_bytes = 1024 * 1024;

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
    std::chrono::milliseconds wait{command_budgets::speed_wait};
    // The download ends after this many bytes (the test file and a margin), or once this long has
    // passed since its body began, whichever comes first; the rate is that of what arrived by then.
    // So neither an endless body nor one that trickles in holds a daemon thread for ever.
    std::uint64_t download_bytes_cap = endpoints::speed_download_bytes + speed_download_margin_bytes;
    std::chrono::milliseconds download_time_cap{command_budgets::speed_download_time_cap};
};

// What a download moved, and in how long.
struct DownloadMeasurement {
    std::uint64_t bytes = 0;
    double seconds = 0;
};

class HttpClient;

// Downloads the speed-test file with `client` within the caps of `limits`. Fails when the request
// or the body fails before a cap is reached.
Result<DownloadMeasurement> measure_download(HttpClient& client, const SpeedTestLimits& limits);

// Megabits per second of `bytes` moved in `seconds`, a duration under a millisecond counting as
// one millisecond.
double megabits_per_second(std::uint64_t bytes, double seconds);

// The command with the given limits: {"result": report}.
CommandResult run_speed_test(const Arguments& arguments, const SpeedTestLimits& limits);

// The "speedtest" command: optional first argument "direct" (the default) or "vpn".
CommandResult speedtest_command(const Arguments& arguments);

} // namespace quorvel
