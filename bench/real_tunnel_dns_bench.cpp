// Name lookups that the core sends through the tunnel, for the oldest and the newest real core,
// with the tunnelled resolver the document names (UDP, one association for every query) beside the
// TCP resolver it named before (which the oldest core dials anew, and so handshakes with the VPN
// server anew, for every query), in the same run. Each round asks N distinct TXT names through the
// TUN: address questions get the core's fake answers and never reach the tunnel. Prints the median
// time of a round, and how many connections the VLESS server saw to the resolver in it.
// Runs inside the real-core world's client host, as root: scripts/bench-real-core.
// Usage: real_tunnel_dns_bench [lookups]

#include "app_config.h"
#include "backend_process.h"
#include "bench_stats.h"
#include "json_text.h"
#include "locations.h"
#include "platform.h"
#include "real_world.h"
#include "temp_home.h"

#include <algorithm>
#include <arpa/nameser.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <resolv.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using quorvel::bench::median;

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace quorvel;
using namespace quorvel::testing;

constexpr int default_lookups = 50;
constexpr int rounds = 5;
constexpr std::size_t answer_bytes = 512;
constexpr std::string_view resolver_destination = "1.1.1.1:53";

struct CoreBuild {
    const char* version;
    const char* path;
};

// The document with the tunnelled resolver of the given type.
std::filesystem::path document_with(const std::filesystem::path& runtime, std::string_view type) {
    auto document = parse_strict_json(read_bytes(runtime / "sing-box.json"));
    if (!document) {
        std::fprintf(stderr, "real_tunnel_dns_bench: the backend wrote no document\n");
        std::exit(1);
    }
    for (auto& server : (*document)["dns"]["servers"]) {
        if (server["tag"] == "tunnel-dns") {
            server["type"] = type;
        }
    }
    auto path = runtime / ("bench-" + std::string(type) + ".json");
    write_bytes(path, encode_pretty(*document));
    return path;
}

std::size_t resolver_connections() {
    std::ifstream log(RealWorld::get().value("QV_VLESS_ACCESS_LOG"));
    std::size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(resolver_destination) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

pid_t start_core(const CoreBuild& core, const std::filesystem::path& document,
                 const std::filesystem::path& runtime) {
    std::filesystem::copy_file(core.path, runtime / "bench-core",
                               std::filesystem::copy_options::overwrite_existing);
    auto pid = start_real_core(runtime / "bench-core", document);
    if (!pid) {
        std::fprintf(stderr, "real_tunnel_dns_bench: the core did not come up\n");
        std::exit(1);
    }
    return *pid;
}

// N distinct TXT questions, one after the other, under a label of the measurement's own, so no
// answer is one a resolver kept from an earlier measurement; fails the run when one gets none.
double lookup_round(int lookups, int round, const std::string& measurement) {
    unsigned char answer[answer_bytes];
    auto start = Clock::now();
    for (int lookup = 0; lookup < lookups; ++lookup) {
        auto name = "r" + std::to_string(round) + "q" + std::to_string(lookup) + "." + measurement +
                    ".bench.quorvel.test";
        int length = res_query(name.c_str(), ns_c_in, ns_t_txt, answer, sizeof answer);
        // NXDOMAIN is an answer too: the world's name server knows no such name.
        if (length < 0 && h_errno != HOST_NOT_FOUND && h_errno != NO_DATA) {
            std::fprintf(stderr, "real_tunnel_dns_bench: no answer for %s\n", name.c_str());
            std::exit(1);
        }
    }
    return Millis(Clock::now() - start).count();
}

void measure(const CoreBuild& core, const std::filesystem::path& runtime, std::string_view type,
             int lookups) {
    auto document = document_with(runtime, type);
    auto pid = start_core(core, document, runtime);
    // "v1-12-25-tcp": a name label of letters, digits and hyphens.
    std::string measurement = "v" + std::string(core.version) + "-" + std::string(type);
    std::ranges::replace(measurement, '.', '-');
    std::vector<double> times;
    auto connections_before = resolver_connections();
    for (int round = 0; round < rounds; ++round) {
        times.push_back(lookup_round(lookups, round, measurement));
    }
    // The server logs a connection once it is made; give the last one a moment to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto connections = resolver_connections() - connections_before;
    stop_real_core(pid);
    std::printf("sing-box %-8s %-3s resolver: %d lookups median %7.1f ms (%.2f ms each), %zu tunnelled "
                "connections to the resolver in %d rounds\n",
                core.version, std::string(type).c_str(), lookups, median(times), median(times) / lookups,
                connections, rounds);
}

} // namespace

int main(int argc, char** argv) {
    int lookups = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_lookups;
    TempHome home;
    auto runtime = home.data_dir() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::copy_file(QUORVEL_SING_BOX_NEWEST_PATH, runtime / "sing-box.exe",
                               std::filesystem::copy_options::overwrite_existing);
    auto config = default_config();
    config.vless_link = RealWorld::get().reality_vision_link();
    config.routing_mode = std::string(routing_mode_selected_apps);
    config.mode_all_vpn_except_direct_apps = true;
    if (!save_config(config) || run_backend({"check-app-routing"}).exit_code != 0) {
        std::fprintf(stderr, "real_tunnel_dns_bench: the backend cannot write the document\n");
        return 1;
    }
    const CoreBuild cores[] = {{QUORVEL_SING_BOX_OLDEST_VERSION, QUORVEL_SING_BOX_OLDEST_PATH},
                               {QUORVEL_SING_BOX_NEWEST_VERSION, QUORVEL_SING_BOX_NEWEST_PATH}};
    for (const auto& core : cores) {
        measure(core, runtime, "tcp", lookups);
        measure(core, runtime, "udp", lookups);
    }
    return 0;
}
