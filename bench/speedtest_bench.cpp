// Diagnostics against the loopback test world, measured beside the curl program:
//   - SpeedTestDownloadAccuracy: `download_mbps` of the speed test for the 10 MB body, and the
//     rate curl reports for a download of the same URL over its own body time
//     (size_download / (time_total - time_starttransfer)); medians of 21 pairs, and `ratio` is the
//     median of ours / curl within each pair. `libcurl_mbps` and `libcurl_ratio` do the same with
//     a plain libcurl download inside this process, free of a new process's start-up effects.
//   - SpeedTestPeakMemory: peak resident memory of a process that runs one speed test (the
//     counter `peak_mb`), beside a process that only starts up (`baseline_mb`).
//   - RouteTest / SixBareCurlRequests: a route test with the core "running" (this process) and
//     every target answering, against six curl runs to the same endpoints (three direct, three
//     through the SOCKS5 forwarder on 127.0.0.1:10809).
// Runs only on loopback; needs the world server of this build and port 10809 free.

#include "bench_stats.h"
#include "endpoints.h"
#include "json_text.h"
#include "locations.h"
#include "route_test.h"
#include "runtime_state.h"
#include "speed_test.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using quorvel::bench::median;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* speedtest_child_flag = "--run-one-speedtest";
constexpr const char* idle_child_flag = "--start-and-exit";
constexpr double kilobytes_per_megabyte = 1024.0;

fs::path world_server_path() {
    return fs::path(QUORVEL_BACKEND_PATH).parent_path().parent_path().parent_path() / "tools" /
           "world_server" / "world_server";
}

std::string read_text(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    return pid;
}

// The world server with the SOCKS5 forwarder on the local proxy port, and this process's
// environment pointed at it and at a temporary data folder.
class World {
public:
    World() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        folder_ = pattern;
        pid_ = spawn({world_server_path().string(), "--dir", (folder_ / "world").string(), "--socks-port",
                      std::to_string(quorvel::local_proxy_port)});
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(folder_ / "world" / "ports.json")) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                throw std::runtime_error("the world server did not start: " +
                                         read_text(folder_ / "world" / "failed.txt"));
            }
            std::this_thread::sleep_for(10ms);
        }
        direct_port_ = quorvel::Json::parse(read_text(folder_ / "world" / "ports.json"))["direct"].get<int>();
        std::string connect_to;
        for (auto host : quorvel::endpoints::all_hosts) {
            connect_to += std::string(host) + ":443:127.0.0.1:" + std::to_string(direct_port_) + ",";
        }
        ::setenv("QUORVEL_CONNECT_TO", connect_to.c_str(), 1);
        ::setenv("QUORVEL_CA_FILE", ca_file().c_str(), 1);
        fs::create_directories(folder_ / "home");
        ::setenv("HOME", (folder_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_ / "home").c_str(), 1);
        ::setenv("QUORVEL_SYSTEM_DRIVE", (folder_ / "home").c_str(), 1);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path ca_file() const { return folder_ / "world" / "ca.pem"; }
    int direct_port() const { return direct_port_; }

private:
    fs::path folder_;
    pid_t pid_ = -1;
    int direct_port_ = 0;
};

World& world() {
    static World instance;
    return instance;
}

std::string run_and_capture(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run curl");
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    return output;
}

std::string curl_command(const quorvel::endpoints::Endpoint& endpoint, bool via_proxy,
                         const std::string& extra) {
    std::string command = "curl -s -o /dev/null --cacert '" + world().ca_file().string() + "' ";
    if (via_proxy) {
        command += "-x socks5h://127.0.0.1:" + std::to_string(quorvel::local_proxy_port) + " ";
    } else {
        command += "--connect-to " + std::string(endpoint.host) +
                   ":443:127.0.0.1:" + std::to_string(world().direct_port()) + " ";
    }
    return command + extra + " '" + endpoint.url() + "'";
}

// Megabits per second over the body time of one curl download of the speed-test file.
double curl_download_mbps() {
    quorvel::endpoints::Endpoint download{quorvel::endpoints::speed_download.host, "/10mb.test?cache=1"};
    std::istringstream figures(run_and_capture(curl_command(
        download, false,
        "-H 'accept-encoding: identity' -w '%{size_download} %{time_starttransfer} %{time_total}'")));
    double bytes = 0;
    double head_at = 0;
    double total = 0;
    figures >> bytes >> head_at >> total;
    return bytes * 8 / 1e6 / std::max(total - head_at, 0.001);
}

size_t discard(char* /*data*/, size_t size, size_t count, void* /*unused*/) {
    return size * count;
}

