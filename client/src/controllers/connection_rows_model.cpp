#include "controllers/connection_rows_model.h"

#include "controllers/vpn_controller.h"

#include <QSet>
#include <QTimeZone>
#include <array>

namespace quorvel {

namespace {

const QString unknownProgram = QStringLiteral("Неизвестная программа");
const QString unknownTime = QStringLiteral("—");
const QString timeOfDayFormat = QStringLiteral("HH:mm:ss");
const QString otherDayFormat = QStringLiteral("dd.MM HH:mm");
// Marks a second connection of the same key (same host, program and start), kept apart.
const QChar repeatMark = u'#';

struct RouteMark {
    ConnectionRoute route;
    QString text;
    QString colour; // "#RRGGBB"
};

// The drawer's colours for "С VPN" and "Без VPN"; a refusal in red, anything else in grey (the
// last row).
const std::array routeMarks = {
    RouteMark{ConnectionRoute::proxy, QStringLiteral("VPN"), QStringLiteral("#81F0C6")},
    RouteMark{ConnectionRoute::direct, QStringLiteral("Напрямую"), QStringLiteral("#69D9FF")},
    RouteMark{ConnectionRoute::block, QStringLiteral("Заблокировано"), QStringLiteral("#FF7A8A")},
    RouteMark{ConnectionRoute::other, QStringLiteral("Неизвестно"), QStringLiteral("#8C9BB3")},
};

const RouteMark& markOf(ConnectionRoute route) {
    for (const RouteMark& mark : routeMarks) {
        if (mark.route == route) {
            return mark;
        }
    }
    return routeMarks.back();
}

QDateTime inZoneOf(qint64 msecs, const QDateTime& now) {
    return QDateTime::fromMSecsSinceEpoch(msecs, now.timeZone());
}

} // namespace

QString ConnectionRowsModel::markText(ConnectionRoute route) {
    return markOf(route).text;
}

QString ConnectionRowsModel::markColour(ConnectionRoute route) {
    return markOf(route).colour;
}

QString ConnectionRowsModel::hostText(const ConnectionEntry& entry) {
    if (entry.port == 0) {
        return entry.host;
    }
    // An IPv6 address is put in brackets, so that its colons are not read as the port's.
    const QString host = entry.host.contains(u':') ? u'[' + entry.host + u']' : entry.host;
    return host + u':' + QString::number(entry.port);
}

QString ConnectionRowsModel::programText(const ConnectionEntry& entry) {
    return entry.program.isEmpty() ? unknownProgram : entry.program;
}

QString ConnectionRowsModel::trafficText(const ConnectionEntry& entry) {
    return QStringLiteral("↑ %1  ↓ %2")
        .arg(VpnController::_formatBytes(entry.upload), VpnController::_formatBytes(entry.download));
}

QString ConnectionRowsModel::networkText(const ConnectionEntry& entry) {
    return entry.network.toUpper();
}

QString ConnectionRowsModel::startText(qint64 startedMs, const QDateTime& now) {
    if (startedMs <= 0) {
        return unknownTime;
    }
    const QDateTime started = inZoneOf(startedMs, now);
    return started.toString(started.date() == now.date() ? timeOfDayFormat : otherDayFormat);
}

QStringList ConnectionRowsModel::keysOf(const QList<ConnectionEntry>& connections) {
    QStringList keys;
    keys.reserve(connections.size());
    QHash<QString, int> seen;
    for (const ConnectionEntry& entry : connections) {
        QString key = QStringList{entry.network, entry.host, QString::number(entry.port), entry.program,
                                  QString::number(entry.startedMs)}
                          .join(u'\n');
        const int repeats = seen[key]++;
        if (repeats > 0) {
            key += repeatMark + QString::number(repeats);
        }
        keys.append(std::move(key));
    }
    return keys;
}

void ConnectionRowsModel::setConnections(const QList<ConnectionEntry>& connections, const QDateTime& now) {
    const bool otherDay = now_.isValid() && inZoneOf(now_.toMSecsSinceEpoch(), now).date() != now.date();
    now_ = now;
    const QStringList keys = keysOf(connections);
    const QSet<QString> open(keys.begin(), keys.end());
    removeClosed(open);
    // What is left is in the report; the report's order decides where each row stands.
    QSet<QString> present;
    for (const Row& row : rows_) {
        present.insert(row.key);
    }
    for (int at = 0; at < keys.size(); ++at) {
        if (!present.contains(keys.at(at))) {
            at += insertNew(connections, keys, at, present) - 1;
            continue;
        }
        const int from = rowOfKey(keys.at(at), at);
        if (from != at) {
            beginMoveRows(QModelIndex(), from, from, QModelIndex(), at);
            rows_.move(from, at);
            endMoveRows();
        }
        update(at, connections.at(at));
    }
    if (otherDay && !rows_.isEmpty()) {
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {TimeRole});
    }
}

