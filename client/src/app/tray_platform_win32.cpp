#include "app/tray_platform.h"

#include <QGuiApplication>
#include <QRect>
#include <QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformmenu.h>
#include <QtGui/qpa/qplatformsystemtrayicon.h>
#include <QtGui/qpa/qplatformtheme.h>
#include <windows.h>

namespace quorvel {

bool platformTrayAvailable() {
    const std::unique_ptr<QPlatformSystemTrayIcon> probe = createPlatformTrayIcon();
    return probe && probe->isSystemTrayAvailable();
}

std::unique_ptr<QPlatformSystemTrayIcon> createPlatformTrayIcon() {
    QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    return std::unique_ptr<QPlatformSystemTrayIcon>(theme ? theme->createPlatformSystemTrayIcon() : nullptr);
}

void showPlatformTrayMenu(QPlatformMenu& menu, QWindow& owner, const QPoint& globalPos) {
    // The menu closes on a click elsewhere only when its owner is the foreground window: the
    // shell lets the program whose tray icon was clicked take the foreground.
    auto* handle = reinterpret_cast<HWND>(owner.winId());
    SetForegroundWindow(handle);
    // The platform menu takes its place in the owner's native pixels.
    const QPointF local = QPointF(owner.mapFromGlobal(globalPos)) * owner.devicePixelRatio();
    menu.showPopup(&owner, QRect(local.toPoint(), QSize(1, 1)), nullptr);
    // Lets the menu's owner see the end of the menu loop, so a second click opens it again.
    PostMessageW(handle, WM_NULL, 0, 0);
}

} // namespace quorvel
