#include "app/client_application.h"

#include "app/window_fit.h"
#include "controllers/detached_task.h"
#include "drawing/first_window_fonts.h"
#include "links/link_argument.h"
#include "services/backend_service.h"
#include "tray/tray_icon_path.h"
#include "tray/tray_icon_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QQmlError>
#include <QSGRendererInterface>
#include <QSessionManager>
#include <QTimer>

namespace quorvel {

// Off unless asked for (QT_LOGGING_RULES="quorvel.shell.debug=true"); the start-up benchmark
// reads the first-frame line with a time stamp in front of it (QT_MESSAGE_PATTERN).
Q_LOGGING_CATEGORY(shellLog, "quorvel.shell", QtInfoMsg)

namespace {

const QString windowsFontFamily = QStringLiteral("Segoe UI");
// Used in this order where the Windows font is not installed.
const QStringList fallbackFontFamilies = {QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")};
// Embedded by the build, beside its licence.
const QString iconFontResource = QStringLiteral(":/Quorvel/App/fonts/MaterialIcons-Regular.ttf");

// The end of the session's wait, shared with the disconnect, which may finish after the wait has
// given up on it.
struct SessionEndWait {
    QEventLoop loop;
    bool finished = false;
};

QCoro::Task<> finishSessionEndWait(QCoro::Task<ClientResult<void>> disconnect,
                                   std::shared_ptr<SessionEndWait> wait) {
    co_await disconnect;
    wait->finished = true;
    wait->loop.quit();
}

// Starts reading the window's QML on the engine's own thread and returns at once. The work before
// `load` (the controller, the theme, the fonts) then runs beside it, and `load` waits only for
// what is still to do.
std::unique_ptr<QQmlComponent> startLoadingWindowType(QQmlEngine& engine) {
    // The module lives in the resources under its URI's path.
    engine.addImportPath(QStringLiteral("qrc:/"));
    return std::make_unique<QQmlComponent>(&engine, QUrl(mainQmlUrl), QQmlComponent::Asynchronous);
}

// Waits for the window's type, which the engine's thread may still be reading, and creates the
// window; null, with the reasons logged, when it cannot.
std::unique_ptr<QQuickWindow> createWindow(QQmlEngine& engine, const QVariantMap& properties) {
    // A synchronous component of the same file waits for the load already under way.
    QQmlComponent windowType(&engine, QUrl(mainQmlUrl));
    std::unique_ptr<QObject> root(windowType.createWithInitialProperties(properties));
    if (!root) {
        for (const QQmlError& error : windowType.errors()) {
            qCWarning(shellLog).noquote() << error.toString();
        }
        return nullptr;
    }
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    if (window == nullptr) {
        qCWarning(shellLog) << "the main QML file does not make a window";
        return nullptr;
    }
    root.release();
    return std::unique_ptr<QQuickWindow>(window);
}

std::unique_ptr<VpnController> makeController(const ClientApplication::Settings& settings) {
    std::shared_ptr<BackendApi> backend = settings.backend;
    if (!backend) {
        backend = std::make_shared<BackendService>(BackendService::Settings{
            .elevated = settings.elevated, .startElevatedTask = settings.startElevatedTask});
    }
    return std::make_unique<VpnController>(std::move(backend), settings.tickers);
}

} // namespace

bool loadIconFont() {
    static const bool loaded = [] {
        const int id = QFontDatabase::addApplicationFont(iconFontResource);
        if (id < 0 || !QFontDatabase::applicationFontFamilies(id).contains(iconFontFamily)) {
            qCWarning(shellLog) << "the icon font is missing from the resources";
            return false;
        }
        return true;
    }();
    return loaded;
}

void chooseSceneGraphBackend() {
    // The screens are flat 2D items that the software scene graph draws with a fraction of the
    // memory and start-up time of an OpenGL or Direct3D context (measured by the start-up
    // benchmark). Qt's own variables still choose another backend.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
}

QStringList installedFontFamilies() {
    // The system's list of families, not QFontDatabase::hasFamily: that asks fontconfig to resolve
    // each name as an alias first, about 1.5 million instructions a name on Linux.
    const QStringList systemFamilies = QFontDatabase::families();
    QStringList installed;
    for (const QString& family : QStringList{windowsFontFamily} + fallbackFontFamilies) {
        if (systemFamilies.contains(family, Qt::CaseInsensitive)) {
            installed.append(family);
        }
    }
    return installed;
}

void applyClientTheme() {
    chooseSceneGraphBackend();
    // Only the installed families: for a missing one every font the screens ask for would first
    // go through a fallback search of the system's fonts (on Linux, where "Segoe UI" is missing,
    // about 2 % of the instructions to the first frame).
    const QStringList families = installedFontFamilies();
    if (families.isEmpty()) {
        return;
    }
    QFont font = QGuiApplication::font();
    font.setFamilies(families);
    QGuiApplication::setFont(font);
}

ClientApplication::ClientApplication(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), engine_(std::make_unique<QQmlEngine>()),
      windowType_(startLoadingWindowType(*engine_)),
      elevatedRestart_(std::make_unique<ElevatedRestart>(settings_.elevated, settings_.restartElevated)),
      elevatedStartSwitch_(std::make_unique<ElevatedStartSwitch>(settings_.elevatedStart)),
      rootState_(std::make_unique<RootState>(makeController(settings_))),
      linkInbox_(std::make_unique<LinkInbox>(rootState_->controller())),
      linkRegistration_(std::make_unique<LinkRegistrationOffer>(
          settings_.linkRegistry, settings_.linkProgram.isEmpty() ? QCoreApplication::applicationFilePath()
                                                                  : settings_.linkProgram)) {
    elevatedRestart_->install();
    elevatedStartSwitch_->install();
    // With the task the client's daemon has the rights already: no restart is offered then.
    elevatedRestart_->setElevatedTaskRegistered(elevatedStartSwitch_->enabled());
    QObject::connect(
        elevatedStartSwitch_.get(), &ElevatedStartSwitch::enabledChanged, elevatedRestart_.get(),
        [this] { elevatedRestart_->setElevatedTaskRegistered(elevatedStartSwitch_->enabled()); });
    // The new client has taken over: this one goes through its usual exit.
    QObject::connect(elevatedRestart_.get(), &ElevatedRestart::restarting, this,
                     &ClientApplication::exitRequested);
    if (settings_.shell.trayIconPath.isEmpty()) {
        settings_.shell.trayIconPath =
            _resolveTrayIconPath(QCoreApplication::applicationDirPath(), QDir::currentPath());
    }
    followSessionEnd();
}

void ClientApplication::followSessionEnd() {
#ifndef QT_NO_SESSIONMANAGER
    // Qt 6 closes no windows at the end of the session by itself, so the close-to-tray filter is
    // not involved: the disconnect happens here, and the session manager is left to go on (no
    // interaction asked for, nothing cancelled).
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(application, &QGuiApplication::commitDataRequest, this,
                         [this](QSessionManager& /*manager*/) { _endSession(); });
    }
#endif
}

bool ClientApplication::_endSession() {
    auto wait = std::make_shared<SessionEndWait>();
    startDetached(finishSessionEndWait(controller().disconnectForSessionEnd(), wait));
    if (!wait->finished) {
        QTimer::singleShot(settings_.sessionEndLimit, &wait->loop, &QEventLoop::quit);
        wait->loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return wait->finished;
}

ClientApplication::~ClientApplication() {
    // The window goes before the state it shows, and the window and the loading type before
    // their engine.
    shell_.reset();
    window_.reset();
    windowType_.reset();
    engine_.reset();
}

bool ClientApplication::load() {
    // While the engine's thread is still reading the window's types.
    loadFontEngines(firstWindowTextStyles());
    window_ = createWindow(
        *engine_, {
                      {QStringLiteral("appState"), QVariant::fromValue(rootState_.get())},
                      {QStringLiteral("linkInbox"), QVariant::fromValue(linkInbox_.get())},
                      {QStringLiteral("linkRegistration"), QVariant::fromValue(linkRegistration_.get())},
                  });
    windowType_.reset();
    if (!window_) {
        return false;
    }
    QObject::connect(
        window_.get(), &QQuickWindow::frameSwapped, this, [] { qCDebug(shellLog) << "first frame shown"; },
        Qt::SingleShotConnection);
    // Shown only once it fits the screen, so it never appears oversized first.
    fitWindowToScreen(*window_);
    DesktopShell::Settings shellSettings = settings_.shell;
    // A window shown at once is not kept waiting for the tray icon; started hidden, the tray icon
    // is the way to the window and comes first.
    shellSettings.trayAfterFirstFrame = !settings_.startHidden;
    shell_ = std::make_unique<DesktopShell>(window_.get(), std::move(shellSettings));
    // Started at logon, the tray icon is the way to the window. Without a tray the window shows
    // anyway: hidden, nothing would lead the user to it.
    if (!settings_.startHidden || !shell_->trayReady()) {
        window_->show();
    }
    QObject::connect(shell_.get(), &DesktopShell::exitRequested, this, &ClientApplication::exitRequested);
    followWindowVisibility();
    followConnectionState();
    linkRegistration_->consider();
    return true;
}

void ClientApplication::openLink(const QString& link) {
    if (!isOfferedLink(link)) {
        return;
    }
    if (shell_) {
        shell_->_showWindow();
    }
    linkInbox_->offer(link);
}

void ClientApplication::followConnectionState() {
    // The controller may still notify while the application is torn down, after the shell.
    const auto update = [this] {
        if (shell_) {
            shell_->showConnectionState(trayIconStateFor(controller().status()));
        }
    };
    QObject::connect(&controller(), &VpnController::changed, this, update);
    update();
}

void ClientApplication::followWindowVisibility() {
    // From the signal's own value: the window also reports itself hidden while it is destroyed.
    const auto update = [this](QWindow::Visibility visibility) {
        rootState_->setClocksPaused(visibility == QWindow::Hidden || visibility == QWindow::Minimized);
    };
    QObject::connect(window_.get(), &QWindow::visibilityChanged, this, update);
    update(window_->visibility());
}

QCoro::Task<> ClientApplication::dispose() {
    if (shell_) {
        shell_->dispose();
    }
    co_await rootState_->dispose();
}

} // namespace quorvel
