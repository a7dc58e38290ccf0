#pragma once

// The client's single holder of connection state. Screens read its properties and call its
// actions; it calls the backend through its own `BackendApi` and, after each change, emits
// `changed()` and calls every listener synchronously, in the order they were added.
//
// Everything runs on the event loop that created it: the actions are coroutines that interleave
// only at their waits and never block the loop. The controller must outlive the actions it has
// started; the application disposes it only at exit.

#include "models/backend_models.h"
#include "models/server_location.h"
#include "services/backend_api.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>
#include <QVariant>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace quorvel {

class VpnController : public QObject {
    Q_OBJECT
    Q_PROPERTY(VpnStatus status READ status NOTIFY changed)
    Q_PROPERTY(qint64 elapsedSeconds READ elapsedSeconds NOTIFY changed)
    Q_PROPERTY(double connectProgress READ connectProgress NOTIFY changed)
    Q_PROPERTY(qint64 rxBytes READ rxBytes NOTIFY changed)
    Q_PROPERTY(qint64 txBytes READ txBytes NOTIFY changed)
    Q_PROPERTY(qint64 pingMs READ pingMs NOTIFY changed)
    Q_PROPERTY(QString ip READ ip NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(QString country READ country NOTIFY changed)
    Q_PROPERTY(QString city READ city NOTIFY changed)
    Q_PROPERTY(bool xrayInstalled READ xrayInstalled NOTIFY changed)
    Q_PROPERTY(bool windowsProxyEnabled READ windowsProxyEnabled NOTIFY changed)
    Q_PROPERTY(QString routingMode READ routingMode NOTIFY changed)
    Q_PROPERTY(bool appRoutingReady READ appRoutingReady NOTIFY changed)
    Q_PROPERTY(QString appRoutingNote READ appRoutingNote NOTIFY changed)
    Q_PROPERTY(bool initializing READ initializing NOTIFY changed)
    Q_PROPERTY(bool runningDirectSpeedTest READ runningDirectSpeedTest NOTIFY changed)
    Q_PROPERTY(bool runningVpnSpeedTest READ runningVpnSpeedTest NOTIFY changed)
    Q_PROPERTY(bool runningRouteTest READ runningRouteTest NOTIFY changed)
    Q_PROPERTY(QVariant directSpeedResult READ directSpeedResultValue NOTIFY changed)
    Q_PROPERTY(QVariant vpnSpeedResult READ vpnSpeedResultValue NOTIFY changed)
    Q_PROPERTY(QVariantList routeResults READ routeResultValues NOTIFY changed)
    Q_PROPERTY(quorvel::AppConfigModel config READ config NOTIFY changed)
    Q_PROPERTY(bool pollInFlight READ pollInFlight NOTIFY pollInFlightChanged)
    Q_PROPERTY(int missedPolls READ missedPolls NOTIFY missedPollsChanged)
    Q_PROPERTY(QString receivedTraffic READ receivedTraffic NOTIFY changed)
    Q_PROPERTY(QString sentTraffic READ sentTraffic NOTIFY changed)
    Q_PROPERTY(bool isSelectedAppsMode READ isSelectedAppsMode NOTIFY changed)
    Q_PROPERTY(bool isFullTunnelMode READ isFullTunnelMode NOTIFY changed)
    Q_PROPERTY(QString routingTitle READ routingTitle NOTIFY changed)
    Q_PROPERTY(quorvel::ServerLocation activeLocation READ activeLocation NOTIFY changed)
    Q_PROPERTY(QString accessKeyPreview READ accessKeyPreview NOTIFY changed)
    // Shown for a while when the backend has brought the tunnel back by itself; empty otherwise.
    Q_PROPERTY(QString recoveryNotice READ recoveryNotice NOTIFY changed)

public:
    // The connection state. QML reaches enum values only when they begin with a capital letter.
    enum class VpnStatus {
        Disconnected,  // no tunnel; the round control offers to connect
        Connecting,    // a connect is running; progress is drawn
        Disconnecting, // a disconnect is running
        Connected,     // the backend confirmed the tunnel; time and traffic count
    };
    Q_ENUM(VpnStatus)

    // Which speed test to run; the lower-case names are the mode words sent to the backend.
    enum class SpeedTestMode { Direct, Vpn };
    Q_ENUM(SpeedTestMode)

    // Long enough to be read by a user who has only just come back to the computer.
    static constexpr std::chrono::milliseconds recoveryNoticeDuration{8000};

    // The shortest time between two lookups of the direct address. The geolocation service takes
    // only so many requests a minute from one address, and a connect's route checks ask it too.
    static constexpr std::chrono::seconds directAddressSpacing{60};

    // Whether the 1 s and 2 s tickers run. Tests stop them and call the tick steps themselves.
    enum class Tickers { running, stopped };

    using Listener = std::function<void()>;
    using ListenerId = quint64;

    // Starts the tickers and `initialize()` without waiting for it.
    explicit VpnController(std::shared_ptr<BackendApi> backend, Tickers tickers = Tickers::running,
                           QObject* parent = nullptr);
    // With the real backend service.
    explicit VpnController(QObject* parent = nullptr);
    ~VpnController() override;

    ListenerId addListener(Listener listener);
    void removeListener(ListenerId id);

    // Actions. Those returning `ClientResult` show a failure in `message` and pass it on; the
    // others show it and never fail.
    QCoro::Task<> initialize();
    QCoro::Task<> toggleConnection();
    QCoro::Task<> connect();
    QCoro::Task<> disconnect();
    QCoro::Task<ClientResult<void>> saveConfig(AppConfigModel config);
    // Asks the backend to replace the core when a newer release exists, then reads the status
    // (the backend stops the tunnel when it replaces the core, and only then).
    QCoro::Task<ClientResult<RuntimeUpdate>> updateRuntime();
    QCoro::Task<ClientResult<QList<InstalledApp>>> listInstalledApps();
    // The tunnel's open connections, for the connections view, which shows a failure itself: the
    // controller's state and message stay as they are.
    QCoro::Task<ClientResult<ConnectionList>> listConnections();
    QCoro::Task<> runSpeedCheck(SpeedTestMode mode);
    QCoro::Task<> runRouteDiagnostics();
    // Stops both tickers, lets the backend service dispose itself without waiting for it, and
    // drops every listener.
    void dispose();
    // The same, but finishes only when the backend service has stopped the tunnel and its
    // processes: the program awaits it at exit, where nothing would run a detached disposal.
    QCoro::Task<> disposeAndWait();
    // The user's session ends: sends `disconnect` whatever the state shows (a connect may be under
    // way) and leaves the state and the message alone. The task holds the backend service, not
    // the controller, so it may outlive the controller.
    QCoro::Task<ClientResult<void>> disconnectForSessionEnd();

    // The actions the screens start from QML: each starts the coroutine and returns at once.
    Q_INVOKABLE void requestToggleConnection();
    Q_INVOKABLE void requestSaveConfig(const quorvel::AppConfigModel& config);
    Q_INVOKABLE void requestUpdateRuntime();
    Q_INVOKABLE void requestSpeedCheck(quorvel::VpnController::SpeedTestMode mode);
    Q_INVOKABLE void requestRouteDiagnostics();

    // Steps the actions and tickers are made of.
    // Applies a status; while a connect or disconnect runs, everything but the connection state
    // and the progress, which belong to that sequence.
    void _applyStatus(const BackendStatus& s);
    QCoro::Task<> _pollStatusTick();
    void _elapsedTick();
    // Stores `value` clamped to 0..1 when it differs by at least 0.001 from the current one.
    void _setConnectProgress(double value, bool notify = true);
    QCoro::Task<> _refreshStatusAfterConnect();
    // Whether a saved link is worth a connect nobody asked for at this moment: a "vless://"
    // link with a user id, a server and a "pbk" value, the parts the backend cannot do without.
    // The backend's parser has the last word; this keeps a start-up connect from failing on a
    // link that was never set up.
    static bool _isConnectableLink(const QString& link);
    // Once per launch, after the start-up's first status: connects when the configuration asks
    // for it, the saved link is connectable and nothing is connected or under way yet.
    QCoro::Task<> _connectOnLaunch();
    // The public address shown when the status cannot be read right after a connect: the VPN
    // server's host from the stored link, "Недоступно" when the link names none.
    QString _serverFallbackAddress() const;
    // Asks for a lookup of the direct address while disconnected: at once, or when the spacing
    // since the last one has passed. It runs from the event loop, and only if the state is still
    // disconnected then.
    void _requestDirectAddress();
    // The lookup itself; a failure leaves the shown address as it is.
    QCoro::Task<> _lookUpDirectAddress();
    // For tests: another spacing than `directAddressSpacing`.
    void _setDirectAddressSpacing(std::chrono::milliseconds spacing) { directAddressSpacing_ = spacing; }
    // "0 Б", "5.00 Б", "1.50 КБ", "10.0 КБ", "100 МБ"; at most "ТБ".
    static QString _formatBytes(qint64 n);
    // The notice for a recovery the backend reports with `cause`.
    static QString _recoveryNoticeText(const QString& cause);
    // The notice's time is up.
    void _clearRecoveryNotice();

    VpnStatus status() const { return status_; }
    std::chrono::seconds elapsed() const { return elapsed_; }
    qint64 elapsedSeconds() const { return elapsed_.count(); }
    double connectProgress() const { return connectProgress_; }
    qint64 rxBytes() const { return rxBytes_; }
    qint64 txBytes() const { return txBytes_; }
    qint64 pingMs() const { return pingMs_; }
    QString ip() const { return ip_; }
    QString message() const { return message_; }
    QString country() const { return country_; }
    QString city() const { return city_; }
    bool xrayInstalled() const { return xrayInstalled_; }
    bool windowsProxyEnabled() const { return windowsProxyEnabled_; }
    QString routingMode() const { return routingMode_; }
    bool appRoutingReady() const { return appRoutingReady_; }
    QString appRoutingNote() const { return appRoutingNote_; }
    bool initializing() const { return initializing_; }
    bool runningDirectSpeedTest() const { return runningDirectSpeedTest_; }
    bool runningVpnSpeedTest() const { return runningVpnSpeedTest_; }
    bool runningRouteTest() const { return runningRouteTest_; }
    const std::optional<SpeedTestResult>& directSpeedResult() const { return directSpeedResult_; }
    const std::optional<SpeedTestResult>& vpnSpeedResult() const { return vpnSpeedResult_; }
    const QList<RouteTestResult>& routeResults() const { return routeResults_; }
    AppConfigModel config() const { return config_; }
    bool pollInFlight() const { return pollInFlight_; }
    int missedPolls() const { return missedPolls_; }
    QString recoveryNotice() const { return recoveryNotice_; }

    QString receivedTraffic() const { return _formatBytes(rxBytes_); }
    QString sentTraffic() const { return _formatBytes(txBytes_); }
    bool isSelectedAppsMode() const;
    bool isFullTunnelMode() const;
    QString routingTitle() const;
    ServerLocation activeLocation() const;
    QString accessKeyPreview() const;

    // A connect or disconnect is running; the connection controls do not react.
    bool busy() const;
    // The time parts of an elapsed duration: HH:MM:SS with as many hour digits as needed.
    static QString _formatElapsed(std::chrono::seconds elapsed);

signals:
    // Emitted with every notification, before the listeners are called.
    void changed();
    void pollInFlightChanged();
    void missedPollsChanged();
    // A lookup of the direct address has ended, with or without an answer.
    void directAddressLookupEnded();

private:
    void notify();
    // Every change of the connection state and every applied status counts as newer than a
    // status reply that was asked for before it; such a reply is then dropped.
    quint64 epoch() const { return epoch_; }
    void enterState(VpnStatus status);
    // A connect or disconnect ends with the status it fetched: that sets the state.
    void endSequenceWith(const BackendStatus& s);
    void takeStateFrom(const BackendStatus& s);
    // Everything a status carries besides the connection state; notifies.
    void applyStatusFields(const BackendStatus& s);
    // The address and the places of a status. While no tunnel is up the status knows no address:
    // the direct address stands in, once looked up.
    void takeAddressFrom(const BackendStatus& s);
    void showDirectAddress();
    // A connect waits for a lookup of the direct address under way, so that the geolocation
    // service never meets it and the connect's own route checks at once.
    QCoro::Task<> directAddressLookupSettled();
    void lookUpDirectAddressIfDue();
    // Zero when a lookup may be made now.
    std::chrono::milliseconds untilDirectAddressDue() const;
    // Shows the notice when the status reports a recovery this client has not seen yet. The first
    // status only tells what happened before the client looked, and shows nothing.
    void takeRecoveryFrom(const BackendStatus& s);
    void setPollInFlight(bool inFlight);
    void setMissedPolls(int missed);
    void stopTickersAndListeners();
    void show(const ClientFailure& failure);
    QCoro::Task<std::optional<ClientFailure>> initializeSteps();
    QCoro::Task<std::optional<ClientFailure>> connectSteps();
    QCoro::Task<std::optional<ClientFailure>> disconnectSteps();
    // Fetches a status and applies it unless something newer happened meanwhile.
    QCoro::Task<ClientResult<void>> applyFreshStatus();
    QVariant directSpeedResultValue() const;
    QVariant vpnSpeedResultValue() const;
    QVariantList routeResultValues() const;

    std::shared_ptr<BackendApi> backend_;
    QTimer elapsedTicker_;
    QTimer statusTicker_;
    std::map<ListenerId, Listener> listeners_;
    ListenerId nextListenerId_ = 0;

    VpnStatus status_ = VpnStatus::Disconnected;
    std::chrono::seconds elapsed_{0};
    double connectProgress_ = 0;
    qint64 rxBytes_ = 0;
    qint64 txBytes_ = 0;
    qint64 pingMs_;
    QString ip_ = unavailableIp;
    QString message_;
    QString country_ = unknownCountry;
    QString city_ = unknownCity;
    // The place of the last applied report in each role, worked out once per report rather than
    // at every read of the home screen's bindings.
    ServerLocation reportedWhileConnected_ = ServerLocation::vpnServer();
    ServerLocation reportedOtherwise_ = ServerLocation::currentLocation();
    bool xrayInstalled_ = false;
    bool windowsProxyEnabled_ = false;
    QString routingMode_ = selectedAppsMode;
    bool appRoutingReady_ = false;
    QString appRoutingNote_ = appRoutingPendingNote;
    bool initializing_ = true;
    bool runningDirectSpeedTest_ = false;
    bool runningVpnSpeedTest_ = false;
    bool runningRouteTest_ = false;
    std::optional<SpeedTestResult> directSpeedResult_;
    std::optional<SpeedTestResult> vpnSpeedResult_;
    QList<RouteTestResult> routeResults_;
    AppConfigModel config_;
    bool pollInFlight_ = false;
    int missedPolls_ = 0;
    quint64 epoch_ = 0;
    std::optional<qint64> seenRecoveryUnix_; // none until the first status is applied
    QString recoveryNotice_;
    QTimer recoveryNoticeTimer_;
    std::optional<DirectAddress> directAddress_;
    bool directAddressLookupRunning_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastDirectAddressLookup_;
    std::chrono::milliseconds directAddressSpacing_ = directAddressSpacing;
    // Single-shot: the next lookup of the direct address, when it is due.
    QTimer directAddressTimer_;
    // The start-up applied its status (no connect or disconnect came first).
    bool launchStatusApplied_ = false;
    bool launchConnectConsidered_ = false;
};

} // namespace quorvel
