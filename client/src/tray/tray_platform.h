#pragma once

// The system's side of the tray icon, on Qt's platform layer rather than QtWidgets (which cost
// about 4 MB and a fifth of the program's library loading): the platform's own tray icon where
// Qt's platform plugin has one (Windows; a StatusNotifier host on Linux), else on X11 an icon
// window docked into the tray manager (XEmbed). Each system's file says how its menu opens.

#include <QPoint>
#include <memory>

class QPlatformMenu;
class QPlatformSystemTrayIcon;
class QWindow;

namespace quorvel {

// Whether the desktop shows tray icons.
bool platformTrayAvailable();

// The system's tray icon, not yet initialised; null where the desktop has none.
std::unique_ptr<QPlatformSystemTrayIcon> createPlatformTrayIcon();

// Opens the platform's own menu of the tray icon at a point of the screen, owned by the given
// window (which gets a native handle if it has none yet). Returns once the menu is shown, or, on
// Windows, once it is closed again.
void showPlatformTrayMenu(QPlatformMenu& menu, QWindow& owner, const QPoint& globalPos);

// The same on every system (tray_platform.cpp): the tray icon that Qt's platform theme gives,
// null where it gives none; and the platform menu's popup at a point of the screen, which the
// menu takes in its owner's native pixels.
std::unique_ptr<QPlatformSystemTrayIcon> themeTrayIcon();
void popUpPlatformMenu(QPlatformMenu& menu, QWindow& owner, const QPoint& globalPos);

} // namespace quorvel
