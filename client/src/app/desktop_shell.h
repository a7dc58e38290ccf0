#pragma once

// The outermost layer around the main window: a close request hides the window to the tray
// instead of ending the program (with a Ctrl key held it quits), and the tray icon's menu
// brings the window back or quits. Where the desktop has no tray, a close request quits, so the
// user is never left without a way back to the window. The tray icon's picture tells the
// connection state (see tray_icon_state.h).

#include "tray/tray_icon.h"
#include "tray/tray_icon_state.h"

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <chrono>
#include <functional>
#include <memory>

namespace quorvel {

inline const QString trayToolTip = QStringLiteral("Quorvel VPN");
inline const QString showMenuKey = QStringLiteral("show");
inline const QString exitMenuKey = QStringLiteral("exit");

class DesktopShell : public QObject {
    Q_OBJECT

public:
    struct Settings {
        // The program's plain icon file, shown when a state's picture cannot be found.
        QString trayIconPath;
        // Whether the desktop shows tray icons; the platform's answer when empty.
        std::function<bool()> trayAvailable;
        // The keyboard modifiers held right now; the platform's answer when empty.
        std::function<Qt::KeyboardModifiers()> heldModifiers;
        // Whether the tray icon waits for the window's first frame, so that setting it up does
        // not delay the window; it comes at the latest after trayIconWaitLimit, and at once when
        // the window is closed before that.
        bool trayAfterFirstFrame = false;
    };

    // How long the tray icon waits at most for the window's first frame: a window started
    // minimized draws none until it is restored.
    static constexpr std::chrono::milliseconds trayIconWaitLimit{2000};

    // Starts intercepting the window's close requests and sets up the tray icon and its menu.
    DesktopShell(QQuickWindow* window, Settings settings, QObject* parent = nullptr);
    ~DesktopShell() override;

    bool trayReady() const { return trayReady_; }
    bool exiting() const { return exiting_; }
    TrayIcon* trayIcon() const { return tray_.get(); }
    TrayIconState trayIconState() const { return trayIconState_; }
    // The file or resource the tray icon's picture was last set from.
    const QString& trayIconSource() const { return trayIconSource_; }

    // Shows the connection state in the tray icon's picture; the tooltip stays. Setting the state
    // it already shows changes nothing, so the controller's frequent notifications cost nothing.
    void showConnectionState(TrayIconState state);

    // Restores a minimized window, shows it as the active window and focuses it.
    void _showWindow();
    // Quits for good: the tray icon goes, close requests are no longer intercepted, the window
    // closes and `exitRequested` is emitted, on which the program ends its event loop.
    void _exitApplication();
    // A click in the tray menu, by the item's key ("show", "exit"); other keys do nothing.
    void _onMenuItem(const QString& key);
    void _onTrayClicked(TrayIcon::Click click);
    // Unhooks from the window and removes the tray icon.
    void dispose();

signals:
    void exitRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _initDesktopShell();
    void setUpTray();
    // Sets the tray icon up once the window's first frame is shown, or after the wait limit.
    void setUpTrayAfterFirstFrame();
    // Sets up the tray icon still waiting for the first frame, if there is one.
    void setUpWaitingTray();
    void destroyTray();
    void stopIntercepting();
    // Handles a close request; true when the request was consumed.
    bool handleCloseRequest();
    void popUpMenu();
    // Notes the window's states whenever it is not minimized, to restore them.
    void rememberShownStates();
    void applyTrayIcon();

    QPointer<QQuickWindow> window_;
    Settings settings_;
    std::unique_ptr<TrayIcon> tray_;
    bool trayReady_ = false;
    bool trayWaiting_ = false;
    QMetaObject::Connection firstFrameConnection_;
    bool exiting_ = false;
    bool intercepting_ = false;
    Qt::WindowStates shownStates_ = Qt::WindowNoState;
    TrayIconState trayIconState_ = TrayIconState::Disconnected;
    QString trayIconSource_;
};

} // namespace quorvel
