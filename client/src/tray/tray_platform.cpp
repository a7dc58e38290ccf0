#include "tray/tray_platform.h"

#include <QPointF>
#include <QRect>
#include <QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformmenu.h>
#include <QtGui/qpa/qplatformsystemtrayicon.h>
#include <QtGui/qpa/qplatformtheme.h>

namespace quorvel {

std::unique_ptr<QPlatformSystemTrayIcon> themeTrayIcon() {
    QPlatformTheme* theme = QGuiApplicationPrivate::platformTheme();
    return std::unique_ptr<QPlatformSystemTrayIcon>(theme ? theme->createPlatformSystemTrayIcon() : nullptr);
}

void popUpPlatformMenu(QPlatformMenu& menu, QWindow& owner, const QPoint& globalPos) {
    const QPointF local = QPointF(owner.mapFromGlobal(globalPos)) * owner.devicePixelRatio();
    menu.showPopup(&owner, QRect(local.toPoint(), QSize(1, 1)), nullptr);
}

} // namespace quorvel
