#pragma once

// The picker's offered rows as a list model, so that the list keeps its place when only the
// marks change (a tap) and starts over only when other entries are offered (a search, a
// manual entry, the fetched programs).

#include <QAbstractListModel>
#include <QStringList>
#include <QVariantList>

namespace quorvel {

class OfferedAppsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        EntryRole = Qt::UserRole + 1, // the entry as the backend or the user wrote it
        DisplayNameRole,              // the friendly name shown in bold
        DetailRole,                   // the second line; empty when it is not shown
        IconRole,                     // the icon key ("iconKey"; "icon" is taken in delegates)
        SelectedRole,                 // the entry is in the current list
    };

    using QAbstractListModel::QAbstractListModel;

    // Takes rows as the view-model builds them (maps with the role names as keys).
    void setRows(const QVariantList& rows);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QStringList entries_;
    QVariantList rows_;
};

} // namespace quorvel
