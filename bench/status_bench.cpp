// The cost of the client's status poll in the common case, through the daemon: connected, the
// core alive, the route check not due and an address stored. Measured beside reading the two
// state files the poll needs, in the same run, for both routing modes:
//   - p50 and p99 wall time of one `status` request over a fresh loopback connection;
//   - the daemon's CPU time per request (user + system, from /proc/<pid>/stat);
//   - p50 of reading "state.json" and "runtime_state.json" (bytes only) in this process;
//   - the daemon's own round trip (`ping`), to tell the command's cost from the transport's.
// Usage: status_bench [requests per mode]

#include "app_config.h"
#include "locations.h"
#include "platform.h"
#include "runtime_state.h"
#include "system_proxy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int default_samples = 2000;
constexpr int warmup_samples = 100;
constexpr auto status_line = "{\"cmd\":\"status\"}\n";
constexpr std::uint64_t far_future_seconds = 24 * 3600;

std::string exchange(std::uint16_t port, const std::string& line) {
    auto socket = quorvel::platform::connect_to_loopback(port, std::chrono::seconds(5));
    if (!socket || !quorvel::platform::send_all(*socket, line)) {
        return {};
    }
    std::string reply;
    std::array<char, 4096> buffer{};
    while (true) {
        auto got = quorvel::platform::receive_some(*socket, buffer);
        if (!got || *got == 0) {
            break;
        }
        reply.append(buffer.data(), *got);
    }
    return reply;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

// User plus system CPU time of a process, in microseconds.
double cpu_micros(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    constexpr int utime_index = 11; // counted from the state field
    for (int i = 0; i <= utime_index + 1 && fields >> field; ++i) {
        if (i >= utime_index) {
            ticks += std::stod(field);
        }
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint16_t free_port() {
    auto listener = quorvel::platform::listen_on_loopback(0, 1);
    return *quorvel::platform::local_port(*listener);
}

pid_t start_daemon(std::uint16_t port) {
    std::string program = QUORVEL_BACKEND_PATH;
    std::string serve = "serve";
    std::string port_text = std::to_string(port);
    std::vector<char*> argv{program.data(), serve.data(), port_text.data(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    for (int i = 0; i < 3000; ++i) {
        if (exchange(port, "{\"cmd\":\"ping\"}\n").find("\"pong\":true") != std::string::npos) {
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the daemon did not start\n");
    std::exit(1);
}

// A connected tunnel whose core is this very process, checked a moment ago, address known.
void write_common_case(const std::string& mode) {
    auto config = quorvel::default_config();
    config.vless_link = "vless://0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.com:443"
                        "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";
    config.routing_mode = mode;
    (void)quorvel::save_config(config);
    quorvel::BackendRuntimeState state;
    state.connected = true;
    state.pid = quorvel::platform::current_process_id();
    state.sing_box_pid = state.pid;
    state.last_ip = "203.0.113.40";
    state.last_country = "Нидерланды";
    state.last_city = "Амстердам";
    // A check time ahead of the clock keeps the route check from coming due during the run.
    state.last_route_check_unix = quorvel::unix_now() + far_future_seconds;
    state.last_geo_lookup_unix = state.last_route_check_unix;
    (void)quorvel::save_runtime_state(state);
    (void)quorvel::set_system_proxy(mode != quorvel::routing_mode_selected_apps);
}

void measure(const std::string& mode, std::uint16_t port, pid_t daemon, int samples) {
    write_common_case(mode);
    auto data = *quorvel::data_dir();
    for (int i = 0; i < warmup_samples; ++i) {
        exchange(port, status_line);
    }
    auto sample_reply = exchange(port, status_line);

    std::vector<double> wall;
    double cpu_before = cpu_micros(daemon);
    for (int i = 0; i < samples; ++i) {
        auto start = Clock::now();
        auto reply = exchange(port, status_line);
        wall.push_back(Micros(Clock::now() - start).count());
        if (reply.find("\"connected\":true") == std::string::npos) {
            std::fprintf(stderr, "not the common case: %s\n", reply.c_str());
            std::exit(1);
        }
    }
    double cpu_per_call = (cpu_micros(daemon) - cpu_before) / samples;

    std::vector<double> reads;
    for (int i = 0; i < samples; ++i) {
        auto start = Clock::now();
        auto config = quorvel::platform::read_whole_file(data / "state.json");
        auto state = quorvel::platform::read_whole_file(data / "runtime_state.json");
        reads.push_back(Micros(Clock::now() - start).count());
        if (!config || !state) {
            std::exit(1);
        }
    }
    std::vector<double> pings;
    double ping_cpu_before = cpu_micros(daemon);
    for (int i = 0; i < samples; ++i) {
        auto start = Clock::now();
        exchange(port, "{\"cmd\":\"ping\"}\n");
        pings.push_back(Micros(Clock::now() - start).count());
    }
    double ping_cpu = (cpu_micros(daemon) - ping_cpu_before) / samples;
    double status_p50 = percentile(wall, 0.5);
    double reads_p50 = percentile(reads, 0.5);
    std::printf(
        "mode %-13s status p50 %8.1f us  p99 %8.1f us  daemon CPU %8.1f us/call  | two state-file reads "
        "p50 %6.1f us  ratio %.1fx\n",
        mode.c_str(), status_p50, percentile(wall, 0.99), cpu_per_call, reads_p50, status_p50 / reads_p50);
    std::printf("  daemon round trip alone (ping): p50 %8.1f us, daemon CPU %8.1f us/call\n",
                percentile(pings, 0.5), ping_cpu);
    std::printf("  reply: %s", sample_reply.c_str());
}

} // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? std::atoi(argv[1]) : default_samples;
    char folder_template[] = "/tmp/quorvel-status-bench-XXXXXX";
    std::string root = ::mkdtemp(folder_template);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/local").c_str(), 1);
    ::setenv("QUORVEL_SYSTEM_DRIVE", (root + "/drive").c_str(), 1);
    ::unsetenv("QUORVEL_INTERNET_SETTINGS_DIR");
    auto runtime = *quorvel::runtime_dir();
    for (const char* name : {"sing-box.exe", "wintun.dll"}) {
        std::ofstream(runtime / name) << "x";
    }

    auto port = free_port();
    pid_t daemon = start_daemon(port);
    measure("sites", port, daemon, samples);
    measure("selected_apps", port, daemon, samples);
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(root);
    return 0;
}
