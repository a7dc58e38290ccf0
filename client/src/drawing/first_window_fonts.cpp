#include "drawing/first_window_fonts.h"

#include <QFontMetricsF>
#include <QString>
#include <array>

namespace quorvel {

namespace {

constexpr std::array firstWindowStyles{
    TextStyle{12, QFont::Normal},   TextStyle{12, QFont::Bold},     TextStyle{13, QFont::Normal},
    TextStyle{13, QFont::DemiBold}, TextStyle{14, QFont::Normal},   TextStyle{14, QFont::DemiBold},
    TextStyle{15, QFont::DemiBold}, TextStyle{15, QFont::Bold},     TextStyle{16, QFont::Bold},
    TextStyle{22, QFont::Bold},     TextStyle{30, QFont::DemiBold},
};

// One word in each script the screens write in (Cyrillic, Latin) and the common script between
// them: laying it out loads the engine of each.
const QString scriptSample = QStringLiteral("Вход VPN 0");

} // namespace

std::span<const TextStyle> firstWindowTextStyles() {
    return firstWindowStyles;
}

void loadFontEngines(std::span<const TextStyle> styles) {
    for (const TextStyle& style : styles) {
        QFont font;
        font.setPixelSize(style.pixelSize);
        font.setWeight(style.weight);
        const QFontMetricsF metrics(font);
        // Discarded: only the engines the layout loads on the way matter.
        [[maybe_unused]] const qreal width = metrics.horizontalAdvance(scriptSample);
    }
}

} // namespace quorvel
