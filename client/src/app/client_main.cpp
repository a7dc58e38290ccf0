#include "app/client_main.h"

#include "app/client_application.h"
#include "app/screenshot_tour.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoro/QCoroTask>
#include <QSocketNotifier>
#include <QTextStream>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvel {

namespace {

const QString applicationTitle = QStringLiteral("Quorvel VPN");
constexpr int exitOk = 0;
constexpr int exitFailed = 1;

// A stop signal becomes an ordinary quit of the event loop, so the disposal runs.
int stopSignalPipe[2] = {-1, -1};

void onStopSignal(int /*signal*/) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopSignalPipe[1], &byte, 1);
}

void quitOnStopSignals(QCoreApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopSignalPipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(stopSignalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

QCoro::Task<> runTour(ClientApplication& client, QString folder, int& exitCode) {
    ScreenshotTour tour(client, std::move(folder));
    const bool complete = co_await tour.run();
    exitCode = complete ? exitOk : exitFailed;
    QCoreApplication::quit();
}

} // namespace

int runClient(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(applicationTitle);
    QApplication::setApplicationDisplayName(applicationTitle);
    // A hidden window must not end the program; only the exit sequence does.
    QApplication::setQuitOnLastWindowClosed(false);
    applyClientTheme();

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshots(QStringLiteral("screenshots"),
                                         QStringLiteral("Walk through the states and save pictures."),
                                         QStringLiteral("folder"));
    parser.addOption(screenshots);
    parser.process(app);

    ClientApplication client(ClientApplication::Settings{});
    if (!client.load()) {
        QTextStream(stderr) << "cannot load the window" << Qt::endl;
        return exitFailed;
    }
    QObject::connect(&client, &ClientApplication::exitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    quitOnStopSignals(app);

    int exitCode = exitOk;
    if (parser.isSet(screenshots)) {
        [[maybe_unused]] QCoro::Task<> tour = runTour(client, parser.value(screenshots), exitCode);
        QApplication::exec();
    } else {
        QApplication::exec();
    }
    QCoro::waitFor(client.dispose());
    return exitCode;
}

} // namespace quorvel
