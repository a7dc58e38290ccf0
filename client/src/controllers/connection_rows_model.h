#pragma once

// The connections view's rows as list models. `ConnectionRowsModel` holds every reported
// connection and follows each new report in place: a connection keeps its row while it stays
// open (only the figures that changed are announced), closed ones leave and new ones come in,
// so the list neither starts over nor redraws rows that did not change on every poll.
// `ConnectionFilterModel` shows the rows of one route and of a search over host and program.

#include "models/connection_list.h"

#include <QAbstractListModel>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSortFilterProxyModel>
#include <QString>

namespace quorvel {

class ConnectionRowsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        HostRole = Qt::UserRole + 1, // host and port: "example.com:443", "[2001:db8::1]:443"
        ProgramRole,    // the program's image name, or "Неизвестная программа"
        MarkRole,       // "VPN", "Напрямую", "Заблокировано" or "Неизвестно"
        MarkColourRole, // "#RRGGBB" of the mark
        TrafficRole,    // "↑ 1.50 КБ  ↓ 10.0 МБ"
        TimeRole,       // the start time: "14:03:12", "05.03 14:03" on another day
        NetworkRole,    // "TCP", "UDP", or empty
        ViaVpnRole,     // the connection goes through the tunnel
    };

    using QAbstractListModel::QAbstractListModel;

    // Takes a new report. `now` gives the day and the time zone the start times are shown in.
    void setConnections(const QList<ConnectionEntry>& connections, const QDateTime& now);

    const ConnectionEntry& entryAt(int row) const { return rows_.at(row).entry; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    static QString markText(ConnectionRoute route);
    static QString markColour(ConnectionRoute route);
    static QString hostText(const ConnectionEntry& entry);
    static QString programText(const ConnectionEntry& entry);
    static QString trafficText(const ConnectionEntry& entry);
    static QString networkText(const ConnectionEntry& entry);
    // The start time in `now`'s time zone; the date too when it is not `now`'s day.
    static QString startText(qint64 startedMs, const QDateTime& now);

private:
    struct Row {
        QString key; // what stays the same for one connection from report to report
        ConnectionEntry entry;
    };

    static QStringList keysOf(const QList<ConnectionEntry>& connections);
    void removeClosed(const QSet<QString>& open);
    // Inserts, at `at`, the new connections that begin there; returns how many.
    int insertNew(const QList<ConnectionEntry>& connections, const QStringList& keys, int at,
                  const QSet<QString>& present);
    void update(int row, const ConnectionEntry& entry);
    int rowOfKey(const QString& key, int from) const;

    QList<Row> rows_;
    QDateTime now_;
};

// Which connections the view lists.
enum class ConnectionsFilter { all, vpnOnly, directOnly };

class ConnectionFilterModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

    void setRouteFilter(ConnectionsFilter filter);
    // Rows whose host or program contains the trimmed query, letter case aside; all when empty.
    void setQuery(const QString& query);

    static bool accepts(const ConnectionEntry& entry, ConnectionsFilter filter, const QString& query);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    ConnectionsFilter filter_ = ConnectionsFilter::all;
    QString query_;
};

} // namespace quorvel
