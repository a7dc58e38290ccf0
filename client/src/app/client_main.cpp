#include "app/client_main.h"

#include "app/client_application.h"
#include "elevation/elevated_task.h"
#include "elevation/elevation.h"
#include "instance/single_instance.h"
#include "instance/stop_signals.h"
#include "links/link_argument.h"
#include "links/link_handler_registry.h"
#include "services/backend_service.h"
#include "tour/screenshot_tour.h"

#include <QCommandLineParser>
#include <QCoro/QCoroTask>
#include <QGuiApplication>
#include <QTextStream>
#include <utility>

namespace quorvel {

namespace {

const QString applicationTitle = QStringLiteral("Quorvel VPN");
constexpr int exitOk = 0;
constexpr int exitFailed = 1;

QCoro::Task<> runTour(ClientApplication& client, QString folder, int& exitCode) {
    ScreenshotTour tour(client, std::move(folder));
    const bool complete = co_await tour.run();
    exitCode = complete ? exitOk : exitFailed;
    QCoreApplication::quit();
}

} // namespace

int runClient(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName(applicationTitle);
    QGuiApplication::setApplicationDisplayName(applicationTitle);
    // A hidden window must not end the program; only the exit sequence does.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption screenshots(QStringLiteral("screenshots"),
                                         QStringLiteral("Walk through the states and save pictures."),
                                         QStringLiteral("folder"));
    parser.addOption(screenshots);
    const QCommandLineOption autostart(
        autostartOption, QStringLiteral("Start hidden in the tray, as the start with Windows does."));
    parser.addOption(autostart);
    parser.addPositionalArgument(
        QStringLiteral("link"),
        QStringLiteral("A vless:// link to open in the settings, as the system passes it."));
    parser.process(app);
    const std::optional<QString> link = offeredLinkFrom(parser.positionalArguments());

    // Before the window and the controller: a later start must not touch the tunnel of the one
    // that runs. The picture walk is a tool of its own and runs beside a user's client.
    SingleInstance instance(defaultInstanceServerName());
    const bool touring = parser.isSet(screenshots);
    if (!touring && instance.claim(link.value_or(QString())) == SingleInstance::Role::HandedOver) {
        // A link the running client did not confirm may not have arrived: the caller is told.
        return !link || instance.handOverConfirmed() ? exitOk : exitFailed;
    }

    ClientApplication::Settings settings;
    settings.startHidden = parser.isSet(autostart);
    if (!touring) {
        settings.linkRegistry = systemLinkHandlerRegistry();
    }
    if (elevatedStartSupported() && !touring) {
        settings.restartElevated = [&instance] {
            // The new client must find no other listening, or it would hand over to this one.
            instance.stopListening();
            ElevatedStart start = startElevated(QCoreApplication::applicationFilePath());
            if (start.outcome != ElevatedStart::Outcome::Started) {
                instance.listen();
            }
            return start;
        };
    }
    if (elevatedTaskSupported() && !touring) {
        settings.elevatedStart.registered = elevatedTaskRegistered;
        settings.elevatedStart.runBackendElevated = [](const QStringList& arguments) {
            return runElevatedAndWait(
                QCoreApplication::applicationDirPath() + QLatin1Char('/') + backendExecutableName, arguments);
        };
        settings.startElevatedTask = runElevatedTask;
    }
    ClientApplication client(std::move(settings));
    // After the client, whose engine reads the window's types meanwhile on its own thread; the
    // theme's font lookups run beside that.
    applyClientTheme();
    if (!client.load()) {
        QTextStream(stderr) << "cannot load the window" << Qt::endl;
        return exitFailed;
    }
    QObject::connect(&client, &ClientApplication::exitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // The same way back as the tray's "Открыть Quorvel VPN".
    QObject::connect(&instance, &SingleInstance::showRequested, client.shell(), &DesktopShell::_showWindow);
    QObject::connect(&instance, &SingleInstance::linkReceived, &client, &ClientApplication::openLink);
    if (link && !touring) {
        client.openLink(*link);
    }
    quitOnStopSignals(app);

    int exitCode = exitOk;
    if (touring) {
        [[maybe_unused]] QCoro::Task<> tour = runTour(client, parser.value(screenshots), exitCode);
        QGuiApplication::exec();
    } else {
        QGuiApplication::exec();
    }
    // Still listening while the tunnel is stopped, so a start meanwhile does not start a second
    // backend; but a window on its way out is not brought back.
    QObject::disconnect(&instance, nullptr, client.shell(), nullptr);
    QObject::disconnect(&instance, nullptr, &client, nullptr);
    QCoro::waitFor(client.dispose());
    return exitCode;
}

} // namespace quorvel
