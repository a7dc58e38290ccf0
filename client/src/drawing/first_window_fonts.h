#pragma once

// The fonts of the first window's texts, loaded ahead of the window. Each size and weight of a
// text costs the start a font engine or two (the system's font matching, about a million
// instructions each); loaded while the QML engine's own thread reads the window's types, they
// are ready in the font cache when the texts are created.

#include <QFont>
#include <span>

namespace quorvel {

// A size and weight of the window's texts in the application's font.
struct TextStyle {
    int pixelSize = 0;
    QFont::Weight weight = QFont::Normal;

    bool operator==(const TextStyle&) const = default;
};

// Every size and weight of the texts that the home screen creates, shown or not. A style missing
// here costs only its engines' loading while the window is created; a test keeps the list whole.
std::span<const TextStyle> firstWindowTextStyles();

// Loads, into this thread's font cache, the font engines that texts of these styles in the
// application's font ask for: the common script's (for their metrics) and those of the scripts
// the screens write in.
void loadFontEngines(std::span<const TextStyle> styles);

} // namespace quorvel