void ConnectionRowsModel::removeClosed(const QSet<QString>& open) {
    int last = static_cast<int>(rows_.size()) - 1;
    while (last >= 0) {
        if (open.contains(rows_.at(last).key)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !open.contains(rows_.at(first - 1).key)) {
            --first;
        }
        beginRemoveRows(QModelIndex(), first, last);
        rows_.remove(first, last - first + 1);
        endRemoveRows();
        last = first - 1;
    }
}

int ConnectionRowsModel::insertNew(const QList<ConnectionEntry>& connections, const QStringList& keys, int at,
                                   const QSet<QString>& present) {
    int end = at;
    while (end < keys.size() && !present.contains(keys.at(end))) {
        ++end;
    }
    beginInsertRows(QModelIndex(), at, end - 1);
    for (int i = at; i < end; ++i) {
        rows_.insert(i, Row{keys.at(i), connections.at(i)});
    }
    endInsertRows();
    return end - at;
}

void ConnectionRowsModel::update(int row, const ConnectionEntry& entry) {
    ConnectionEntry& held = rows_[row].entry;
    QList<int> roles;
    if (held.upload != entry.upload || held.download != entry.download) {
        roles << TrafficRole;
    }
    if (held.route != entry.route) {
        roles << MarkRole << MarkColourRole << ViaVpnRole;
    }
    if (roles.isEmpty()) {
        return;
    }
    held = entry;
    const QModelIndex changed = index(row);
    emit dataChanged(changed, changed, roles);
}

int ConnectionRowsModel::rowOfKey(const QString& key, int from) const {
    for (int row = from; row < rows_.size(); ++row) {
        if (rows_.at(row).key == key) {
            return row;
        }
    }
    return -1;
}

int ConnectionRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ConnectionRowsModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const ConnectionEntry& entry = rows_.at(index.row()).entry;
    switch (role) {
    case HostRole:
        return hostText(entry);
    case ProgramRole:
        return programText(entry);
    case MarkRole:
        return markText(entry.route);
    case MarkColourRole:
        return markColour(entry.route);
    case TrafficRole:
        return trafficText(entry);
    case TimeRole:
        return startText(entry.startedMs, now_);
    case NetworkRole:
        return networkText(entry);
    case ViaVpnRole:
        return entry.route == ConnectionRoute::proxy;
    default:
        break;
    }
    return {};
}

QHash<int, QByteArray> ConnectionRowsModel::roleNames() const {
    return {{HostRole, "host"},       {ProgramRole, "program"},
            {MarkRole, "mark"},       {MarkColourRole, "markColour"},
            {TrafficRole, "traffic"}, {TimeRole, "startTime"},
            {NetworkRole, "network"}, {ViaVpnRole, "viaVpn"}};
}

void ConnectionFilterModel::setRouteFilter(ConnectionsFilter filter) {
    if (filter_ == filter) {
        return;
    }
    filter_ = filter;
    invalidateFilter();
}

void ConnectionFilterModel::setQuery(const QString& query) {
    const QString trimmed = query.trimmed();
    if (query_ == trimmed) {
        return;
    }
    query_ = trimmed;
    invalidateFilter();
}

bool ConnectionFilterModel::accepts(const ConnectionEntry& entry, ConnectionsFilter filter,
                                    const QString& query) {
    if (filter == ConnectionsFilter::vpnOnly && entry.route != ConnectionRoute::proxy) {
        return false;
    }
    if (filter == ConnectionsFilter::directOnly && entry.route != ConnectionRoute::direct) {
        return false;
    }
    const QString trimmed = query.trimmed();
    return trimmed.isEmpty() || entry.host.contains(trimmed, Qt::CaseInsensitive) ||
           entry.program.contains(trimmed, Qt::CaseInsensitive);
}

bool ConnectionFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    const auto* rows = qobject_cast<const ConnectionRowsModel*>(sourceModel());
    if (rows == nullptr || sourceParent.isValid()) {
        return false;
    }
    return accepts(rows->entryAt(sourceRow), filter_, query_);
}

} // namespace quorvel
