#pragma once

// A scripted stand-in for the backend the controller calls: every operation answers from what
// the test set (and can be held at a gate).

#include "services/backend_api.h"

#include <QHash>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>

namespace quorvel::testing {

// Opened by the test to let held operations go on.
class Gate : public QObject {
    Q_OBJECT

public:
    void open() { emit opened(); }

signals:
    void opened();
};

class FakeBackend final : public BackendApi {
public:
    FakeBackend();

    QCoro::Task<ClientResult<BackendStatus>> status() override;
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

    // Replies of `status()` in turn; when none is queued, `steadyStatus` answers.
    QQueue<ClientResult<BackendStatus>> statusReplies;
    void queueStatuses(std::initializer_list<BackendStatus> statuses);
    BackendStatus steadyStatus;
    // A backend that cannot look the address up, unless the test says otherwise.
    ClientResult<DirectAddress> directAddressReply =
        failWith(ClientFailure::ordinary(QStringLiteral("direct address lookup failed")));
    ClientResult<AppConfigModel> configReply = AppConfigModel();
    ClientResult<void> saveReply;
    ClientResult<void> connectReply;
    ClientResult<void> disconnectReply;
    ClientResult<void> installReply;
    ClientResult<RuntimeUpdate> updateReply =
        RuntimeUpdate{.runtime = {.singBoxInstalled = true, .xrayInstalled = true},
                      .version = QStringLiteral("1.13.2"),
                      .updated = true};
    // Names that stand for themselves, as a backend without `programs` lists them; a failure here
    // fails the listing either way.
    ClientResult<QStringList> appsReply = QStringList();
    // The programs with names and image names, when set.
    std::optional<QList<InstalledApp>> programsReply;
    ClientResult<SpeedTestResult> speedReply = SpeedTestResult();
    ClientResult<QList<RouteTestResult>> routeReply = QList<RouteTestResult>();
    ClientResult<ConnectionList> connectionsReply = ConnectionList();

    // Every call in order: "status", "connect", "speedtest vpn", ...; the lookups of the direct
    // address, which the controller makes at moments of its own, only in `directAddressCalls`.
    QStringList calls;
    // When each lookup of the direct address was asked; held and released as "direct-address".
    QList<std::chrono::steady_clock::time_point> directAddressCalls;
    // Operations (by their call text) that wait at `gate` until the test opens it.
    QSet<QString> held;
    Gate gate;

    // Holds one future call of `call` at a gate of its own: the next one, or the one after
    // `later` further calls. A status reply is taken from the queue when the call is made, so
    // a held status answers with what was queued for it.
    void holdOnce(const QString& call, int later = 0);
    // Lets the oldest call of `call` that waits at its own gate go on.
    void release(const QString& call);
    // How many calls of `call` wait at their own gates.
    int waiting(const QString& call) const;

private:
    QCoro::Task<> enter(QString call);
    QCoro::Task<> waitIfHeld(QString call);

    QHash<QString, int> callCounts_;
    QHash<QString, QSet<int>> heldOnce_;
    std::map<QString, std::deque<std::unique_ptr<Gate>>> waiting_;
    std::deque<std::unique_ptr<Gate>> opened_;
};

// A status that reports the runtime present, application routing ready, and `connected`.
BackendStatus readyStatus(bool connected);

// What the lookup of the direct address finds: 198.51.100.23 in Novosibirsk, Russia ("RU").
DirectAddress userAddress();

} // namespace quorvel::testing
