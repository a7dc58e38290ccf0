// The cost of asking the core's control API, through the daemon, with the stand-in core connected
// in site mode against the loopback world and a number of live connections held open through it:
//   - `connections`: p50 and p99 of one request over a fresh loopback connection;
//   - `status` (its bytes from the API; the address stored, the route check not due): p50, p99;
//   - the floor: one GET of the API's "/connections" with libcurl in this process;
//   - `ping`, the daemon's own round trip.
// Usage: control_api_bench [requests] [live connections]

#include "app_config.h"
#include "backend_process.h"
#include "bench_stats.h"
#include "core_connections.h"
#include "endpoints.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "temp_home.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::testing;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

constexpr int default_requests = 300;
constexpr int default_live = 50;
constexpr std::uint64_t far_future_seconds = 24 * 3600;

const std::string bench_link = "vless://0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.com:443"
                               "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab&sni=www.example.com";

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

template <typename Action> std::vector<double> timed(int count, Action action) {
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto start = Clock::now();
        action();
        samples.push_back(Millis(Clock::now() - start).count());
    }
    return samples;
}

void print(const char* what, const std::vector<double>& samples) {
    std::printf("%-40s p50 %7.2f ms   p99 %7.2f ms\n", what, percentile(samples, 0.5),
                percentile(samples, 0.99));
}

// A connection through the core's local proxy to the world's geolocation service, held open: an
// HTTP CONNECT the stand-in answers and then relays.
platform::Socket held_connection() {
    auto socket = platform::connect_to_loopback(local_proxy_port, std::chrono::seconds(5));
    if (!socket) {
        std::fprintf(stderr, "control_api_bench: the local proxy did not answer\n");
        std::exit(1);
    }
    const std::string request =
        "CONNECT " + std::string(endpoints::geo_service.host) + ":443 HTTP/1.1\r\n\r\n";
    (void)platform::send_all(*socket, request);
    std::array<char, 256> buffer{};
    (void)platform::receive_some(*socket, buffer);
    return std::move(*socket);
}

// The route check is not due and the address is known: the poll's usual path.
void keep_route_check_away() {
    auto state = load_runtime_state();
    state->last_route_check_unix = unix_now() + far_future_seconds;
    (void)save_runtime_state(*state);
}

} // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_requests;
    const int live = argc > 2 ? std::max(0, std::atoi(argv[2])) : default_live;
    TempHome home;
    LoopbackWorld world(LocalProxyPort::Closed);
    const auto runtime = home.data_dir() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::copy_file(QUORVEL_STAND_IN_CORE_PATH, runtime / "sing-box.exe",
                               std::filesystem::copy_options::overwrite_existing);
    auto config = default_config();
    config.vless_link = bench_link;
    config.routing_mode = "sites";
    if (!save_config(config) || run_backend({"connect"}).exit_code != 0) {
        std::fprintf(stderr, "control_api_bench: connect failed\n");
        return 1;
    }
    keep_route_check_away();
    std::vector<platform::Socket> held;
    for (int i = 0; i < live; ++i) {
        held.push_back(held_connection());
    }
    auto access = written_control_api_access();
    auto listed = access ? fetch_core_traffic(*access) : std::unexpected(ControlApiError{});
    if (!listed) {
        std::fprintf(stderr, "control_api_bench: the core's API did not answer\n");
        return 1;
    }

    Daemon daemon;
    std::printf("requests %d, live connections listed by the core %zu\n", requests,
                listed->connections.size());
    print("floor: GET /connections (libcurl)", timed(requests, [&] { (void)fetch_core_traffic(*access); }));
    print("ping (daemon round trip)", timed(requests, [&] { (void)daemon.request("{\"cmd\":\"ping\"}\n"); }));
    print("connections", timed(requests, [&] { (void)daemon.request("{\"cmd\":\"connections\"}\n"); }));
    print("status (bytes from the API)",
          timed(requests, [&] { (void)daemon.request("{\"cmd\":\"status\"}\n"); }));
    held.clear();
    (void)run_backend({"disconnect"});
    return 0;
}
