#include "app/window_fit.h"

#include <QScreen>
#include <QWindow>

namespace quorvel {

QRect fittedWindowGeometry(QSize preferred, QRect available, QMargins frame) {
    const QSize room = available.size().shrunkBy(frame);
    const QSize size = preferred.boundedTo(room);
    QRect withFrame(QPoint(), size.grownBy(frame));
    withFrame.moveCenter(available.center());
    return withFrame.marginsRemoved(frame);
}

void fitWindowToScreen(QWindow& window) {
    const QScreen* screen = window.screen();
    if (screen == nullptr) {
        return;
    }
    window.create();
    const QMargins known = window.frameMargins();
    const QMargins frame = known.isNull() ? assumedWindowFrame : known;
    const QRect geometry = fittedWindowGeometry(window.size(), screen->availableGeometry(), frame);
    window.setMinimumSize(window.minimumSize().boundedTo(geometry.size()));
    window.setGeometry(geometry);
}

} // namespace quorvel
