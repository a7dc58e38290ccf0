#include "tray/tray_platform.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRasterWindow>
#include <QRect>
#include <QScreen>
#include <QWindow>
#include <QtGui/qpa/qplatformnativeinterface.h>
#include <QtGui/qpa/qplatformsystemtrayicon.h>

namespace quorvel {

namespace {

// The X11 platform plugin docks a window of this name into the tray manager, with the tray's
// visual, so that the icon's transparent parts show the tray behind it.
const QString trayWindowName = QStringLiteral("QSystemTrayIconSysWindow");
// The size asked for; the tray manager gives the docked window its own.
constexpr int trayIconSide = 22;

// The window of the screen's tray manager, if there is one.
bool x11TrayAvailable() {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    QScreen* screen = QGuiApplication::primaryScreen();
    return native != nullptr && screen != nullptr &&
           native->nativeResourceForScreen(QByteArrayLiteral("traywindow"), screen) != nullptr;
}

// The icon's own window, docked into the X11 tray manager; its clicks are the icon's.
class TrayIconWindow : public QRasterWindow {
public:
    explicit TrayIconWindow(QPlatformSystemTrayIcon& icon) : icon_(icon) {
        setObjectName(trayWindowName);
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        // The tray manager sizes the docked window from its smallest size.
        setMinimumSize(QSize(trayIconSide, trayIconSide));
        resize(trayIconSide, trayIconSide);
    }

    void setPicture(const QIcon& picture) {
        picture_ = picture;
        update();
    }

protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(QRect(QPoint(), size()), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        picture_.paint(&painter, QRect(QPoint(), size()));
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        switch (event->button()) {
        case Qt::LeftButton:
            emit icon_.activated(QPlatformSystemTrayIcon::Trigger);
            break;
        case Qt::RightButton:
            emit icon_.contextMenuRequested(event->globalPosition().toPoint(), screen()->handle());
            emit icon_.activated(QPlatformSystemTrayIcon::Context);
            break;
        case Qt::MiddleButton:
            emit icon_.activated(QPlatformSystemTrayIcon::MiddleClick);
            break;
        default:
            break;
        }
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            emit icon_.activated(QPlatformSystemTrayIcon::DoubleClick);
        }
    }

private:
    QPlatformSystemTrayIcon& icon_;
    QIcon picture_;
};

// The tray icon of an X11 desktop whose tray speaks only the XEmbed protocol.
class X11TrayIcon : public QPlatformSystemTrayIcon {
public:
    // The X11 platform plugin docks a window of the tray's name into the tray manager itself
    // when it makes it.
    void init() override {
        window_ = std::make_unique<TrayIconWindow>(*this);
        window_->setPicture(icon_);
        window_->show();
    }
    void cleanup() override { window_.reset(); }
    void updateIcon(const QIcon& icon) override {
        icon_ = icon;
        if (window_) {
            window_->setPicture(icon);
        }
    }
    // The tray manager shows no tips of its docked windows.
    void updateToolTip(const QString& /*tooltip*/) override {}
    // The menu is the application's own window here.
    void updateMenu(QPlatformMenu* /*menu*/) override {}
    QRect geometry() const override { return window_ ? window_->geometry() : QRect(); }
    void showMessage(const QString& /*title*/, const QString& /*msg*/, const QIcon& /*icon*/,
                     MessageIcon /*iconType*/, int /*msecs*/) override {}
    bool isSystemTrayAvailable() const override { return x11TrayAvailable(); }
    bool supportsMessages() const override { return false; }

private:
    std::unique_ptr<TrayIconWindow> window_;
    QIcon icon_;
};

bool onX11() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

} // namespace

bool platformTrayAvailable() {
    if (const std::unique_ptr<QPlatformSystemTrayIcon> icon = themeTrayIcon()) {
        return icon->isSystemTrayAvailable();
    }
    return onX11() && x11TrayAvailable();
}

std::unique_ptr<QPlatformSystemTrayIcon> createPlatformTrayIcon() {
    if (std::unique_ptr<QPlatformSystemTrayIcon> icon = themeTrayIcon()) {
        return icon;
    }
    if (onX11()) {
        return std::make_unique<X11TrayIcon>();
    }
    return nullptr;
}

void showPlatformTrayMenu(QPlatformMenu& menu, QWindow& owner, const QPoint& globalPos) {
    popUpPlatformMenu(menu, owner, globalPos);
}

} // namespace quorvel
