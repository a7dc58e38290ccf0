#include "app/desktop_shell.h"

#include <QCloseEvent>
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
        settings_.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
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
    menu_ = std::make_unique<QMenu>();
    QAction* show = menu_->addAction(showLabel);
    show->setData(showMenuKey);
    menu_->addSeparator();
    QAction* exit = menu_->addAction(exitLabel);
    exit->setData(exitMenuKey);
    QObject::connect(menu_.get(), &QMenu::triggered, this,
                     [this](QAction* action) { _onMenuItem(action->data().toString()); });

    tray_ = std::make_unique<QSystemTrayIcon>();
    applyTrayIcon();
    tray_->setToolTip(trayToolTip);
    // The menu is also the platform's own context menu, for trays that show it themselves.
    tray_->setContextMenu(menu_.get());
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, &DesktopShell::_onTrayActivated);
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

void DesktopShell::_onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::Context:
        popUpMenu();
        break;
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
        break;
    }
}

void DesktopShell::popUpMenu() {
    // A right click may already have opened the platform's own context menu.
    if (menu_ && !menu_->isVisible()) {
        menu_->popup(QCursor::pos());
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
    intercepting_ = false;
    destroyTray();
}

} // namespace quorvel
