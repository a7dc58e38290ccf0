#include "speed_test.h"

#include "app_config.h"
#include "endpoints.h"
#include "http_client.h"
#include "route_test.h"
#include "runtime_state.h"

#include <algorithm>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double bits_per_byte = 8.0;
constexpr double bits_per_megabit = 1'000'000.0;
constexpr double shortest_measured_seconds = 0.001;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Milliseconds since 1970-01-01 UTC, 0 for a clock set earlier: a new number for every run,
// so no cache on the way answers the download.
std::uint64_t cache_buster() {
    auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(since_epoch.count(), 0));
}

// Chooses the route of a run; fails for an unknown mode, and for "vpn" while the core is not
// running.
Result<HttpRoute> route_for_mode(std::string_view mode) {
    if (mode == speed_mode_direct) {
        return HttpRoute::Direct;
    }
    if (mode != speed_mode_vpn) {
        return fail("unknown speedtest mode: " + std::string(mode));
    }
    auto state = load_runtime_state();
    if (!state) {
        return std::unexpected(state.error());
    }
    auto config = load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    if (!core_process_alive(*state)) {
        return fail("Сначала включите VPN");
    }
    // In application routing the system route itself passes through the tunnel's interface.
    return config->routing_mode == routing_mode_selected_apps ? HttpRoute::Direct : HttpRoute::LocalProxy;
}

Result<std::uint64_t> measure_latency(HttpClient& client) {
    auto start = Clock::now();
    auto head = client.send({.url = endpoints::speed_latency.url()});
    if (!head) {
        return std::unexpected(head.error());
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
}

double measure_upload(HttpClient& client) {
    auto start = Clock::now();
    auto head = client.send({
        .method = HttpMethod::Post,
        .url = endpoints::speed_upload.url(),
        .headers = {"content-type: application/octet-stream", "connection: close"},
        .body = std::string(speed_upload_bytes, '\0'),
    });
    if (!head) {
        return 0.0;
    }
    return megabits_per_second(speed_upload_bytes, seconds_since(start));
}

} // namespace

Result<DownloadMeasurement> measure_download(HttpClient& client, const SpeedTestLimits& limits) {
    // The body is counted as it arrives, not kept: only its size and timing matter.
    DownloadMeasurement measured;
    bool capped = false;
    auto start = Clock::now();
    auto count = [&](std::string_view bytes) {
        measured.bytes += bytes.size();
        capped =
            measured.bytes >= limits.download_bytes_cap || Clock::now() - start >= limits.download_time_cap;
        return !capped; // stopping fails the transfer, which is no failure of the measurement
    };
    auto url = endpoints::speed_download.url() + std::to_string(cache_buster());
    auto head = client.send({.url = url, .headers = {"accept-encoding: identity"}}, count);
    if (!head) {
        return std::unexpected(head.error());
    }
    start = Clock::now();
    if (auto body = client.read_body(); !body && !capped) {
        return std::unexpected(body.error());
    }
    measured.seconds = seconds_since(start);
    return measured;
}

double megabits_per_second(std::uint64_t bytes, double seconds) {
    return static_cast<double>(bytes) * bits_per_byte / bits_per_megabit /
           std::max(seconds, shortest_measured_seconds);
}

Json speed_test_report_json(const SpeedTestReport& report) {
    return Json{
        {"mode", report.mode},
        {"download_mbps", report.download_mbps},
        {"upload_mbps", report.upload_mbps},
        {"ping_ms", report.ping_ms},
    };
}

CommandResult run_speed_test(const Arguments& arguments, const SpeedTestLimits& limits) {
    std::string mode = arguments.empty() ? std::string(speed_mode_direct) : arguments.front();
    auto route = route_for_mode(mode);
    if (!route) {
        return std::unexpected(route.error());
    }
    auto client = HttpClient::create({
        .route = *route,
        .connect_limit = std::nullopt,
        .response_limit = limits.wait,
        .body_read_limit = limits.wait,
        .whole_body_limit = std::nullopt,
    });
    if (!client) {
        return std::unexpected(client.error());
    }

    SpeedTestReport report{.mode = mode};
    auto ping = measure_latency(*client);
    if (!ping) {
        return std::unexpected(ping.error());
    }
    report.ping_ms = *ping;
    auto download = measure_download(*client, limits);
    if (!download) {
        return std::unexpected(download.error());
    }
    report.download_mbps = megabits_per_second(download->bytes, download->seconds);
    report.upload_mbps = measure_upload(*client);
    return Json{{"result", speed_test_report_json(report)}};
}

CommandResult speedtest_command(const Arguments& arguments) {
    return run_speed_test(arguments, SpeedTestLimits{});
}

} // namespace quorvel
