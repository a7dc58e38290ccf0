#pragma once

// Items of a Qt Quick window by their visual tree, which also holds list delegates and the items
// of popups (in the window's overlay), unlike the object tree.

#include <QList>
#include <QQuickItem>
#include <QString>

namespace quorvel::testing {

// Every item under `root`, depth first.
inline QList<QQuickItem*> allItems(QQuickItem* root) {
    QList<QQuickItem*> items;
    for (QQuickItem* child : root->childItems()) {
        items.append(child);
        items.append(allItems(child));
    }
    return items;
}

// The icon glyphs under `root`: the items that draw a symbol of the icon font (they have its
// `symbols` table).
inline QList<QQuickItem*> iconGlyphs(QQuickItem* root) {
    QList<QQuickItem*> glyphs;
    for (QQuickItem* item : allItems(root)) {
        if (item->property("symbols").isValid()) {
            glyphs.append(item);
        }
    }
    return glyphs;
}

// The first item under `under` with this object name, depth first; null when there is none.
inline QQuickItem* findItem(QQuickItem* under, const QString& name) {
    for (QQuickItem* child : under->childItems()) {
        if (child->objectName() == name) {
            return child;
        }
        if (QQuickItem* found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace quorvel::testing
