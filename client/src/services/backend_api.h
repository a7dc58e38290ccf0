#pragma once

// What the controller needs from the backend: one asynchronous operation per backend command.
// `BackendService` is the real one; tests give the controller a scripted one.

#include "models/backend_models.h"
#include "models/client_failure.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>

namespace quorvel {

class BackendApi {
public:
    virtual ~BackendApi() = default;

    virtual QCoro::Task<ClientResult<BackendStatus>> status() = 0;
    virtual QCoro::Task<ClientResult<AppConfigModel>> getConfig() = 0;
    virtual QCoro::Task<ClientResult<void>> saveConfig(AppConfigModel config) = 0;
    virtual QCoro::Task<ClientResult<void>> connect() = 0;
    // On success the daemon is stopped too, so the next command starts a fresh one.
    virtual QCoro::Task<ClientResult<void>> disconnect() = 0;
    virtual QCoro::Task<ClientResult<void>> installOrUpdateRuntime() = 0;
    virtual QCoro::Task<ClientResult<QStringList>> listInstalledApps() = 0;
    // `mode` is "direct" or "vpn".
    virtual QCoro::Task<ClientResult<SpeedTestResult>> runSpeedtest(QString mode) = 0;
    virtual QCoro::Task<ClientResult<QList<RouteTestResult>>> runRouteTest() = 0;
    // Stops the tunnel and every process of ours; never fails.
    virtual QCoro::Task<> dispose() = 0;
};

} // namespace quorvel
