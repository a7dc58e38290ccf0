#pragma once

// The whole client window over a scripted backend, for the shell and screen tests: the same
// `ClientApplication` the program builds, with stopped tickers, a tray that the test says is
// there or not, and Ctrl keys the test holds or not. Items are found by their objectName.

#include "app/client_application.h"
#include "fake_backend.h"
#include "run_task.h"

#include <QQuickItem>
#include <QtTest>
#include <functional>
#include <memory>
#include <vector>

namespace quorvel::testing {

struct AppRig {
    struct Options {
        bool trayAvailable = true;
        // Backend operations held at the gate from the start, e.g. "get-config".
        QSet<QString> held = {};
        std::chrono::milliseconds sessionEndLimit = defaultSessionEndLimit;
        // Started as the start with Windows starts it (--autostart).
        bool startHidden = false;
        // Whether the client counts as having administrator rights, and its restart with them.
        bool elevated = true;
        ElevatedRestart::Launcher restartElevated = {};
        // Where links are registered, and the program the registration names.
        std::shared_ptr<LinkHandlerRegistry> linkRegistry = {};
        QString linkProgram = {};
    };

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    Qt::KeyboardModifiers heldModifiers = Qt::NoModifier;
    std::unique_ptr<ClientApplication> app;
    // Actions started and still held at the gate; finished before the rig goes.
    std::vector<QCoro::Task<>> pending;

    AppRig() : AppRig(Options{}) {}

    explicit AppRig(const Options& options) {
        backend->steadyStatus = readyStatus(false);
        backend->held = options.held;
        ClientApplication::Settings settings;
        settings.backend = backend;
        settings.tickers = VpnController::Tickers::stopped;
        settings.shell.trayAvailable = [available = options.trayAvailable] { return available; };
        settings.shell.heldModifiers = [this] { return heldModifiers; };
        settings.sessionEndLimit = options.sessionEndLimit;
        settings.startHidden = options.startHidden;
        settings.elevated = options.elevated;
        settings.restartElevated = options.restartElevated;
        settings.linkRegistry = options.linkRegistry;
        settings.linkProgram = options.linkProgram;
        app = std::make_unique<ClientApplication>(std::move(settings));
        if (!app->load()) {
            qFatal("the main window did not load");
        }
        // A shown window's tray icon comes after its first frame.
        constexpr int trayWaitMs = 20000;
        if (options.trayAvailable && !QTest::qWaitFor([this] { return app->shell()->trayReady(); }, trayWaitMs)) {
            qFatal("the tray icon did not come");
        }
    }

    ~AppRig() {
        // Let every held operation end, so no coroutine is left waiting.
        backend->held.clear();
        backend->gate.open();
        // The gate lets its waiters go through queued calls.
        QTest::qWait(20);
        for (QCoro::Task<>& task : pending) {
            runTask(std::move(task));
        }
        runTask(app->dispose());
    }

    VpnController& controller() { return app->controller(); }
    QQuickWindow& window() { return *app->window(); }

    QQuickItem* item(const char* name) {
        auto* found = window().findChild<QQuickItem*>(QString::fromLatin1(name));
        if (found == nullptr) {
            qFatal("no item named %s", name);
        }
        return found;
    }

    QString text(const char* name) { return item(name)->property("text").toString(); }

    // Lets the window lay out and draw what the last change asked for.
    void settle() {
        QCoreApplication::processEvents();
        window().grabWindow();
    }

    // Clicks the middle of an item, as a user would.
    void click(const char* name) {
        QQuickItem* target = item(name);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        QCoreApplication::processEvents();
    }

    // Brings the controller to a state: connected, or held in the middle of a connect or a
    // disconnect until the gate opens.
    void connect() {
        backend->steadyStatus = readyStatus(true);
        runTask(controller().connect());
    }
    void holdConnecting() {
        backend->steadyStatus = readyStatus(true);
        backend->held.insert(QStringLiteral("connect"));
        pending.push_back(controller().connect());
    }
    void holdDisconnecting() {
        connect();
        backend->steadyStatus = readyStatus(false);
        backend->held.insert(QStringLiteral("disconnect"));
        pending.push_back(controller().disconnect());
    }
};

} // namespace quorvel::testing
