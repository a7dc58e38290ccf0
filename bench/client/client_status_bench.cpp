// The client's status poll through `BackendService` against a running daemon, beside the bare
// exchange of the same request over a plain loopback socket in the same run:
//   - p50 and p99 wall time of one `status()` call, completed on the client's event loop;
//   - the client process's CPU time per call (user + system, this process only);
//   - p50 of a bare `status` request and of a bare `ping` (connect, one line, read one line).
// The service pings the daemon before every request, so one `status()` is two exchanges.
// Usage: client_status_bench [calls]

#include "services/backend_service.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int default_calls = 2000;
constexpr int warmup_calls = 100;
constexpr int socket_wait_ms = 5000;
const QByteArray status_line = "{\"cmd\":\"status\"}\n";
const QByteArray ping_line = "{\"cmd\":\"ping\"}\n";

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// User plus system CPU time of this process, in microseconds.
double own_cpu_micros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

quint16 free_port() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// One request over a fresh connection, read up to the reply's line feed as the client does;
// blocking on purpose, as the bare reference.
QByteArray bare_exchange(quint16 port, const QByteArray& line) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(socket_wait_ms)) {
        return {};
    }
    socket.write(line);
    socket.waitForBytesWritten(socket_wait_ms);
    while (!socket.canReadLine() && socket.waitForReadyRead(socket_wait_ms)) {
    }
    return socket.readLine();
}

std::vector<double> time_bare(quint16 port, const QByteArray& line, int calls) {
    std::vector<double> wall;
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        if (bare_exchange(port, line).isEmpty()) {
            std::fprintf(stderr, "the daemon did not answer\n");
            std::exit(1);
        }
        wall.push_back(Micros(Clock::now() - start).count());
    }
    return wall;
}

struct ClientFigures {
    std::vector<double> wall;
    double cpu_per_call = 0;
};

QCoro::Task<ClientFigures> time_client(quorvel::BackendService& service, int calls) {
    for (int i = 0; i < warmup_calls; ++i) {
        const auto warm = co_await service.status();
        if (!warm) {
            std::fprintf(stderr, "status failed: %s\n", qPrintable(warm.error().text()));
            std::exit(1);
        }
    }
    ClientFigures figures;
    const double cpu_before = own_cpu_micros();
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        const auto status = co_await service.status();
        figures.wall.push_back(Micros(Clock::now() - start).count());
        if (!status) {
            std::fprintf(stderr, "status failed: %s\n", qPrintable(status.error().text()));
            std::exit(1);
        }
    }
    figures.cpu_per_call = (own_cpu_micros() - cpu_before) / calls;
    co_return figures;
}

QCoro::Task<> run(int calls) {
    const quint16 port = free_port();
    quorvel::BackendService::Settings settings;
    settings.daemonPort = port;
    settings.besideClientExecutable = QStringLiteral(QUORVEL_BACKEND_PATH);
    quorvel::BackendService service(settings);

    const auto figures = co_await time_client(service, calls);
    const auto bare_status = time_bare(port, status_line, calls);
    const auto bare_ping = time_bare(port, ping_line, calls);

    const double client_p50 = percentile(figures.wall, 0.5);
    const double bare_status_p50 = percentile(bare_status, 0.5);
    const double bare_ping_p50 = percentile(bare_ping, 0.5);
    std::printf("client status(): p50 %8.1f us  p99 %8.1f us  client CPU %6.1f us/call\n", client_p50,
                percentile(figures.wall, 0.99), figures.cpu_per_call);
    std::printf("bare status:     p50 %8.1f us  p99 %8.1f us  -> client/bare %.2fx\n", bare_status_p50,
                percentile(bare_status, 0.99), client_p50 / bare_status_p50);
    std::printf("bare ping:       p50 %8.1f us  p99 %8.1f us  -> client/(bare ping + bare status) %.2fx\n",
                bare_ping_p50, percentile(bare_ping, 0.99), client_p50 / (bare_ping_p50 + bare_status_p50));
    co_await service.dispose();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : default_calls;
    // Every folder the daemon touches lives in a temporary folder.
    QTemporaryDir root;
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "QUORVEL_SYSTEM_DRIVE", "QUORVEL_INTERNET_SETTINGS_DIR"}) {
        const QString folder = root.filePath(QString::fromLatin1(name));
        QDir().mkpath(folder);
        qputenv(name, folder.toLocal8Bit());
    }
    QCoro::waitFor(run(calls));
    return 0;
}
