#pragma once

// The client's only road to the backend program. Every command first goes to the long-lived
// backend daemon on 127.0.0.1 (started here when it does not answer, restarted once when a
// request fails) and, when that road fails for a reason other than a timeout or an internal
// error, runs the backend once with the command words as arguments. Each reply becomes a client
// record; each failure one message (see `ClientFailure`).
//
// Each command waits for its reply for its budget in the backend and a margin
// (common/command_budgets.h). A command that changes the tunnel or its files ("connect",
// "install-runtime", "update-runtime", "save-config") and ran out of that time is never sent
// again: the backend may still be doing it. The service ends only the daemon it started, through
// its own process handle, and never while another command is in flight: a restart that would cut
// such a command off is skipped and the request goes to the running daemon again.
//
// All operations run on the caller's event loop and never block it; several may be in flight
// at once. Nothing is cached: the executable is looked up and a fresh connection opened for
// every command.

#include "services/backend_api.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quorvel {

// The backend's executable file name on this platform.
#ifdef Q_OS_WIN
inline const QString backendExecutableName = QStringLiteral("quorvel_backend.exe");
#else
inline const QString backendExecutableName = QStringLiteral("quorvel_backend");
#endif

inline constexpr quint16 defaultDaemonPort = 46721;

class BackendService final : public BackendApi {
public:
    struct Settings {
        // The daemon's port on 127.0.0.1, also passed to the daemon it starts.
        quint16 daemonPort = defaultDaemonPort;
        // First place to look for the backend; empty means beside the running client.
        QString besideClientExecutable = QString();
        // Second place: the backend in the developers' build tree, fixed at build time.
        QString developmentExecutable = defaultDevelopmentExecutable();
        // Multiplies the reply limits of commands so that tests can run into them quickly;
        // messages still name the real limits. The ping and connect limits stay.
        double replyLimitScale = 1.0;
        // Whether this client has administrator rights. A daemon without them that the client did
        // not start (left by a client without them) is then asked to quit and replaced by one that
        // inherits the client's rights.
        bool elevated = false;
        // Starts the user's elevated-start task, whose daemon has administrator rights; false when
        // there is none or it could not be started. When no daemon answers, this comes before a
        // daemon of the client's own.
        std::function<bool()> startElevatedTask = {};

        static QString defaultDevelopmentExecutable();
    };

    BackendService();
    explicit BackendService(Settings settings);
    BackendService(const BackendService&) = delete;
    BackendService& operator=(const BackendService&) = delete;
    // Ends a daemon that is still held, so no child outlives the service.
    ~BackendService() override;

    QCoro::Task<ClientResult<BackendStatus>> status() override;
    // On the daemon road alone, once: a restarted daemon or a one-shot run would ask the
    // geolocation service again, and a one-shot run knows nothing of the backend's own spacing
    // of the lookups.
    QCoro::Task<ClientResult<DirectAddress>> directAddress() override;
    QCoro::Task<ClientResult<AppConfigModel>> getConfig() override;
    QCoro::Task<ClientResult<void>> saveConfig(AppConfigModel config) override;
    QCoro::Task<ClientResult<void>> connect() override;
    QCoro::Task<ClientResult<void>> disconnect() override;
    QCoro::Task<ClientResult<void>> installOrUpdateRuntime() override;
    QCoro::Task<ClientResult<RuntimeUpdate>> updateRuntime() override;
    QCoro::Task<ClientResult<QList<InstalledApp>>> listInstalledApps() override;
    QCoro::Task<ClientResult<SpeedTestResult>> runSpeedtest(QString mode) override;
    QCoro::Task<ClientResult<QList<RouteTestResult>>> runRouteTest() override;
    QCoro::Task<ClientResult<ConnectionList>> connections() override;
    QCoro::Task<> dispose() override;

    // Runs one command (first word the command, the rest its arguments) and returns the whole
    // reply object. A timeout fails with "Превышено время ожидания backend (<n> сек)", <n> being
    // the command's reply limit.
    QCoro::Task<ClientResult<QJsonObject>> _runJson(QStringList words);

    // How long the service waits for the reply of `command`: its budget in the backend and the
    // client's margin, in whole seconds.
    static std::chrono::seconds _replyLimit(const QString& command);
    // Whether a command that ran out of time may be sent again: only those that change nothing
    // when they run twice.
    static bool _mayResend(const QString& command);

    // What a daemon's ping reply tells.
    struct DaemonPing {
        bool elevated = false;
        // The elevated-start task's daemon is still doing its logon start (the clean-up after the
        // last session and the connect on launch).
        bool logonStart = false;
    };
    // The daemon's answer to a ping within its limits; nothing when it does not answer.
    QCoro::Task<std::optional<DaemonPing>> _probeDaemon();
    // True when the daemon answers a ping within its limits.
    QCoro::Task<bool> _pingDaemon();

    // The first candidate executable that exists, or "Не найден quorvel_backend.exe".
    ClientResult<QString> _resolveBackendExecutable() const;

    // The reply itself when its "ok" is true; otherwise a failure with the localized "error".
    static ClientResult<QJsonObject> _parseDaemonResponse(const QJsonObject& reply);

    // Replaces known backend error texts by the client's own message, keeping a cause the backend
    // gives after its marker; others stay unchanged.
    static QString _localizeError(const QString& reply);

    // Whether a daemon process started by this service is held.
    bool holdsDaemon() const { return daemon_ != nullptr; }
    // Commands sent and not yet answered or given up.
    int commandsInFlight() const { return commandsInFlight_; }

private:
    QCoro::Task<ClientResult<QJsonObject>> _sendViaDaemon(QString executable, QStringList words,
                                                          bool retryAllowed);
    QCoro::Task<ClientResult<void>> _ensureDaemonReady(QString executable);
    QCoro::Task<ClientResult<void>> _startDaemon(QString executable);
    // Starts the elevated-start task and waits for its daemon; false when there is no task or its
    // daemon does not answer.
    QCoro::Task<bool> _startElevatedTask();
    // Waits, within a limit, until the daemon's logon start is done.
    QCoro::Task<> _waitForLogonStart();
    // Whether the daemon that answered `ping` should be used rather than replaced.
    bool keepsDaemon(const DaemonPing& ping) const;
    // Asks a daemon this service did not start to quit and waits until its port is free; false
    // when it refused or is still there.
    QCoro::Task<bool> _replaceDaemon();
    QCoro::Task<ClientResult<void>> _restartDaemon(QString executable);
    QCoro::Task<ClientResult<QJsonObject>> _requestDaemon(QStringList words);
    QCoro::Task<ClientResult<QJsonObject>> _runDirect(QString executable, QStringList words);

    // Runs a command that replies with nothing the caller needs.
    QCoro::Task<ClientResult<void>> runCommand(QStringList words);
    QCoro::Task<ClientResult<BackendStatus>> fetchStatus();
    // True while commands other than `own` of the caller's are in flight: the daemon then serves
    // them and must not be ended.
    bool othersInFlight(int own) const { return commandsInFlight_ > own; }
    // Ends the held daemon (errors ignored) and waits a little for it to go; forgets it at once, so
    // a command meanwhile starts a fresh one.
    QCoro::Task<> endDaemon();
    std::chrono::milliseconds scaledReplyLimit(const QString& command) const;

    Settings settings_;
    std::unique_ptr<QProcess> daemon_;
    int commandsInFlight_ = 0;
};

} // namespace quorvel
