#pragma once

// The desktop client put together: the root state with its controller, the QML window with the
// home screen, and the shell around the window. The program entry and the tests build the same
// object; only the backend and the shell's platform questions differ.

#include "app/desktop_shell.h"
#include "app/root_state.h"
#include "elevation/elevated_restart.h"
#include "elevation/elevated_start_switch.h"
#include "elevation/elevation.h"
#include "links/link_handler_registry.h"
#include "links/link_inbox.h"
#include "links/link_registration_offer.h"
#include "services/backend_api.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <chrono>
#include <memory>

namespace quorvel {

// The main QML file inside the client's resources.
inline const QString mainQmlUrl = QStringLiteral("qrc:/Quorvel/App/qml/Main.qml");

// How long the end of the user's session waits for the backend's disconnect. Windows counts a
// program that has not answered the end of the session within about five seconds as one that
// blocks it and offers the user to end it; the program may be ended at any moment after that.
inline constexpr std::chrono::milliseconds defaultSessionEndLimit{5000};

class ClientApplication : public QObject {
    Q_OBJECT

public:
    struct Settings {
        // The backend the controller talks to; the real backend service when empty.
        std::shared_ptr<BackendApi> backend;
        VpnController::Tickers tickers = VpnController::Tickers::running;
        DesktopShell::Settings shell;
        std::chrono::milliseconds sessionEndLimit = defaultSessionEndLimit;
        // Started with the user's logon: the window stays hidden and only the tray icon shows,
        // unless the desktop has no tray.
        bool startHidden = false;
        // Whether this client has administrator rights; the real backend service then replaces a
        // daemon without them.
        bool elevated = clientIsElevated();
        // Starts the client again with administrator rights; none where the system cannot, and
        // then no restart is offered.
        ElevatedRestart::Launcher restartElevated;
        // Where links are registered to open this client; none, and nothing is offered, when
        // empty (the tests' default, so that no test touches the user's registration).
        std::shared_ptr<LinkHandlerRegistry> linkRegistry;
        // The program the registration names; the running executable when empty.
        QString linkProgram;
        // "Режим приложений без запроса прав" and the start of the task it registers; none where
        // the system has no such task, and then the switch is not offered.
        ElevatedStartSwitch::Hooks elevatedStart = {};
        std::function<bool()> startElevatedTask = {};
    };

    explicit ClientApplication(Settings settings, QObject* parent = nullptr);
    ~ClientApplication() override;

    // Loads the window and sets up the shell around it, then shows the window unless it is to
    // start hidden. False when the QML could not be loaded.
    bool load();

    RootState& rootState() { return *rootState_; }
    VpnController& controller() { return *rootState_->controller(); }
    QQuickWindow* window() const { return window_.get(); }
    DesktopShell* shell() const { return shell_.get(); }
    ElevatedRestart& elevatedRestart() { return *elevatedRestart_; }
    LinkInbox& linkInbox() { return *linkInbox_; }
    LinkRegistrationOffer& linkRegistration() { return *linkRegistration_; }

    // A link handed to the client (its argument, or a later start's): brings the window forward
    // and opens the settings sheet with the link in its field once the configuration is read.
    // Anything `isOfferedLink` does not take is ignored.
    void openLink(const QString& link);
    ElevatedStartSwitch& elevatedStartSwitch() { return *elevatedStartSwitch_; }

    // Tears the UI down and disposes the root state (which stops the tunnel and the backend);
    // ends when that is done.
    QCoro::Task<> dispose();

    // The user's session ends (logoff, shutdown, restart), which Qt reports through
    // `QGuiApplication::commitDataRequest`: the program may be ended right after this returns,
    // without its exit sequence. Sends `disconnect` and waits for it on a local event loop that
    // takes no user input, at most `sessionEndLimit`; asks the user nothing, shows nothing and
    // never cancels the end of the session. True when the disconnect finished in time.
    bool _endSession();

signals:
    // The user chose to quit; the program ends its event loop and then disposes.
    void exitRequested();

private:
    void followWindowVisibility();
    void followConnectionState();
    void followSessionEnd();

    Settings settings_;
    // First, so that the engine's thread reads the window's types while the rest is set up.
    std::unique_ptr<QQmlEngine> engine_;
    // The window's type, loading from construction until `load` has created the window.
    std::unique_ptr<QQmlComponent> windowType_;
    std::unique_ptr<ElevatedRestart> elevatedRestart_;
    std::unique_ptr<ElevatedStartSwitch> elevatedStartSwitch_;
    std::unique_ptr<RootState> rootState_;
    std::unique_ptr<LinkInbox> linkInbox_;
    std::unique_ptr<LinkRegistrationOffer> linkRegistration_;
    // Made by `load`; goes before the engine.
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<DesktopShell> shell_;
};

// Draws with the software scene graph unless QT_QUICK_BACKEND or QSG_RHI_BACKEND says otherwise.
void chooseSceneGraphBackend();

// Chooses the scene graph (see above) and sets the dark theme's font (with fallbacks where
// "Segoe UI" is missing). Call before the window is loaded (`ClientApplication::load`).
void applyClientTheme();

// The family of the embedded icon font that the screens draw their icons with.
inline const QString iconFontFamily = QStringLiteral("Material Icons");
// Registers the embedded icon font once; false when it is not there.
bool loadIconFont();

} // namespace quorvel
