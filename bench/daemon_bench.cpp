// The daemon under load, side by side with a bare loopback connection in the same run:
//   - `ping` round trip over a fresh connection, p50 and p99, against connect/accept/close;
//   - requests per second with 1, 8 and 64 concurrent clients, and failed requests;
//   - resident memory and CPU time of the idle daemon.
// Usage: daemon_bench [seconds per throughput run]

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int latency_samples = 5000;
constexpr int warmup_samples = 500;
constexpr auto ping_line = "{\"cmd\":\"ping\"}\n";
constexpr std::string_view pong_member = "\"pong\":true";
constexpr auto idle_window = std::chrono::seconds(3);

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[256];
    ssize_t received;
    while ((received = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        text.append(buffer, static_cast<std::size_t>(received));
    }
    return text;
}

bool ping_once(std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) {
        return false;
    }
    ::send(fd, ping_line, std::strlen(ping_line), MSG_NOSIGNAL);
    bool ok = read_to_end(fd).find(pong_member) != std::string::npos;
    ::close(fd);
    return ok;
}

bool bare_once(std::uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) {
        return false;
    }
    read_to_end(fd);
    ::close(fd);
    return true;
}

// A loopback server that accepts and closes at once: the floor under any request.
class BareServer {
public:
    BareServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 128);
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int connection = ::accept(fd_, nullptr, nullptr);
                if (connection < 0) {
                    return;
                }
                ::close(connection);
            }
        });
    }
    ~BareServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

pid_t start_daemon(std::uint16_t port) {
    std::string program = QUORVEL_BACKEND_PATH;
    std::string serve = "serve";
    std::string port_text = std::to_string(port);
    char* argv[] = {program.data(), serve.data(), port_text.data(), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    for (int attempt = 0; attempt < 500 && !ping_once(port); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

struct Percentiles {
    double p50;
    double p99;
};

template <class Request> Percentiles measure_latency(Request request) {
    for (int i = 0; i < warmup_samples; ++i) {
        request();
    }
    std::vector<double> samples;
    samples.reserve(latency_samples);
    for (int i = 0; i < latency_samples; ++i) {
        auto start = Clock::now();
        request();
        samples.push_back(Micros(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

struct Throughput {
    double per_second;
    long failed;
};

Throughput measure_throughput(std::uint16_t port, int clients, std::chrono::seconds duration) {
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    auto deadline = Clock::now() + duration;
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            while (Clock::now() < deadline) {
                (ping_once(port) ? done : failed)++;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(done) / seconds, failed};
}

long status_field_kb(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string value;
    long ticks = 0;
    for (int index = 3; fields >> value; ++index) {
        if (index == 14 || index == 15) { // utime, stime
            ticks += std::stol(value);
        }
    }
    return ticks;
}

} // namespace

int main(int argc, char** argv) {
    auto run_seconds = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 3);
    ::signal(SIGPIPE, SIG_IGN);
    auto port = free_port();
    pid_t daemon = start_daemon(port);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long idle_rss_kb = status_field_kb(daemon, "VmRSS");
    long ticks_before = cpu_ticks(daemon);
    std::this_thread::sleep_for(idle_window);
    long idle_ticks = cpu_ticks(daemon) - ticks_before;
    std::printf("idle daemon: resident %.1f MB, CPU ticks in %lld s idle: %ld\n",
                static_cast<double>(idle_rss_kb) / 1024.0, static_cast<long long>(idle_window.count()),
                idle_ticks);

    BareServer bare;
    auto bare_latency = measure_latency([&] { bare_once(bare.port()); });
    auto ping_latency = measure_latency([&] { ping_once(port); });
    std::printf("bare connect/accept/close: p50 %.1f us, p99 %.1f us\n", bare_latency.p50, bare_latency.p99);
    std::printf("daemon ping round trip:    p50 %.1f us, p99 %.1f us  (p50 ratio %.2fx)\n", ping_latency.p50,
                ping_latency.p99, ping_latency.p50 / bare_latency.p50);

    for (int clients : {1, 8, 64}) {
        auto result = measure_throughput(port, clients, run_seconds);
        std::printf("%2d clients: %8.0f requests/s, %ld failed\n", clients, result.per_second, result.failed);
    }
    std::printf("daemon peak resident memory: %.1f MB\n",
                static_cast<double>(status_field_kb(daemon, "VmHWM")) / 1024.0);

    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return 0;
}
