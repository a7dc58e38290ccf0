#include "instance/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTimer>

namespace quorvel {

Q_DECLARE_LOGGING_CATEGORY(shellLog)

namespace {

const QString serverNamePrefix = QStringLiteral("quorvel-unified-");
// Enough of the digest to keep accounts apart; short enough for a socket path's length limit.
constexpr qsizetype homeDigestLength = 16;
// A request is one short line; anything longer is not ours.
constexpr qint64 requestLineLimit = 64;

int asMsecs(std::chrono::milliseconds limit) {
    return static_cast<int>(limit.count());
}

// Waits for a whole line, which may arrive in pieces, until the deadline.
bool waitForLine(QLocalSocket& socket, QDeadlineTimer deadline) {
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            return false;
        }
    }
    return true;
}

} // namespace

SingleInstance::SingleInstance(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)) {
    // Only this account may connect: the pipe's DACL on Windows, the socket file's mode elsewhere.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            serve(socket);
        }
    });
}

SingleInstance::Role SingleInstance::claim() {
    if (handOver() == Role::HandedOver) {
        return Role::HandedOver;
    }
    listen();
    return Role::First;
}

SingleInstance::Role SingleInstance::handOver() {
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(asMsecs(instanceConnectLimit))) {
        return Role::First;
    }
    const QDeadlineTimer deadline(instanceReplyLimit);
    socket.write(showRequestLine);
    socket.waitForBytesWritten(asMsecs(instanceReplyLimit));
    if (!waitForLine(socket, deadline) || socket.readLine(requestLineLimit) != showReplyLine) {
        qCWarning(shellLog) << "the running client did not confirm showing its window";
    }
    socket.disconnectFromServer();
    return Role::HandedOver;
}

void SingleInstance::listen() {
    // Nobody answered, so a socket file still there was left by a client that crashed; on
    // Windows the pipe goes with its process and this does nothing.
    QLocalServer::removeServer(serverName_);
    if (!server_.listen(serverName_)) {
        qCWarning(shellLog) << "cannot listen for later starts:" << server_.errorString();
    }
}

void SingleInstance::serve(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A connection that never sends its line is dropped rather than kept for ever.
    QTimer::singleShot(instanceReplyLimit, socket, [socket] { socket->abort(); });
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
    // On Windows the pipe may have been read before the signal was connected.
    if (socket->bytesAvailable() > 0) {
        answer(socket);
    }
}

void SingleInstance::answer(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > requestLineLimit) {
            socket->abort();
        }
        return;
    }
    if (socket->readLine(requestLineLimit) != showRequestLine) {
        socket->abort();
        return;
    }
    emit showRequested();
    socket->write(showReplyLine);
    socket->flush();
    socket->disconnectFromServer();
}

QString instanceServerNameFor(const QString& homeFolder) {
    const QByteArray digest =
        QCryptographicHash::hash(homeFolder.toUtf8(), QCryptographicHash::Sha256).toHex();
    const QString name = serverNamePrefix + QString::fromLatin1(digest.left(homeDigestLength));
#ifdef Q_OS_WIN
    // A bare name is a pipe below \\.\pipe\, one namespace for every account: the digest keeps
    // them apart.
    return name;
#else
    // The user's own runtime folder (0700) rather than the shared temporary folder.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
#endif
}

QString defaultInstanceServerName() {
    return instanceServerNameFor(QDir::homePath());
}

} // namespace quorvel
