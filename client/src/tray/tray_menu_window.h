#pragma once

// The tray icon's menu where the platform has no menu of its own (X11): a small frameless window
// at the pointer with one row per item and a line for a separator, in the client's dark colours.
// It closes on a choice, on Escape and when another window becomes active.

#include "tray/tray_icon.h"

#include <QRasterWindow>

namespace quorvel {

class TrayMenuWindow : public QRasterWindow {
    Q_OBJECT

public:
    explicit TrayMenuWindow(QList<TrayIcon::MenuItem> items);

    // Shows the menu with its top-left corner at the point, kept on the point's screen.
    void popUp(const QPoint& globalPos);
    // The item under a point of the window, -1 for none or a separator.
    int itemAt(const QPoint& position) const;
    // The row of an item in the window.
    QRect itemRect(int index) const;

signals:
    void chosen(const QString& key);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;

private:
    int rowHeight(int index) const;
    void setHovered(int index);
    void choose(int index);

    QList<TrayIcon::MenuItem> items_;
    int hovered_ = -1;
};

} // namespace quorvel
