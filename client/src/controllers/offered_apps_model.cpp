/*
 * Keeps the offered rows together with a list of their entries, by which `setRows` tells a change
 * of marks from a change of offer. The same entries in the same order update single rows in place;
 * anything else resets the model.
 */
#include "controllers/offered_apps_model.h"

#include <QVariantMap>

namespace quorvel {

namespace {

QStringList entriesOf(const QVariantList& rows) {
    QStringList entries;
    entries.reserve(rows.size());
    for (const QVariant& row : rows) {
        entries.append(row.toMap().value(QStringLiteral("entry")).toString());
    }
    return entries;
}

} // namespace

void OfferedAppsModel::setRows(const QVariantList& rows) {
    QStringList entries = entriesOf(rows);
    if (entries != entries_) {
        beginResetModel();
        entries_ = std::move(entries);
        rows_ = rows;
        endResetModel();
        return;
    }
    // Equal entry lists mean equal lengths, so `i` is valid in both row lists.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows.at(i) != rows_.at(i)) {
            rows_[i] = rows.at(i);
            const QModelIndex changed = index(static_cast<int>(i));
            emit dataChanged(changed, changed);
        }
    }
}

int OfferedAppsModel::rowCount(const QModelIndex& parent) const {
    // Items of a flat list have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant OfferedAppsModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    // An unknown role gives an empty name and thus an invalid QVariant.
    const QByteArray name = roleNames().value(role);
    return name.isEmpty() ? QVariant() : rows_.at(index.row()).toMap().value(QString::fromLatin1(name));
}

QHash<int, QByteArray> OfferedAppsModel::roleNames() const {
    return {{EntryRole, "entry"},
            {DisplayNameRole, "displayName"},
            {DetailRole, "detail"},
            {IconRole, "iconKey"},
            {SelectedRole, "selected"}};
}

} // namespace quorvel
