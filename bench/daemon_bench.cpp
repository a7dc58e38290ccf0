// The daemon under load, side by side with a bare loopback connection in the same run:
//   - `ping` round trip over a fresh connection, p50 and p99, against connect/accept/close;
//   - requests per second with 1, 8 and 64 concurrent clients, and failed requests;
//   - resident memory and CPU time of the idle daemon;
//   - what a caller can make it hold: its resident memory while one connection, then 64 at once,
//     send a request line without end, and the `ping` round trip while a neighbour keeps 200
//     connections open that send nothing (each one the daemon closes is opened again at once).
// Usage: daemon_bench [seconds per throughput run]. QUORVEL_BENCH_BACKEND names another build of
// the backend to measure instead, to compare two builds.

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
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

// The endless line: what one connection sends at most (the size the daemon was seen to take in
// whole before it had a limit), and each of 64 at once.
constexpr std::size_t endless_line_bytes = 600UL * 1024 * 1024;
constexpr int endless_line_connections = 64;
constexpr std::size_t endless_line_bytes_each = 32UL * 1024 * 1024;
constexpr std::size_t endless_chunk_bytes = 64 * 1024;
// The idle neighbour, and the pings measured beside it with the limits of the client's ping.
constexpr int idle_connections = 200;
constexpr int pings_beside_idle = 50;
// A daemon that leaves pings unanswered is not asked more than this many times.
constexpr int most_unanswered = 3;
constexpr auto idle_neighbour_start = std::chrono::seconds(1);
constexpr auto ping_limit = std::chrono::seconds(5);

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

// A connection made within `limit`; -1 when it was not.
int connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The time of one ping round trip, connection included; nothing when no pong came within `limit`.
std::optional<double> timed_ping(std::uint16_t port, std::chrono::milliseconds limit) {
    auto start = Clock::now();
    int fd = connect_within(port, limit);
    if (fd < 0) {
        return std::nullopt;
    }
    ::send(fd, ping_line, std::strlen(ping_line), MSG_NOSIGNAL);
    std::string reply;
    char buffer[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1) {
            break;
        }
        ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        if (received <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(received));
    }
    ::close(fd);
    if (reply.find(pong_member) == std::string::npos) {
        return std::nullopt;
    }
    return Micros(Clock::now() - start).count();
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
    const char* other_build = std::getenv("QUORVEL_BENCH_BACKEND");
    std::string program = other_build != nullptr && *other_build != '\0' ? other_build : QUORVEL_BACKEND_PATH;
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

double megabytes(long kilobytes) {
    return static_cast<double>(kilobytes) / 1024.0;
}

// Sends a request line that never ends on `connections` connections at once, each up to `each`
// bytes; the bytes the daemon took before it closed them (or before each sender gave up).
std::size_t send_endless_lines(std::uint16_t port, int connections, std::size_t each) {
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < connections; ++i) {
        senders.emplace_back([&] {
            int fd = connect_to(port);
            if (fd < 0) {
                return;
            }
            const std::string start = "{\"cmd\":\"ping\",\"args\":[\"";
            const std::string chunk(endless_chunk_bytes, 'x');
            std::size_t sent = static_cast<std::size_t>(
                std::max<ssize_t>(0, ::send(fd, start.data(), start.size(), MSG_NOSIGNAL)));
            while (sent < each) {
                ssize_t count = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (count <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(count);
            }
            taken += sent;
            ::close(fd);
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    return taken.load();
}

void measure_endless_lines(std::uint16_t port, pid_t daemon) {
    auto start = Clock::now();
    auto taken = send_endless_lines(port, 1, endless_line_bytes);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("endless line, 1 connection: %.1f MB taken in %.2f s (of %.0f MB offered); resident %.1f MB, "
                "peak %.1f MB; ping after: %s\n",
                static_cast<double>(taken) / 1e6, seconds, static_cast<double>(endless_line_bytes) / 1e6,
                megabytes(status_field_kb(daemon, "VmRSS")), megabytes(status_field_kb(daemon, "VmHWM")),
                timed_ping(port, ping_limit) ? "answered" : "not answered");
    taken = send_endless_lines(port, endless_line_connections, endless_line_bytes_each);
    std::printf("endless lines, %d connections: %.1f MB taken (of %.0f MB offered); resident %.1f MB, "
                "peak %.1f MB; ping after: %s\n",
                endless_line_connections, static_cast<double>(taken) / 1e6,
                static_cast<double>(endless_line_bytes_each) * endless_line_connections / 1e6,
                megabytes(status_field_kb(daemon, "VmRSS")), megabytes(status_field_kb(daemon, "VmHWM")),
                timed_ping(port, ping_limit) ? "answered" : "not answered");
}

// Keeps `count` connections to the daemon open that send nothing, opening a new one for each
// that the daemon closes, until stopped; counts the connections it opened.
class IdleNeighbour {
public:
    IdleNeighbour(std::uint16_t port, int count)
        : thread_([this, port, count](std::stop_token stop) { keep_open(port, count, stop); }) {}
    long opened() const { return opened_.load(); }

private:
    void keep_open(std::uint16_t port, int count, const std::stop_token& stop) {
        constexpr auto connect_limit = std::chrono::milliseconds(100);
        constexpr int poll_ms = 10;
        std::vector<pollfd> fds;
        while (!stop.stop_requested()) {
            while (static_cast<int>(fds.size()) < count && !stop.stop_requested()) {
                int fd = connect_within(port, connect_limit);
                if (fd >= 0) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                    ++opened_;
                }
            }
            if (::poll(fds.data(), fds.size(), poll_ms) <= 0) {
                continue;
            }
            std::erase_if(fds, [](const pollfd& entry) {
                if (entry.revents == 0) {
                    return false;
                }
                ::close(entry.fd);
                return true;
            });
        }
        for (auto& entry : fds) {
            ::close(entry.fd);
        }
    }

    std::atomic<long> opened_{0};
    std::jthread thread_;
};

void measure_ping_beside_idle(std::uint16_t port) {
    IdleNeighbour neighbour(port, idle_connections);
    std::this_thread::sleep_for(idle_neighbour_start);
    std::vector<double> samples;
    int unanswered = 0;
    for (int i = 0; i < pings_beside_idle && unanswered < most_unanswered; ++i) {
        if (auto sample = timed_ping(port, ping_limit)) {
            samples.push_back(*sample);
        } else {
            ++unanswered;
        }
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&samples](std::size_t percent) {
        return samples.empty() ? 0.0 : samples[samples.size() * percent / 100] / 1000.0;
    };
    std::printf(
        "ping beside %d idle connections: p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d of %d unanswered within "
        "%lld s; %ld idle connections opened\n",
        idle_connections, at(50), at(99), samples.empty() ? 0.0 : samples.back() / 1000.0, unanswered,
        static_cast<int>(samples.size()) + unanswered, static_cast<long long>(ping_limit.count()),
        neighbour.opened());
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
    measure_ping_beside_idle(port);
    measure_endless_lines(port, daemon);

    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
    return 0;
}
