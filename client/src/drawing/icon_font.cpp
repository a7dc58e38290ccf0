#include "drawing/icon_font.h"

#include "app/client_application.h"

namespace quorvel {

IconFont::IconFont(QObject* parent) : QObject(parent) {
    loadIconFont();
}

QString IconFont::family() const {
    return iconFontFamily;
}

} // namespace quorvel
