#include "tour/screenshot_tour.h"

#include "command_budgets.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QImage>
#include <QTextStream>
#include <algorithm>

namespace quorvel {

using namespace std::chrono_literals;

namespace {

constexpr auto startLimit = 60s;
constexpr auto connectLimit = 60s;
// The client's wait for the backend's lookup of the direct address.
constexpr auto directAddressLimit = command_budgets::client_limit(command_budgets::direct_address);
constexpr auto trafficLimit = 30s;
constexpr auto checkPause = 50ms;
// Lets the globe clock finish its move (at most 500 ms) and a frame be drawn.
constexpr auto settlePause = 900ms;
// A few seconds of connection, so the elapsed time reads more than zero.
constexpr auto connectedPause = 3s;
// The route test waits for its slowest probe; a speed test moves its bytes both ways.
constexpr auto testLimit = 90s;
const QString pickerSearch = QStringLiteral("te");
// Two polls of the connections view.
constexpr auto connectionsPause = 4s;

QQuickItem* findIn(QQuickItem* under, const QString& name) {
    for (QQuickItem* child : under->childItems()) {
        if (child->objectName() == name) {
            return child;
        }
        if (QQuickItem* found = findIn(child, name)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace

ScreenshotTour::ScreenshotTour(ClientApplication& client, QString folder)
    : client_(client), folder_(std::move(folder)) {}

QCoro::Task<bool> ScreenshotTour::waitUntil(std::function<bool()> condition,
                                            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        co_await QCoro::sleepFor(checkPause);
    }
    co_return true;
}

bool ScreenshotTour::capture(const QString& name) {
    const QString path = QDir(folder_).absoluteFilePath(name + QStringLiteral(".png"));
    const QImage image = client_.window()->grabWindow();
    if (image.isNull() || !image.save(path)) {
        QTextStream(stderr) << "screenshot failed: " << path << Qt::endl;
        return false;
    }
    QTextStream(stdout) << path << Qt::endl;
    return true;
}

QCoro::Task<bool> ScreenshotTour::run() {
    QDir().mkpath(folder_);
    VpnController& controller = client_.controller();
    using VpnStatus = VpnController::VpnStatus;

    const bool started = co_await waitUntil([&] { return !controller.initializing(); }, startLimit);
    if (!started) {
        co_return false;
    }
    // The address before connecting comes a moment after the start-up; without one the picture
    // shows "Недоступно", as the screen does.
    co_await waitUntil([&] { return controller.ip() != unavailableIp; }, directAddressLimit);
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("1-disconnected"))) {
        co_return false;
    }

    controller.requestToggleConnection();
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("2-connecting"))) {
        co_return false;
    }

    // Without a confirmed connection, or without traffic figures while connected, the walk still
    // takes the later pictures, and fails at its end.
    const bool connected =
        co_await waitUntil([&] { return controller.status() == VpnStatus::Connected; }, connectLimit);
    bool traffic = false;
    if (connected) {
        // The traffic figures arrive with the status poll, every 2 s.
        traffic = co_await waitUntil([&] { return controller.rxBytes() > 0; }, trafficLimit);
        if (!traffic) {
            QTextStream(stderr) << "no traffic figures arrived while connected" << Qt::endl;
        }
        co_await QCoro::sleepFor(connectedPause);
        if (!capture(QStringLiteral("3-connected"))) {
            co_return false;
        }
    } else {
        QTextStream(stderr) << "the connection was not confirmed in time: no connected picture" << Qt::endl;
    }
    const bool screens = co_await captureScreens();
    const bool complete = connected && traffic && screens;
    co_return complete;
}

QQuickItem* ScreenshotTour::findItem(const QString& name) const {
    return findIn(client_.window()->contentItem(), name);
}

QCoro::Task<bool> ScreenshotTour::captureScreens() {
    VpnController& controller = client_.controller();
    QQuickWindow* window = client_.window();

    controller.requestRouteDiagnostics();
    const bool routed = co_await waitUntil([&] { return !controller.runningRouteTest(); }, testLimit);
    controller.requestSpeedCheck(VpnController::SpeedTestMode::Direct);
    const bool direct = co_await waitUntil([&] { return !controller.runningDirectSpeedTest(); }, testLimit);
    controller.requestSpeedCheck(VpnController::SpeedTestMode::Vpn);
    const bool vpn = co_await waitUntil([&] { return !controller.runningVpnSpeedTest(); }, testLimit);
    if (!routed || !direct || !vpn) {
        co_return false;
    }

    QMetaObject::invokeMethod(window, "openDrawer");
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("4-drawer"))) {
        co_return false;
    }
    if (QQuickItem* scroll = findItem(QStringLiteral("drawerScroll"))) {
        const double bottom = scroll->property("contentHeight").toDouble() - scroll->height();
        scroll->setProperty("contentY", std::max(0.0, bottom));
    }
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("5-drawer-tests"))) {
        co_return false;
    }

    // "Настройки" closes the drawer first.
    if (QQuickItem* settings = findItem(QStringLiteral("settingsButton"))) {
        QMetaObject::invokeMethod(settings, "clicked");
    }
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("6-settings"))) {
        co_return false;
    }
    if (QObject* sheet = window->findChild<QObject*>(QStringLiteral("settingsSheet"))) {
        QMetaObject::invokeMethod(sheet, "close");
    }
    co_await QCoro::sleepFor(settlePause);

    QMetaObject::invokeMethod(window, "_openAppLists");
    co_await QCoro::sleepFor(settlePause);
    QQuickItem* search = findItem(QStringLiteral("pickerSearch"));
    const bool listed = co_await waitUntil(
        [&] {
            QQuickItem* spinner = findItem(QStringLiteral("pickerSpinner"));
            return spinner != nullptr && !spinner->isVisible();
        },
        testLimit);
    if (search == nullptr || !listed) {
        co_return false;
    }
    search->setProperty("text", pickerSearch);
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("7-apps"))) {
        co_return false;
    }
    if (QQuickItem* picker = findItem(QStringLiteral("appSelectionScreen"))) {
        QMetaObject::invokeMethod(picker, "dismissed");
    }
    co_await QCoro::sleepFor(settlePause);
    const bool connections = co_await captureConnections();
    co_return connections;
}

QCoro::Task<bool> ScreenshotTour::captureConnections() {
    QMetaObject::invokeMethod(client_.window(), "_openConnections");
    const bool answered = co_await waitUntil(
        [&] {
            QQuickItem* spinner = findItem(QStringLiteral("connectionsSpinner"));
            return spinner != nullptr && !spinner->isVisible();
        },
        testLimit);
    if (!answered) {
        co_return false;
    }
    // A poll or two more, so the rows show bytes moved since they opened.
    co_await QCoro::sleepFor(connectionsPause);
    co_return capture(QStringLiteral("8-connections"));
}

} // namespace quorvel
