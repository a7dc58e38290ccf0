// One-shot connect in site mode beside its floor, in the same run and interleaved, against the
// loopback world and the stand-in core:
//   - connect: `quorvel_backend connect`, the whole program from start to exit;
//   - floor: what any connect must do at the least: start the core on the document the backend
//     wrote, wait for its port (looking every millisecond) and make two geolocation lookups with
//     libcurl (one direct, one through the core);
//   - disconnect: `quorvel_backend disconnect` with the tunnel up.
// Prints the median of each and connect's ratio to the floor.
// Usage: connect_bench [rounds]

#include "app_config.h"
#include "backend_process.h"
#include "bench_stats.h"
#include "geo_lookup.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "temp_home.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvel::bench::median;

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace quorvel;
using namespace quorvel::testing;

constexpr int default_rounds = 15;
constexpr auto port_poll = std::chrono::milliseconds(1);
constexpr auto port_limit = std::chrono::seconds(5);
constexpr auto exit_limit = std::chrono::seconds(10);

const std::string bench_link = "vless://0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.com:443"
                               "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab&sni=www.example.com";

bool run_ok(const std::vector<std::string>& words) {
    auto output = run_backend(words);
    return output.exit_code == 0;
}

// The floor: the core started by hand on the backend's own document, its port, two lookups.
double floor_once(const std::filesystem::path& runtime) {
    auto start = Clock::now();
    auto core = spawn_detached(platform::path_to_utf8(runtime / "sing-box.exe"),
                               {"run", "-c", platform::path_to_utf8(runtime / "sing-box.json")});
    auto deadline = Clock::now() + port_limit;
    while (!platform::connect_to_loopback(local_proxy_port, port_poll) && Clock::now() < deadline) {
        std::this_thread::sleep_for(port_poll);
    }
    bool looked_up = lookup_geo(/*via_proxy=*/false) && lookup_geo(/*via_proxy=*/true);
    double elapsed = Millis(Clock::now() - start).count();
    ::kill(core, SIGKILL);
    wait_for_exit(core, exit_limit);
    if (!looked_up) {
        std::fprintf(stderr, "connect_bench: a lookup of the floor failed\n");
        std::exit(1);
    }
    return elapsed;
}

double timed_backend(const std::string& command) {
    auto start = Clock::now();
    bool ok = run_ok({command});
    double elapsed = Millis(Clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "connect_bench: %s failed\n", command.c_str());
        std::exit(1);
    }
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    TempHome home;
    LoopbackWorld world(LocalProxyPort::Closed);
    auto runtime = home.data_dir() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::copy_file(QUORVEL_STAND_IN_CORE_PATH, runtime / "sing-box.exe",
                               std::filesystem::copy_options::overwrite_existing);
    auto config = default_config();
    config.vless_link = bench_link;
    config.routing_mode = "sites";
    if (!save_config(config) || !run_ok({"connect"}) || !run_ok({"disconnect"})) {
        std::fprintf(stderr, "connect_bench: the warm-up connect failed\n");
        return 1;
    }

    std::vector<double> connects;
    std::vector<double> floors;
    std::vector<double> disconnects;
    for (int round = 0; round < rounds; ++round) {
        floors.push_back(floor_once(runtime));
        connects.push_back(timed_backend("connect"));
        disconnects.push_back(timed_backend("disconnect"));
    }
    double connect = median(connects);
    double floor = median(floors);
    std::printf("rounds                 %d (interleaved)\n", rounds);
    std::printf("floor (core, port, 2 lookups) median  %7.1f ms\n", floor);
    std::printf("connect (one-shot)            median  %7.1f ms  (%.2fx the floor)\n", connect,
                connect / floor);
    std::printf("disconnect (one-shot)         median  %7.1f ms\n", median(disconnects));
    return 0;
}
