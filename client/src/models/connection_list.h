#pragma once

// The tunnel's open connections as the backend reports them with "connections": newest first,
// each with its host, the program that opened it, where the core sent it and the bytes it moved,
// and the core's totals. When the backend cannot tell (not connected, or a core without its
// control interface) the list is empty and `note` says why, in Russian, for the user.
//
// Decoding is as strict as the other records': a missing or null member takes its default, a
// member of another JSON type is an internal error and no list is built.

#include "models/client_failure.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace quorvel {

// Where the core sent a connection.
enum class ConnectionRoute {
    proxy,  // through the tunnel
    direct, // around it, straight to the host
    block,  // refused by a rule
    other,  // a route this client does not know; shown as such, never as one of the above
};

struct ConnectionEntry {
    QString host;    // a name or an address
    int port = 0;    // 0 when the backend gave none
    QString program; // the program's image name ("Telegram.exe"); empty when unknown
    ConnectionRoute route = ConnectionRoute::other;
    qint64 upload = 0;    // bytes sent so far
    qint64 download = 0;  // bytes received so far
    qint64 startedMs = 0; // Unix milliseconds; 0 when unknown
    QString network;      // "tcp" or "udp" as the backend writes it

    static ClientResult<ConnectionEntry> fromJson(const QJsonObject& object);

    bool operator==(const ConnectionEntry&) const = default;
};

// The whole reply of "connections".
struct ConnectionList {
    // The backend sends at most this many; more are cut off here too.
    static constexpr qsizetype maxEntries = 300;

    QList<ConnectionEntry> connections;
    qint64 downloadTotal = 0;
    qint64 uploadTotal = 0;
    QString note; // why the list is empty; empty when it is not empty for a reason

    static ClientResult<ConnectionList> fromReply(const QJsonObject& reply);

    bool operator==(const ConnectionList&) const = default;
};

// The route named by the backend's word: "proxy", "direct" or "block"; anything else is `other`.
ConnectionRoute connectionRouteFrom(const QString& word);

} // namespace quorvel