// The same download with a plain libcurl handle in this process, timed by libcurl itself over
// the body (total time less the time to the first response byte).
double libcurl_download_mbps() {
    CURL* easy = curl_easy_init();
    std::string url =
        "https://" + std::string(quorvel::endpoints::speed_download.host) + "/10mb.test?cache=2";
    std::string connect = std::string(quorvel::endpoints::speed_download.host) +
                          ":443:127.0.0.1:" + std::to_string(world().direct_port());
    curl_slist* connect_to = curl_slist_append(nullptr, connect.c_str());
    curl_slist* headers = curl_slist_append(nullptr, "accept-encoding: identity");
    std::string ca = world().ca_file().string();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(easy);
    curl_off_t bytes = 0;
    double head_at = 0;
    double total = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME, &head_at);
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &total);
    curl_slist_free_all(connect_to);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return static_cast<double>(bytes) * 8 / 1e6 / std::max(total - head_at, 0.001);
}

void SpeedTestDownloadAccuracy(benchmark::State& state) {
    world();
    // Each speed test is paired with a curl download right after it; the medians keep a run
    // disturbed by other work on the machine from swaying the figures.
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    std::vector<double> libcurl;
    std::vector<double> libcurl_ratios;
    for (auto _ : state) {
        auto reply = quorvel::speedtest_command({"direct"});
        if (!reply) {
            state.SkipWithError(reply.error().message.c_str());
            return;
        }
        ours.push_back((*reply)["result"]["download_mbps"].get<double>());
        theirs.push_back(curl_download_mbps());
        ratios.push_back(ours.back() / theirs.back());
        libcurl.push_back(libcurl_download_mbps());
        libcurl_ratios.push_back(ours.back() / libcurl.back());
    }
    state.counters["ours_mbps"] = median(ours);
    state.counters["curl_mbps"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["libcurl_mbps"] = median(libcurl);
    state.counters["libcurl_ratio"] = median(libcurl_ratios);
}
BENCHMARK(SpeedTestDownloadAccuracy)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident memory of this process so far, in megabytes. Read from the memory map's own
// high-water mark: a spawned child's rusage would also count its parent's size before exec.
double own_peak_megabytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stod(line.substr(line.find_first_of("0123456789"))) / kilobytes_per_megabyte;
        }
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// Peak resident memory, in megabytes, of this program run with one flag.
double child_peak_megabytes(const char* flag) {
    char path[4096];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot find this program");
    }
    path[length] = '\0';
    auto output = run_and_capture(std::string("'") + path + "' " + flag);
    if (output.empty()) {
        throw std::runtime_error(std::string("the child run with ") + flag + " failed");
    }
    return std::stod(output);
}

void SpeedTestPeakMemory(benchmark::State& state) {
    world();
    double peak = 0;
    double baseline = 0;
    for (auto _ : state) {
        peak = std::max(peak, child_peak_megabytes(speedtest_child_flag));
        baseline = std::max(baseline, child_peak_megabytes(idle_child_flag));
    }
    state.counters["peak_mb"] = peak;
    state.counters["baseline_mb"] = baseline;
    state.counters["body_mb"] = static_cast<double>(quorvel::endpoints::speed_download_bytes) / 1e6;
}
BENCHMARK(SpeedTestPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void record_running_core() {
    quorvel::BackendRuntimeState running;
    running.connected = true;
    running.sing_box_pid = static_cast<std::uint32_t>(::getpid());
    if (!quorvel::save_runtime_state(running)) {
        throw std::runtime_error("cannot store the runtime state");
    }
}

void RouteTest(benchmark::State& state) {
    world();
    record_running_core();
    for (auto _ : state) {
        auto reply = quorvel::route_test_command({});
        if (!reply) {
            state.SkipWithError(reply.error().message.c_str());
            return;
        }
        for (const auto& entry : (*reply)["results"]) {
            if (!entry["direct_ok"].get<bool>() || !entry["vpn_ok"].get<bool>()) {
                state.SkipWithError("a target did not answer");
                return;
            }
        }
    }
}
BENCHMARK(RouteTest)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void SixBareCurlRequests(benchmark::State& state) {
    world();
    const std::vector<quorvel::endpoints::Endpoint> targets = {quorvel::endpoints::route_target_youtube,
                                                               quorvel::endpoints::route_target_telegram,
                                                               quorvel::endpoints::route_target_chatgpt};
    for (auto _ : state) {
        for (const auto& target : targets) {
            run_and_capture(curl_command(target, false, "-H 'cache-control: no-cache'"));
            run_and_capture(curl_command(target, true, "-H 'cache-control: no-cache'"));
        }
    }
}
BENCHMARK(SixBareCurlRequests)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The children of SpeedTestPeakMemory: the environment already points at the world.
    if (argc == 2 && std::string(argv[1]) == speedtest_child_flag) {
        if (!quorvel::speedtest_command({"direct"})) {
            return 1;
        }
        std::cout << own_peak_megabytes() << '\n';
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == idle_child_flag) {
        std::cout << own_peak_megabytes() << '\n';
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
