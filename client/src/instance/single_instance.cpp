#include "instance/single_instance.h"

#include "links/link_argument.h"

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
// A request is one line, at most a link's; anything longer is not ours. A character of the link
// takes at most three bytes in UTF-8.
constexpr qint64 utf8BytesPerCharacter = 3;
const qint64 requestLineLimit = openRequestPrefix.size() + utf8BytesPerCharacter * maxOfferedLinkLength + 1;
const QByteArray lineEnd = QByteArrayLiteral("\n");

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

QByteArray requestFor(const QString& link) {
    return link.isEmpty() ? showRequestLine : openRequestPrefix + link.toUtf8() + lineEnd;
}

// The link of an open request, checked again: the line comes from another process.
std::optional<QString> linkOfRequest(const QByteArray& line) {
    if (!line.startsWith(openRequestPrefix) || !line.endsWith(lineEnd)) {
        return std::nullopt;
    }
    const QByteArray bytes =
        line.sliced(openRequestPrefix.size(), line.size() - openRequestPrefix.size() - 1);
    const QString link = QString::fromUtf8(bytes);
    if (link.toUtf8() != bytes || !isOfferedLink(link)) {
        return std::nullopt;
    }
    return link;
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

SingleInstance::Role SingleInstance::claim(const QString& link) {
    if (handOver(requestFor(isOfferedLink(link) ? link : QString())) == Role::HandedOver) {
        return Role::HandedOver;
    }
    listen();
    return Role::First;
}

SingleInstance::Role SingleInstance::handOver(const QByteArray& request) {
    QLocalSocket socket;
    socket.connectToServer(serverName_);
    if (!socket.waitForConnected(asMsecs(instanceConnectLimit))) {
        return Role::First;
    }
    const QDeadlineTimer deadline(instanceReplyLimit);
    socket.write(request);
    socket.waitForBytesWritten(asMsecs(instanceReplyLimit));
    const QByteArray expected = request == showRequestLine ? showReplyLine : openedReplyLine;
    handOverConfirmed_ = waitForLine(socket, deadline) && socket.readLine(requestLineLimit) == expected;
    if (!handOverConfirmed_) {
        qCWarning(shellLog) << "the running client did not confirm the request";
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
    const QByteArray line = socket->readLine(requestLineLimit);
    const std::optional<QString> link = linkOfRequest(line);
    if (line != showRequestLine && !link) {
        socket->abort();
        return;
    }
    if (link) {
        // Without the link itself: it carries the server's user id.
        qCInfo(shellLog) << "a later start passed on a link";
        emit linkReceived(*link);
    } else {
        emit showRequested();
    }
    socket->write(link ? openedReplyLine : showReplyLine);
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
