/*
 * Drives the running client through one connection and saves a picture of the window at three
 * points, in a fixed order. The coroutine polls the controller between pictures and stops at the
 * first failed picture or missed start or connection. The tunnel is left up at the end; disposing
 * the client afterwards stops it.
 */
#include "app/screenshot_tour.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QImage>
#include <QTextStream>

namespace quorvel {

using namespace std::chrono_literals;

namespace {

constexpr auto startLimit = 60s;
constexpr auto connectLimit = 60s;
constexpr auto trafficLimit = 30s;
constexpr auto checkPause = 50ms;
// Lets the globe clock finish its move (at most 500 ms) and a frame be drawn.
constexpr auto settlePause = 900ms;
// A few seconds of connection, so the elapsed time reads more than zero.
constexpr auto connectedPause = 3s;

} // namespace

ScreenshotTour::ScreenshotTour(ClientApplication& client, QString folder)
    : client_(client), folder_(std::move(folder)) {}

// The condition is taken by value, so it lives in the coroutine's frame across the pauses.
QCoro::Task<bool> ScreenshotTour::waitUntil(std::function<bool()> condition,
                                            std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that turns true during the last pause
    // still counts.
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
    // A null image means the window could not be grabbed; either failure ends in false.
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
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("1-disconnected"))) {
        co_return false;
    }

    controller.requestToggleConnection();
    co_await QCoro::sleepFor(settlePause);
    if (!capture(QStringLiteral("2-connecting"))) {
        co_return false;
    }

    const bool connected =
        co_await waitUntil([&] { return controller.status() == VpnStatus::Connected; }, connectLimit);
    if (!connected) {
        co_return false;
    }
    // The traffic figures arrive with the status poll, every 2 s.
    const bool traffic = co_await waitUntil([&] { return controller.rxBytes() > 0; }, trafficLimit);
    co_await QCoro::sleepFor(connectedPause);
    const bool captured = capture(QStringLiteral("3-connected"));
    // Missing traffic does not cost the last picture: with no bytes after 30 s it is still saved 3
    // s later, but the result is false.
    co_return traffic&& captured;
}

} // namespace quorvel
