// Connect in application routing (the real TUN) with the real core and the real VLESS server of
// the real-core world, beside its floor, in the same run and interleaved:
//   - connect: `quorvel_backend connect`, the whole program from start to exit, and the same command
//     sent to a running daemon, as the client sends it;
//   - floor: the real core started by hand on the document the backend wrote, its port and its
//     TUN carrying outside traffic waited for (looking every millisecond), and one geolocation lookup
//     through it;
//   - disconnect: `quorvel_backend disconnect` with the tunnel up, one-shot and through the daemon.
// Prints the median of each and connect's ratio to the floor. Runs inside the world's client host,
// as root: scripts/bench-real-core.
// Usage: real_connect_bench [rounds]

#include "app_config.h"
#include "backend_process.h"
#include "bench_stats.h"
#include "geo_lookup.h"
#include "locations.h"
#include "platform.h"
#include "real_world.h"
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

double floor_once(const std::filesystem::path& runtime) {
    auto start = Clock::now();
    auto core = start_real_core(runtime / "sing-box.exe", runtime / "sing-box.json");
    bool looked_up = core && lookup_geo(/*via_proxy=*/true).has_value();
    double elapsed = Millis(Clock::now() - start).count();
    if (core) {
        stop_real_core(*core);
    }
    if (!looked_up) {
        std::fprintf(stderr, "real_connect_bench: the floor's lookup failed\n");
        std::exit(1);
    }
    return elapsed;
}

// The command through the daemon, as the client sends it.
double timed_daemon(const Daemon& daemon, const std::string& command) {
    auto start = Clock::now();
    auto reply = daemon.request("{\"cmd\":\"" + command + "\"}\n");
    double elapsed = Millis(Clock::now() - start).count();
    if (reply.find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "real_connect_bench: %s through the daemon failed: %s\n", command.c_str(),
                     reply.c_str());
        std::exit(1);
    }
    return elapsed;
}

double timed_backend(const std::string& command) {
    auto start = Clock::now();
    auto output = run_backend({command});
    double elapsed = Millis(Clock::now() - start).count();
    if (output.exit_code != 0) {
        std::fprintf(stderr, "real_connect_bench: %s failed: %s\n", command.c_str(), output.out.c_str());
        std::exit(1);
    }
    return elapsed;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    TempHome home;
    ScopedVariable authority{"QUORVEL_CA_FILE", RealWorld::get().value("QV_CA_FILE").c_str()};
    auto runtime = home.data_dir() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::copy_file(QUORVEL_SING_BOX_NEWEST_PATH, runtime / "sing-box.exe",
                               std::filesystem::copy_options::overwrite_existing);
    auto config = default_config();
    config.vless_link = RealWorld::get().reality_vision_link();
    config.routing_mode = std::string(routing_mode_selected_apps);
    config.mode_all_vpn_except_direct_apps = false;
    config.vpn_apps = {"Telegram"};
    if (!save_config(config)) {
        std::fprintf(stderr, "real_connect_bench: cannot save the configuration\n");
        return 1;
    }
    // The warm-up also leaves the backend's document in the runtime folder for the floor.
    timed_backend("connect");
    timed_backend("disconnect");

    Daemon daemon;
    timed_daemon(daemon, "connect");
    timed_daemon(daemon, "disconnect");

    std::vector<double> connects;
    std::vector<double> daemon_connects;
    std::vector<double> floors;
    std::vector<double> disconnects;
    std::vector<double> daemon_disconnects;
    for (int round = 0; round < rounds; ++round) {
        floors.push_back(floor_once(runtime));
        connects.push_back(timed_backend("connect"));
        disconnects.push_back(timed_backend("disconnect"));
        daemon_connects.push_back(timed_daemon(daemon, "connect"));
        daemon_disconnects.push_back(timed_daemon(daemon, "disconnect"));
    }
    double connect = median(connects);
    double daemon_connect = median(daemon_connects);
    double floor = median(floors);
    std::printf("core                          sing-box %s, application routing (TUN)\n",
                QUORVEL_SING_BOX_NEWEST_VERSION);
    std::printf("rounds                        %d (interleaved)\n", rounds);
    std::printf("floor (core, port, TUN, 1 lookup)  median  %7.1f ms\n", floor);
    std::printf("connect (one-shot)                 median  %7.1f ms  (%.2fx the floor)\n", connect,
                connect / floor);
    std::printf("connect (daemon, as the client)    median  %7.1f ms  (%.2fx the floor)\n", daemon_connect,
                daemon_connect / floor);
    std::printf("disconnect (one-shot)              median  %7.1f ms\n", median(disconnects));
    std::printf("disconnect (daemon)                median  %7.1f ms\n", median(daemon_disconnects));
    return 0;
}
