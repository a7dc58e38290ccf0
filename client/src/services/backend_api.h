#pragma once

// What the controller needs from the backend: one asynchronous operation per backend command.
// `BackendService` is the real one; tests give the controller a scripted one.

#include "models/backend_models.h"
#include "models/client_failure.h"
#include "models/connection_list.h"
#include "models/installed_app.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>

namespace quorvel {

class BackendApi {
public:
    virtual ~BackendApi() = default;

    virtual QCoro::Task<ClientResult<BackendStatus>> status() = 0;
    // Looks up the address this machine has on its own route ("direct-address"), for display
    // while no tunnel is up. Asked once: a failure is final, and no second road is tried.
    virtual QCoro::Task<ClientResult<DirectAddress>> directAddress() = 0;
    virtual QCoro::Task<ClientResult<AppConfigModel>> getConfig() = 0;
    virtual QCoro::Task<ClientResult<void>> saveConfig(AppConfigModel config) = 0;
    virtual QCoro::Task<ClientResult<void>> connect() = 0;
    // On success the daemon this client started is stopped too, unless other commands are still
    // in flight there, so the next command starts a fresh one.
    virtual QCoro::Task<ClientResult<void>> disconnect() = 0;
    // Downloads the runtime when it is missing ("install-runtime").
    virtual QCoro::Task<ClientResult<void>> installOrUpdateRuntime() = 0;
    // Replaces the core only when the latest release is newer than the installed one
    // ("update-runtime"); the backend stops the tunnel when it does.
    virtual QCoro::Task<ClientResult<RuntimeUpdate>> updateRuntime() = 0;
    virtual QCoro::Task<ClientResult<QList<InstalledApp>>> listInstalledApps() = 0;
    // `mode` is "direct" or "vpn".
    virtual QCoro::Task<ClientResult<SpeedTestResult>> runSpeedtest(QString mode) = 0;
    virtual QCoro::Task<ClientResult<QList<RouteTestResult>>> runRouteTest() = 0;
    // The tunnel's open connections ("connections"); an empty list with a note when the backend
    // cannot tell.
    virtual QCoro::Task<ClientResult<ConnectionList>> connections() = 0;
    // Stops the tunnel and the daemon this client started; never fails.
    virtual QCoro::Task<> dispose() = 0;
};

} // namespace quorvel
