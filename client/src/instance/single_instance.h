#pragma once

// One client per user. The first start listens on a local server (a named pipe on Windows, a
// socket file in the user's runtime folder elsewhere) that only the same account may open; a
// later start connects to it, asks it to show its window and ends without building a window or
// a controller of its own, so two clients never fight over one tunnel. A later start that was
// given a `vless://` link passes the link on instead, and the running client opens it (brings its
// window forward with the link in the settings sheet). The server's name is per user, so two
// users of one machine each get their own client.

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <chrono>

namespace quorvel {

// The request a later start sends, and the reply that confirms the window is being shown. A
// later start with a link sends `openRequestPrefix`, the link in UTF-8 and a line feed instead;
// the reply `openedReplyLine` confirms that the running client took the link.
inline const QByteArray showRequestLine = QByteArrayLiteral("show\n");
inline const QByteArray showReplyLine = QByteArrayLiteral("shown\n");
inline const QByteArray openRequestPrefix = QByteArrayLiteral("open ");
inline const QByteArray openedReplyLine = QByteArrayLiteral("opened\n");

// How long a later start waits to reach the running client, and then for its reply. The running
// client answers from its event loop, which a busy start-up or a loaded machine may hold up for
// a while; a later start that gives up still ends (see `claim`).
inline constexpr std::chrono::milliseconds instanceConnectLimit{3000};
inline constexpr std::chrono::milliseconds instanceReplyLimit{5000};

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Role {
        First,      // no client of this user runs: this one goes on, listening for later starts
        HandedOver, // a client runs and was asked to show its window: this one ends
    };
    Q_ENUM(Role)

    explicit SingleInstance(QString serverName, QObject* parent = nullptr);

    // Asks the running client to show its window, or to open `link` when one is given (checked
    // with `isOfferedLink`); when none answers the connection, removes a
    // socket left by a client that crashed and starts listening. A client that accepted the
    // connection but did not reply in time still counts: it runs, and a second one would take
    // its tunnel away. Blocks at most the two limits above. When listening fails this client
    // goes on alone (logged); one client is better than none.
    Role claim(const QString& link = QString());

    // After a hand-over: whether the running client confirmed the request in time.
    bool handOverConfirmed() const { return handOverConfirmed_; }

    bool isListening() const { return server_.isListening(); }
    // Stops listening, so that a start meanwhile becomes the first (the same client started
    // again with other rights), and starts again when that start did not happen.
    void stopListening() { server_.close(); }
    void listen();
    const QString& serverName() const { return serverName_; }

signals:
    // A later start asked for the window.
    void showRequested();
    // A later start passed on a link (one that `isOfferedLink` takes).
    void linkReceived(const QString& link);

private:
    Role handOver(const QByteArray& request);
    void serve(QLocalSocket* socket);
    void answer(QLocalSocket* socket);

    QString serverName_;
    QLocalServer server_;
    bool handOverConfirmed_ = false;
};

// The server name of the account with this home folder: "quorvel-unified-" and a digest of the
// folder (which differs between accounts), in the user's runtime folder where the platform has one.
QString instanceServerNameFor(const QString& homeFolder);
// This user's server name.
QString defaultInstanceServerName();

} // namespace quorvel
