// The connections view's cost in the client's own window: the client as the program builds it
// (its window, QML module, software scene graph and tickers), connected, over a scripted backend
// that serves a list of connections; the view is opened as the drawer opens it and left alone.
// Prints the process's CPU time (user + system) as a share of one core over the sampling time:
//   - the home screen alone, connected (the reference: the view is not made);
//   - the view shown and idle: every poll brings the same report;
//   - the view shown and busy: at every poll a few connections move bytes, one opens and the
//     oldest closes;
//   - the view opened and its window hidden to the tray: nothing is asked.
// with the number of "connections" polls seen in each. Goal: at most 1 % with the view shown
// and idle. The backend's socket exchange is not in these figures (client_status_bench has its
// cost per request); the poll makes one such exchange every 2 s.
// Usage: client_connections_view_bench [seconds per figure] [connections]
// Needs a display, as the client does: under Xvfb, or with QT_QPA_PLATFORM=offscreen.

#include "app/client_application.h"
#include "controllers/connections_view_model.h"
#include "fake_backend.h"
#include "run_task.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

namespace {

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

constexpr int defaultSeconds = 20;
constexpr int defaultConnections = 60;
// Time for the start-up sequence, a page's slide and the first frames before a figure is taken.
constexpr auto settleTime = 3s;
// How many connections move bytes at each busy poll, and how many bytes.
constexpr int busyMovers = 5;
constexpr qint64 busyBytes = 4096;
constexpr qint64 secondMs = 1000;

const QStringList programs = {"Telegram.exe", "chrome.exe", "Discord.exe", "steam.exe", "svchost.exe"};

ConnectionEntry connectionNumber(int n, qint64 startedMs) {
    ConnectionEntry entry;
    entry.host = QStringLiteral("host%1.example.com").arg(n);
    entry.port = 443;
    entry.program = programs.at(n % programs.size());
    entry.route = n % 3 == 0 ? ConnectionRoute::direct : ConnectionRoute::proxy;
    entry.upload = 1000L * n;
    entry.download = 50000L * n;
    entry.startedMs = startedMs;
    entry.network = n % 4 == 0 ? QStringLiteral("udp") : QStringLiteral("tcp");
    return entry;
}

// The connections of a report, newest first.
struct Script {
    QList<ConnectionEntry> connections;
    int next = 0;
    qint64 startMs = 0;

    explicit Script(int count) : startMs(QDateTime::currentMSecsSinceEpoch()) {
        for (next = 0; next < count; ++next) {
            connections.prepend(connectionNumber(next, startMs + next * secondMs));
        }
    }

    ConnectionList report() const {
        ConnectionList list;
        list.connections = connections;
        for (const ConnectionEntry& entry : connections) {
            list.downloadTotal += entry.download;
            list.uploadTotal += entry.upload;
        }
        return list;
    }

    void moveOn() {
        for (int i = 0; i < busyMovers && i < connections.size(); ++i) {
            connections[i].download += busyBytes;
        }
        connections.removeLast();
        connections.prepend(connectionNumber(next, startMs + next * secondMs));
        ++next;
    }
};

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void runFor(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

int connectionCalls(const FakeBackend& backend) {
    return static_cast<int>(backend.calls.count(QStringLiteral("connections")));
}

void measure(const char* what, const FakeBackend& backend, int seconds) {
    const int pollsBefore = connectionCalls(backend);
    const double before = cpuSeconds();
    runFor(std::chrono::seconds(seconds));
    const double used = cpuSeconds() - before;
    std::printf("%-40s %6.2f %% of a core over %d s (%d polls)\n", what, 100.0 * used / seconds, seconds,
                connectionCalls(backend) - pollsBefore);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : defaultSeconds;
    const int count = argc > 2 ? std::atoi(argv[2]) : defaultConnections;
    if (seconds <= 0 || count <= 0) {
        std::fprintf(stderr, "usage: client_connections_view_bench [seconds] [connections]\n");
        return 2;
    }

    auto backend = std::make_shared<FakeBackend>();
    backend->steadyStatus = readyStatus(true);
    Script script(count);
    backend->connectionsReply = script.report();

    // The program's scene graph and theme.
    applyClientTheme();
    ClientApplication::Settings settings;
    settings.backend = backend;
    settings.shell.trayAvailable = [] { return false; };
    settings.elevated = true;
    ClientApplication client(std::move(settings));
    if (!client.load()) {
        std::fprintf(stderr, "the main window did not load\n");
        return 1;
    }
    runFor(settleTime);
    if (client.controller().status() != VpnController::VpnStatus::Connected) {
        std::fprintf(stderr, "the client did not reach the connected state\n");
        return 1;
    }
    std::printf("%d connections in the list\n", count);
    measure("home screen, connected", *backend, seconds);

    QMetaObject::invokeMethod(client.window(), "_openConnections");
    runFor(settleTime);
    if (connectionCalls(*backend) == 0) {
        std::fprintf(stderr, "the connections view did not ask for connections\n");
        return 1;
    }
    measure("connections view shown, idle", *backend, seconds);

    QTimer mover;
    mover.setInterval(ConnectionsViewModel::pollInterval);
    QObject::connect(&mover, &QTimer::timeout, [&] {
        script.moveOn();
        backend->connectionsReply = script.report();
    });
    mover.start();
    measure("connections view shown, busy", *backend, seconds);
    mover.stop();

    client.window()->hide();
    runFor(settleTime);
    measure("connections view, window hidden", *backend, seconds);

    runTask(client.dispose());
    return 0;
}
