#include "fake_daemon.h"

#include <QJsonDocument>

namespace quorvel::testing {

namespace {
const QByteArray pongLine = R"({"ok":true,"pong":true})";
const QByteArray okLine = R"({"ok":true})";
const QString pingCommand = QStringLiteral("ping");
} // namespace

quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

FakeDaemon::FakeDaemon(quint16 port)
    : port_(port), responder_([](const QJsonObject&) { return std::optional<QByteArray>(okLine); }) {
    QObject::connect(&server_, &QTcpServer::newConnection, this, &FakeDaemon::accept);
}

bool FakeDaemon::listen() {
    return server_.listen(QHostAddress::LocalHost, port_);
}

void FakeDaemon::close() {
    server_.close();
    for (QTcpSocket* socket : held_) {
        socket->abort();
        socket->deleteLater();
    }
    held_.clear();
}

QStringList FakeDaemon::commands() const {
    QStringList names;
    for (const QByteArray& line : lines_) {
        const QString command =
            QJsonDocument::fromJson(line).object().value(QStringLiteral("cmd")).toString();
        if (command != pingCommand) {
            names.append(command);
        }
    }
    return names;
}

int FakeDaemon::pings() const {
    return static_cast<int>(lines_.size() - commands().size());
}

int FakeDaemon::answerWaiting(const QString& command, const QByteArray& line) {
    int answered = 0;
    for (const auto& [socket, asked] : unanswered_) {
        if (socket && asked == command && socket->state() == QAbstractSocket::ConnectedState) {
            socket->write(line + '\n');
            socket->disconnectFromHost();
            ++answered;
        }
    }
    unanswered_.removeIf([&command](const auto& entry) { return entry.second == command; });
    return answered;
}

int FakeDaemon::waiting(const QString& command) const {
    int count = 0;
    for (const auto& [socket, asked] : unanswered_) {
        count += socket && asked == command && socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    }
    return count;
}

void FakeDaemon::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        held_.append(socket);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
    }
}

void FakeDaemon::serve(QTcpSocket* socket) {
    if (!socket->canReadLine()) {
        return;
    }
    QByteArray line = socket->readLine();
    line.chop(1);
    lines_.append(line);
    const QJsonObject request = QJsonDocument::fromJson(line).object();
    std::optional<QByteArray> reply;
    if (request.value(QStringLiteral("cmd")).toString() == pingCommand) {
        switch (pingAnswer_) {
        case PingAnswer::pong:
            reply = !pingElevated_   ? pongLine
                    : *pingElevated_ ? QByteArray(R"({"elevated":true,"ok":true,"pong":true})")
                                     : QByteArray(R"({"elevated":false,"ok":true,"pong":true})");
            if (logonStartPings_ > 0) {
                --logonStartPings_;
                reply = QByteArray(R"({"elevated":true,"logon_start":true,"ok":true,"pong":true})");
            }
            break;
        case PingAnswer::silence:
            return;
        case PingAnswer::hangUp:
            socket->disconnectFromHost();
            return;
        }
    } else {
        reply = responder_(request);
    }
    if (!reply) {
        unanswered_.append({socket, request.value(QStringLiteral("cmd")).toString()});
        return;
    }
    socket->write(*reply + '\n');
    socket->disconnectFromHost();
}

} // namespace quorvel::testing
