#include "fake_backend.h"

#include <QCoro/QCoroSignal>

namespace quorvel::testing {

QCoro::Task<> RecordingKiller::endByImageName(QString imageName) {
    ended.append(imageName);
    co_return;
}

FakeBackend::FakeBackend() = default;

QCoro::Task<> FakeBackend::enter(QString call) {
    calls.append(call);
    if (held.contains(call)) {
        co_await qCoro(&gate, &Gate::opened);
    }
}

QCoro::Task<ClientResult<BackendStatus>> FakeBackend::status() {
    co_await enter(QStringLiteral("status"));
    if (statusReplies.isEmpty()) {
        co_return steadyStatus;
    }
    co_return statusReplies.dequeue();
}

QCoro::Task<ClientResult<AppConfigModel>> FakeBackend::getConfig() {
    co_await enter(QStringLiteral("get-config"));
    co_return configReply;
}

QCoro::Task<ClientResult<void>> FakeBackend::saveConfig(AppConfigModel config) {
    co_await enter(QStringLiteral("save-config ") + QString::fromUtf8(config.toJson()));
    co_return saveReply;
}

QCoro::Task<ClientResult<void>> FakeBackend::connect() {
    co_await enter(QStringLiteral("connect"));
    co_return connectReply;
}

QCoro::Task<ClientResult<void>> FakeBackend::disconnect() {
    co_await enter(QStringLiteral("disconnect"));
    co_return disconnectReply;
}

QCoro::Task<ClientResult<void>> FakeBackend::installOrUpdateRuntime() {
    co_await enter(QStringLiteral("install-runtime"));
    co_return installReply;
}

QCoro::Task<ClientResult<QStringList>> FakeBackend::listInstalledApps() {
    co_await enter(QStringLiteral("list-apps"));
    co_return appsReply;
}

QCoro::Task<ClientResult<SpeedTestResult>> FakeBackend::runSpeedtest(QString mode) {
    co_await enter(QStringLiteral("speedtest ") + mode);
    co_return speedReply;
}

QCoro::Task<ClientResult<QList<RouteTestResult>>> FakeBackend::runRouteTest() {
    co_await enter(QStringLiteral("route-test"));
    co_return routeReply;
}

QCoro::Task<> FakeBackend::dispose() { co_await enter(QStringLiteral("dispose")); }

BackendStatus readyStatus(bool connected) {
    BackendStatus status;
    status.connected = connected;
    status.xrayInstalled = true;
    status.appRoutingReady = true;
    return status;
}

} // namespace quorvel::testing
