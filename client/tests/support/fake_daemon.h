#pragma once

// A scripted stand-in for the backend daemon: a TCP listener on 127.0.0.1 that records every
// request line and answers as the test says, or holds the connection open without answering.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel::testing {

// A port on 127.0.0.1 that was free a moment ago.
quint16 freeLoopbackPort();

class FakeDaemon : public QObject {
    Q_OBJECT

public:
    // The reply line (without its line feed) to one request, or nothing to never answer.
    using Responder = std::function<std::optional<QByteArray>(const QJsonObject& request)>;

    explicit FakeDaemon(quint16 port);

    bool listen();
    // Stops listening and drops every open connection.
    void close();
    bool isListening() const { return server_.isListening(); }

    // How a ping is met: a pong, a connection held open without a word, or one closed at once
    // without a reply.
    enum class PingAnswer { pong, silence, hangUp };

    // Pings are answered with a pong unless told otherwise; everything else goes to the
    // responder, which by default answers {"ok":true}.
    void setResponder(Responder responder) { responder_ = std::move(responder); }
    void setAnswerPings(bool answer) { pingAnswer_ = answer ? PingAnswer::pong : PingAnswer::silence; }
    void setPingAnswer(PingAnswer answer) { pingAnswer_ = answer; }
    // Whether the pong says the daemon has administrator rights; nothing leaves the member out,
    // as a daemon of an older version does.
    void setPingElevated(std::optional<bool> elevated) { pingElevated_ = elevated; }
    // The next `pings` pongs say that the daemon's logon start is under way ("logon_start").
    void setLogonStartPings(int pings) { logonStartPings_ = pings; }

    // Every request line received, in order, pings included.
    const QList<QByteArray>& lines() const { return lines_; }
    // The "cmd" of every request but pings.
    QStringList commands() const;
    int pings() const;

    // Answers the requests of `command` that the responder left unanswered and whose connection
    // is still open; returns how many were answered.
    int answerWaiting(const QString& command, const QByteArray& line);
    // How many requests of `command` wait for an answer on an open connection.
    int waiting(const QString& command) const;

private:
    void accept();
    void serve(QTcpSocket* socket);

    quint16 port_;
    QTcpServer server_;
    Responder responder_;
    PingAnswer pingAnswer_ = PingAnswer::pong;
    std::optional<bool> pingElevated_;
    int logonStartPings_ = 0;
    QList<QByteArray> lines_;
    QList<QTcpSocket*> held_;
    // Connections whose request got no answer, with the request's command.
    QList<QPair<QPointer<QTcpSocket>, QString>> unanswered_;
};

} // namespace quorvel::testing
