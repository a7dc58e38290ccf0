#pragma once

// What the home screen shows, ready to draw: the button label and the badge of the connection
// state, the address and location lines, the elapsed time, the traffic and ping figures and the
// route pill. It reads the controller and keeps no state of its own; the round control and the
// action card's button both call `toggleConnection`.

#include "controllers/vpn_controller.h"

#include <QObject>
#include <QPointer>

namespace quorvel {

class HomeScreenModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(quorvel::VpnController* controller READ controller WRITE setController NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY changed)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY changed)
    Q_PROPERTY(QString connectionLabel READ connectionLabel NOTIFY changed)
    Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY changed)
    Q_PROPERTY(QString ip READ ip NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY changed)
    Q_PROPERTY(QString pingText READ pingText NOTIFY changed)
    Q_PROPERTY(QString receivedTraffic READ receivedTraffic NOTIFY changed)
    Q_PROPERTY(QString sentTraffic READ sentTraffic NOTIFY changed)
    Q_PROPERTY(bool routeUsable READ routeUsable NOTIFY changed)
    Q_PROPERTY(QString routingTitle READ routingTitle NOTIFY changed)
    Q_PROPERTY(QString locationTitle READ locationTitle NOTIFY changed)
    Q_PROPERTY(QString locationCaption READ locationCaption NOTIFY changed)
    Q_PROPERTY(QString locationSummary READ locationSummary NOTIFY changed)
    Q_PROPERTY(QString locationFlagSource READ locationFlagSource NOTIFY changed)

public:
    explicit HomeScreenModel(QObject* parent = nullptr);
    explicit HomeScreenModel(VpnController* controller, QObject* parent = nullptr);

    VpnController* controller() const { return controller_; }
    void setController(VpnController* controller);

    // Connects or disconnects; nothing while a connect or disconnect runs.
    Q_INVOKABLE void toggleConnection();

    // A connect or disconnect is running; the connection controls do not react.
    bool busy() const;
    bool isConnected() const;
    bool isConnecting() const;
    // "ПОДКЛЮЧИТЬ", "ПОДКЛЮЧЕНИЕ...", "ОТКЛЮЧЕНИЕ...", "ОТКЛЮЧИТЬ".
    QString connectionLabel() const;
    QString badgeText() const;
    // The elapsed time as HH:MM:SS, with as many hour digits as needed (at least two).
    QString elapsedText() const;
    QString ip() const;
    QString message() const;
    bool hasMessage() const { return !message().isEmpty(); }
    // `pingMs` followed by " ms".
    QString pingText() const;
    QString receivedTraffic() const;
    QString sentTraffic() const;
    // The route pill's dot is green: in application mode when application routing is ready,
    // in any other mode always.
    bool routeUsable() const;
    QString routingTitle() const;
    // The active location's name, and a space and its flag emoji when there is no flag picture;
    // empty while the location has no name (the card then shows the caption alone).
    QString locationTitle() const;
    QString locationCaption() const;
    // The active location's name, " • " and its caption; the caption alone while it has no name.
    QString locationSummary() const;
    // "qrc:/..." of the flag picture drawn beside the title; empty when there is none.
    QString locationFlagSource() const;

signals:
    void changed();

private:
    VpnController::VpnStatus status() const;
    ServerLocation location() const;

    QPointer<VpnController> controller_;
};

} // namespace quorvel
