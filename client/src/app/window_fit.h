#pragma once

// The main window's size and place at start: as designed where the screen has room, otherwise
// shrunk to the screen's free area (without the task bar) with its frame inside it, and
// centred there. Qt leaves an oversized window as it is on Windows, with its bottom edge and
// resize border off the screen; the content scrolls, so a shorter window loses nothing.

#include <QMargins>
#include <QRect>
#include <QSize>

class QWindow;

namespace quorvel {

// The frame assumed around the window while the system has not yet told its real size (on X11
// before the window manager has framed it): a title bar and thin borders.
inline constexpr QMargins assumedWindowFrame{8, 32, 8, 8};

// The window's geometry without its frame.
QRect fittedWindowGeometry(QSize preferred, QRect available, QMargins frame);

// Fits the window to the free area of its screen; its minimum size shrinks with it if needed.
void fitWindowToScreen(QWindow& window);

} // namespace quorvel
