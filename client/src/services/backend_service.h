#pragma once

// The client's only road to the backend program. Every command first goes to the long-lived
// backend daemon on 127.0.0.1 (started here when it does not answer, restarted once when a
// request fails) and, when that road fails for a reason other than a timeout or an internal
// error, runs the backend once with the command words as arguments. Each reply becomes a client
// record; each failure one message (see `ClientFailure`).
//
// All operations run on the caller's event loop and never block it; several may be in flight
// at once. Nothing is cached: the executable is looked up and a fresh connection opened for
// every command.

#include "services/backend_api.h"
#include "services/process_killer.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <chrono>
#include <memory>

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
        // Multiplies the reply limits of commands (15 s to 240 s) so that tests can run into
        // them quickly; messages still name the real limits. The ping and connect limits stay.
        double replyLimitScale = 1.0;
        // Ends processes by image name; null means the platform's way.
        std::shared_ptr<ProcessKiller> processKiller = nullptr;

        static QString defaultDevelopmentExecutable();
    };

    BackendService();
    explicit BackendService(Settings settings);
    BackendService(const BackendService&) = delete;
    BackendService& operator=(const BackendService&) = delete;
    // Ends a daemon that is still held, so no child outlives the service.
    ~BackendService() override;

    QCoro::Task<ClientResult<BackendStatus>> status() override;
    QCoro::Task<ClientResult<AppConfigModel>> getConfig() override;
    QCoro::Task<ClientResult<void>> saveConfig(AppConfigModel config) override;
    QCoro::Task<ClientResult<void>> connect() override;
    QCoro::Task<ClientResult<void>> disconnect() override;
    QCoro::Task<ClientResult<void>> installOrUpdateRuntime() override;
    QCoro::Task<ClientResult<QStringList>> listInstalledApps() override;
    QCoro::Task<ClientResult<SpeedTestResult>> runSpeedtest(QString mode) override;
    QCoro::Task<ClientResult<QList<RouteTestResult>>> runRouteTest() override;
    QCoro::Task<> dispose() override;

    // Runs one command (first word the command, the rest its arguments) and returns the whole
    // reply object. A timeout fails with "Превышено время ожидания backend (<n> сек)".
    QCoro::Task<ClientResult<QJsonObject>> _runJson(QStringList words, std::chrono::seconds timeout);

    // True when the daemon answers a ping within its limits.
    QCoro::Task<bool> _pingDaemon();

    // The first candidate executable that exists, or "Не найден quorvel_backend.exe".
    ClientResult<QString> _resolveBackendExecutable() const;

    // The reply itself when its "ok" is true; otherwise a failure with the localized "error".
    static ClientResult<QJsonObject> _parseDaemonResponse(const QJsonObject& reply);

    // Replaces known backend error texts by the client's own message; others stay unchanged.
    static QString _localizeError(const QString& text);

    // Whether a daemon process started by this service is held.
    bool holdsDaemon() const { return daemon_ != nullptr; }

private:
    QCoro::Task<ClientResult<QJsonObject>> _sendViaDaemon(QString executable, QStringList words,
                                                          std::chrono::seconds timeout, bool retryAllowed);
    QCoro::Task<ClientResult<void>> _ensureDaemonReady(QString executable);
    QCoro::Task<ClientResult<void>> _startDaemon(QString executable);
    QCoro::Task<ClientResult<void>> _restartDaemon(QString executable);
    QCoro::Task<ClientResult<QJsonObject>> _requestDaemon(QStringList words, std::chrono::seconds timeout);
    QCoro::Task<ClientResult<QJsonObject>> _runDirect(QString executable, QStringList words,
                                                      std::chrono::seconds timeout);

    // Runs a command that replies with nothing the caller needs.
    QCoro::Task<ClientResult<void>> runCommand(QStringList words, std::chrono::seconds timeout);
    QCoro::Task<ClientResult<BackendStatus>> fetchStatus(std::chrono::seconds timeout);
    // Ends the held daemon, ignoring errors, and forgets it.
    void terminateDaemon();
    std::chrono::milliseconds replyLimit(std::chrono::seconds timeout) const;

    Settings settings_;
    std::unique_ptr<QProcess> daemon_;
};

} // namespace quorvel
