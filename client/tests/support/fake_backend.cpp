#include "fake_backend.h"

#include <QCoro/QCoroSignal>

namespace quorvel::testing {

FakeBackend::FakeBackend() = default;

void FakeBackend::queueStatuses(std::initializer_list<BackendStatus> statuses) {
    for (const BackendStatus& status : statuses) {
        statusReplies.enqueue(status);
    }
}

void FakeBackend::holdOnce(const QString& call, int later) {
    heldOnce_[call].insert(callCounts_.value(call) + 1 + later);
}

void FakeBackend::release(const QString& call) {
    auto& gates = waiting_[call];
    if (gates.empty()) {
        qFatal("no call of %s is held", qPrintable(call));
    }
    // The gate outlives the resumed call, which may still be running when `open` returns.
    opened_.push_back(std::move(gates.front()));
    gates.pop_front();
    opened_.back()->open();
}

int FakeBackend::waiting(const QString& call) const {
    const auto found = waiting_.find(call);
    return found == waiting_.end() ? 0 : static_cast<int>(found->second.size());
}

// Replies are copied to a local before `co_return`: g++ 12 moves from a member named there.
QCoro::Task<> FakeBackend::enter(QString call) {
    calls.append(call);
    co_await waitIfHeld(call);
}

QCoro::Task<> FakeBackend::waitIfHeld(QString call) {
    const int number = ++callCounts_[call];
    if (heldOnce_[call].remove(number)) {
        auto& gates = waiting_[call];
        gates.push_back(std::make_unique<Gate>());
        Gate* own = gates.back().get();
        co_await qCoro(own, &Gate::opened);
    } else if (held.contains(call)) {
        co_await qCoro(&gate, &Gate::opened);
    }
}

QCoro::Task<ClientResult<BackendStatus>> FakeBackend::status() {
    ClientResult<BackendStatus> reply = statusReplies.isEmpty() ? steadyStatus : statusReplies.dequeue();
    co_await enter(QStringLiteral("status"));
    co_return reply;
}

QCoro::Task<ClientResult<DirectAddress>> FakeBackend::directAddress() {
    directAddressCalls.append(std::chrono::steady_clock::now());
    co_await waitIfHeld(QStringLiteral("direct-address"));
    auto reply = directAddressReply;
    co_return reply;
}

QCoro::Task<ClientResult<AppConfigModel>> FakeBackend::getConfig() {
    co_await enter(QStringLiteral("get-config"));
    auto reply = configReply;
    co_return reply;
}

QCoro::Task<ClientResult<void>> FakeBackend::saveConfig(AppConfigModel config) {
    co_await enter(QStringLiteral("save-config ") + QString::fromUtf8(config.toJson()));
    auto reply = saveReply;
    co_return reply;
}

QCoro::Task<ClientResult<void>> FakeBackend::connect() {
    co_await enter(QStringLiteral("connect"));
    auto reply = connectReply;
    co_return reply;
}

QCoro::Task<ClientResult<void>> FakeBackend::disconnect() {
    co_await enter(QStringLiteral("disconnect"));
    auto reply = disconnectReply;
    co_return reply;
}

QCoro::Task<ClientResult<void>> FakeBackend::installOrUpdateRuntime() {
    co_await enter(QStringLiteral("install-runtime"));
    auto reply = installReply;
    co_return reply;
}

QCoro::Task<ClientResult<RuntimeUpdate>> FakeBackend::updateRuntime() {
    co_await enter(QStringLiteral("update-runtime"));
    auto reply = updateReply;
    co_return reply;
}

QCoro::Task<ClientResult<QList<InstalledApp>>> FakeBackend::listInstalledApps() {
    co_await enter(QStringLiteral("list-apps"));
    const auto names = appsReply;
    if (!names) {
        co_return failWith(names.error());
    }
    if (programsReply) {
        co_return *programsReply;
    }
    QList<InstalledApp> apps;
    for (const QString& name : *names) {
        apps.append({{}, name});
    }
    co_return apps;
}

QCoro::Task<ClientResult<SpeedTestResult>> FakeBackend::runSpeedtest(QString mode) {
    co_await enter(QStringLiteral("speedtest ") + mode);
    auto reply = speedReply;
    co_return reply;
}

QCoro::Task<ClientResult<QList<RouteTestResult>>> FakeBackend::runRouteTest() {
    co_await enter(QStringLiteral("route-test"));
    auto reply = routeReply;
    co_return reply;
}

QCoro::Task<ClientResult<ConnectionList>> FakeBackend::connections() {
    co_await enter(QStringLiteral("connections"));
    auto reply = connectionsReply;
    co_return reply;
}

QCoro::Task<> FakeBackend::dispose() {
    co_await enter(QStringLiteral("dispose"));
}

BackendStatus readyStatus(bool connected) {
    BackendStatus status;
    status.connected = connected;
    status.xrayInstalled = true;
    status.appRoutingReady = true;
    return status;
}

DirectAddress userAddress() {
    return DirectAddress{.ip = QStringLiteral("198.51.100.23"),
                         .country = QStringLiteral("Russia"),
                         .countryCode = QStringLiteral("RU"),
                         .city = QStringLiteral("Novosibirsk")};
}

} // namespace quorvel::testing
