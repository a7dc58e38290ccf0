#include "tray/tray_menu_window.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

namespace quorvel {

namespace {

const QColor backgroundColor(0x11, 0x1A, 0x29);
const QColor borderColor(0x1E, 0x2C, 0x45);
const QColor textColor(0xE8, 0xF1, 0xFF);
const QColor hoverColor(0x1A, 0x27, 0x40);
constexpr int itemHeight = 30;
constexpr int separatorHeight = 9;
constexpr int sidePadding = 14;
constexpr int menuMinimumWidth = 180;

bool isSeparator(const TrayIcon::MenuItem& item) {
    return item.key.isEmpty();
}

} // namespace

TrayMenuWindow::TrayMenuWindow(QList<TrayIcon::MenuItem> items) : items_(std::move(items)) {
    setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    int menuHeight = 0;
    int menuWidth = menuMinimumWidth;
    const QFontMetrics metrics(QGuiApplication::font());
    for (int i = 0; i < items_.size(); ++i) {
        menuHeight += rowHeight(i);
        menuWidth = std::max(menuWidth, metrics.horizontalAdvance(items_[i].label) + 2 * sidePadding);
    }
    resize(menuWidth, menuHeight);
}

int TrayMenuWindow::rowHeight(int index) const {
    return isSeparator(items_[index]) ? separatorHeight : itemHeight;
}

QRect TrayMenuWindow::itemRect(int index) const {
    int top = 0;
    for (int i = 0; i < index; ++i) {
        top += rowHeight(i);
    }
    return {0, top, width(), rowHeight(index)};
}

int TrayMenuWindow::itemAt(const QPoint& position) const {
    for (int i = 0; i < items_.size(); ++i) {
        if (itemRect(i).contains(position)) {
            return isSeparator(items_[i]) ? -1 : i;
        }
    }
    return -1;
}

void TrayMenuWindow::popUp(const QPoint& globalPos) {
    QPoint topLeft = globalPos;
    if (const QScreen* screen = QGuiApplication::screenAt(globalPos)) {
        const QRect room = screen->availableGeometry();
        // Above or to the left of the point where the screen ends: trays sit at its edges.
        if (topLeft.y() + height() > room.bottom()) {
            topLeft.setY(globalPos.y() - height());
        }
        if (topLeft.x() + width() > room.right()) {
            topLeft.setX(globalPos.x() - width());
        }
    }
    setPosition(topLeft);
    setHovered(-1);
    show();
    raise();
    requestActivate();
}

void TrayMenuWindow::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(QRect(QPoint(), size()), backgroundColor);
    painter.setPen(borderColor);
    painter.drawRect(QRect(QPoint(), size()).adjusted(0, 0, -1, -1));
    for (int i = 0; i < items_.size(); ++i) {
        const QRect row = itemRect(i);
        if (isSeparator(items_[i])) {
            painter.setPen(borderColor);
            painter.drawLine(row.left() + sidePadding, row.center().y(), row.right() - sidePadding, row.center().y());
            continue;
        }
        if (i == hovered_) {
            painter.fillRect(row.adjusted(1, 0, -1, 0), hoverColor);
        }
        painter.setPen(textColor);
        painter.drawText(row.adjusted(sidePadding, 0, -sidePadding, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         items_[i].label);
    }
}

void TrayMenuWindow::setHovered(int index) {
    if (index != hovered_) {
        hovered_ = index;
        update();
    }
}

void TrayMenuWindow::choose(int index) {
    if (index < 0) {
        return;
    }
    hide();
    emit chosen(items_[index].key);
}

void TrayMenuWindow::mouseMoveEvent(QMouseEvent* event) {
    setHovered(itemAt(event->position().toPoint()));
}

void TrayMenuWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        choose(itemAt(event->position().toPoint()));
    }
}

void TrayMenuWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        hide();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        choose(hovered_);
        break;
    default:
        break;
    }
}

bool TrayMenuWindow::event(QEvent* event) {
    // A click anywhere else makes another window active: the menu goes, as a menu does.
    if (event->type() == QEvent::FocusOut && isVisible()) {
        hide();
    }
    return QRasterWindow::event(event);
}

} // namespace quorvel
