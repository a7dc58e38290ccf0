#include "app/desktop_shell.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>

namespace quorvel {

namespace {

const QString showLabel = QStringLiteral("Открыть Quorvel VPN");
const QString exitLabel = QStringLiteral("Выход");

} // namespace

DesktopShell::DesktopShell(QQuickWindow* window, Settings settings, QObject* parent)
    : QObject(parent), window_(window), settings_(std::move(settings)) {
    if (!settings_.trayAvailable) {
        settings_.trayAvailable = [] { return TrayIcon::available(); };
    }
    if (!settings_.heldModifiers) {
        settings_.heldModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };
    }
    _initDesktopShell();
}

DesktopShell::~DesktopShell() {
    dispose();
}

void DesktopShell::_initDesktopShell() {
    window_->installEventFilter(this);
    // The application's quit closes its windows first and gives up when one refuses: whoever
    // quits it (a stop signal, the end of the session, the restart with administrator rights)
    // quits for good, so close requests are no longer turned into hiding then.
    QCoreApplication::instance()->installEventFilter(this);
    intercepting_ = true;
    rememberShownStates();
    QObject::connect(window_, &QWindow::windowStateChanged, this, &DesktopShell::rememberShownStates);
    if (!settings_.trayAvailable()) {
        return;
    }
    if (settings_.trayAfterFirstFrame) {
        setUpTrayAfterFirstFrame();
    } else {
        setUpTray();
    }
}

void DesktopShell::setUpTrayAfterFirstFrame() {
    trayWaiting_ = true;
    firstFrameConnection_ = QObject::connect(window_, &QQuickWindow::frameSwapped, this,
                                             &DesktopShell::setUpWaitingTray, Qt::SingleShotConnection);
    QTimer::singleShot(trayIconWaitLimit, this, &DesktopShell::setUpWaitingTray);
}

void DesktopShell::setUpWaitingTray() {
    if (!trayWaiting_) {
        return;
    }
    trayWaiting_ = false;
    QObject::disconnect(firstFrameConnection_);
    setUpTray();
}

void DesktopShell::setUpTray() {
    const QList<TrayIcon::MenuItem> menu = {
        {.key = showMenuKey, .label = showLabel},
        {},
        {.key = exitMenuKey, .label = exitLabel},
    };
    tray_ = std::make_unique<TrayIcon>(menu, window_);
    QObject::connect(tray_.get(), &TrayIcon::menuItemChosen, this, &DesktopShell::_onMenuItem);
    QObject::connect(tray_.get(), &TrayIcon::clicked, this, &DesktopShell::_onTrayClicked);
    applyTrayIcon();
    tray_->setToolTip(trayToolTip);
    tray_->show();
    trayReady_ = true;
}

void DesktopShell::showConnectionState(TrayIconState state) {
    if (state == trayIconState_) {
        return;
    }
    trayIconState_ = state;
    applyTrayIcon();
}

void DesktopShell::applyTrayIcon() {
    if (!tray_) {
        return;
    }
    const QString resource = trayIconResource(trayIconState_);
    trayIconSource_ = QFileInfo::exists(resource) ? resource : settings_.trayIconPath;
    tray_->setIcon(QIcon(trayIconSource_));
}

void DesktopShell::destroyTray() {
    trayWaiting_ = false;
    QObject::disconnect(firstFrameConnection_);
    if (!trayReady_) {
        return;
    }
    QObject::disconnect(tray_.get(), nullptr, this, nullptr);
    tray_->hide();
    tray_.reset();
    trayReady_ = false;
}

void DesktopShell::_onTrayClicked(TrayIcon::Click click) {
    switch (click) {
    case TrayIcon::Click::Left:
        popUpMenu();
        break;
    case TrayIcon::Click::Right:
        // Where the platform opens its own menu on a right click, it is already on its way.
        if (!tray_->platformOpensMenuOnRightClick()) {
            popUpMenu();
        }
        break;
    case TrayIcon::Click::Double:
    case TrayIcon::Click::Middle:
    case TrayIcon::Click::Other:
        break;
    }
}

void DesktopShell::popUpMenu() {
    if (tray_ && !tray_->menuOpen()) {
        tray_->popUpMenu(QCursor::pos());
    }
}

void DesktopShell::_onMenuItem(const QString& key) {
    if (key == showMenuKey) {
        _showWindow();
    } else if (key == exitMenuKey) {
        _exitApplication();
    }
}

void DesktopShell::rememberShownStates() {
    if (window_ && !window_->windowStates().testFlag(Qt::WindowMinimized)) {
        shownStates_ = window_->windowStates();
    }
}

void DesktopShell::_showWindow() {
    if (!window_) {
        return;
    }
    // Back to the state it had before it was minimized: a maximized window comes back
    // maximized.
    if (window_->windowStates().testFlag(Qt::WindowMinimized)) {
        window_->setWindowStates(shownStates_);
    }
    // Not show(): on the desktop that is showNormal(), which would drop a maximized state.
    window_->setVisible(true);
    window_->raise();
    window_->requestActivate();
}

void DesktopShell::_exitApplication() {
    stopIntercepting();
    if (window_) {
        window_->close();
    }
    emit exitRequested();
}

void DesktopShell::stopIntercepting() {
    exiting_ = true;
    destroyTray();
    intercepting_ = false;
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit && intercepting_) {
        stopIntercepting();
        return false;
    }
    if (watched == window_ && event->type() == QEvent::Close && intercepting_ && handleCloseRequest()) {
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool DesktopShell::handleCloseRequest() {
    if (exiting_) {
        return true;
    }
    if (settings_.heldModifiers().testFlag(Qt::ControlModifier) || !(trayReady_ || trayWaiting_)) {
        // The request under way closes the window itself.
        stopIntercepting();
        emit exitRequested();
        return false;
    }
    // Closed before its first frame, the window still hides to the tray.
    setUpWaitingTray();
    window_->hide();
    return true;
}

void DesktopShell::dispose() {
    if (window_) {
        window_->removeEventFilter(this);
    }
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->removeEventFilter(this);
    }
    intercepting_ = false;
    destroyTray();
}

} // namespace quorvel
