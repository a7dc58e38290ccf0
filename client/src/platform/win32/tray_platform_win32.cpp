#include "tray/tray_platform.h"

#include <QWindow>
#include <QtGui/qpa/qplatformsystemtrayicon.h>
#include <windows.h>

namespace quorvel {

bool platformTrayAvailable() {
    const std::unique_ptr<QPlatformSystemTrayIcon> probe = createPlatformTrayIcon();
    return probe && probe->isSystemTrayAvailable();
}

std::unique_ptr<QPlatformSystemTrayIcon> createPlatformTrayIcon() {
    return themeTrayIcon();
}

void showPlatformTrayMenu(QPlatformMenu& menu, QWindow& owner, const QPoint& globalPos) {
    // The menu closes on a click elsewhere only when its owner is the foreground window: the
    // shell lets the program whose tray icon was clicked take the foreground.
    auto* handle = reinterpret_cast<HWND>(owner.winId());
    SetForegroundWindow(handle);
    popUpPlatformMenu(menu, owner, globalPos);
    // Lets the menu's owner see the end of the menu loop, so a second click opens it again.
    PostMessageW(handle, WM_NULL, 0, 0);
}

} // namespace quorvel
