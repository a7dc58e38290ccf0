#pragma once

// The embedded icon font as the screens see it. The font is registered when a screen first asks
// for its family, not at start: the home screen draws no icon from it, and the drawer, the sheet
// and the picker that do are loaded only when they are opened.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorvel {

class IconFont : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The family to draw the icons with; the font is registered by the time this is read.
    Q_PROPERTY(QString family READ family CONSTANT)

public:
    explicit IconFont(QObject* parent = nullptr);

    QString family() const;
};

} // namespace quorvel
