#include "models/connection_list.h"

#include "models/json_members.h"

#include <QJsonArray>
#include <limits>

namespace quorvel {

namespace {

const QString connectionsKey = QStringLiteral("connections");
constexpr qint64 highestPort = std::numeric_limits<quint16>::max();

} // namespace

ConnectionRoute connectionRouteFrom(const QString& word) {
    if (word == u"proxy") {
        return ConnectionRoute::proxy;
    }
    if (word == u"direct") {
        return ConnectionRoute::direct;
    }
    if (word == u"block") {
        return ConnectionRoute::block;
    }
    return ConnectionRoute::other;
}

ClientResult<ConnectionEntry> ConnectionEntry::fromJson(const QJsonObject& object) {
    MemberReader read(object);
    ConnectionEntry entry;
    entry.host = read.string(QStringLiteral("host"), QString()).trimmed();
    const qint64 port = read.integer(QStringLiteral("port"));
    entry.program = read.string(QStringLiteral("program"), QString()).trimmed();
    entry.route = connectionRouteFrom(read.string(QStringLiteral("route"), QString()));
    entry.upload = read.integer(QStringLiteral("upload"));
    entry.download = read.integer(QStringLiteral("download"));
    entry.startedMs = read.integer(QStringLiteral("started_ms"));
    entry.network = read.string(QStringLiteral("network"), QString());
    if (read.failure()) {
        return failWith(*read.failure());
    }
    if (port < 0 || port > highestPort) {
        return failWith(ClientFailure::internal(QStringLiteral("a connection's port is out of range")));
    }
    entry.port = static_cast<int>(port);
    return entry;
}

ClientResult<ConnectionList> ConnectionList::fromReply(const QJsonObject& reply) {
    const auto elements = arrayMember(reply, connectionsKey);
    if (!elements) {
        return failWith(elements.error());
    }
    ConnectionList list;
    for (const QJsonValue& element : *elements) {
        if (list.connections.size() == maxEntries) {
            break;
        }
        if (!element.isObject()) {
            return failWith(ClientFailure::internal(QStringLiteral("a connection is not an object")));
        }
        // The reader keeps a reference: the object must outlive it.
        const QJsonObject object = element.toObject();
        auto entry = ConnectionEntry::fromJson(object);
        if (!entry) {
            return failWith(entry.error());
        }
        list.connections.append(std::move(*entry));
    }
    MemberReader read(reply);
    list.downloadTotal = read.integer(QStringLiteral("download_total"));
    list.uploadTotal = read.integer(QStringLiteral("upload_total"));
    list.note = read.string(QStringLiteral("note"), QString()).trimmed();
    if (read.failure()) {
        return failWith(*read.failure());
    }
    return list;
}

} // namespace quorvel
