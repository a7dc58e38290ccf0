// The VPN controller over a scripted backend: the connect and disconnect sequences with their
// progress and messages, the status poll's patience, the tests' flags, and the derived values.

#include "controllers/vpn_controller.h"
#include "fake_backend.h"
#include "run_task.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

using VpnStatus = VpnController::VpnStatus;
using namespace std::chrono_literals;

namespace {

// A controller with stopped tickers over a fake backend whose status reports the runtime
// present and application routing ready, not connected. Construction runs `initialize()`, which
// ends at once because the fake answers without waiting.
struct Rig {
    std::shared_ptr<FakeBackend> backend = makeBackend();
    VpnController controller{backend, VpnController::Tickers::stopped};

    static std::shared_ptr<FakeBackend> makeBackend() {
        auto backend = std::make_shared<FakeBackend>();
        backend->steadyStatus = readyStatus(false);
        return backend;
    }

    void connectNow() {
        backend->steadyStatus = readyStatus(true);
        runTask(controller.connect());
        QCOMPARE(controller.status(), VpnStatus::Connected);
        backend->calls.clear();
    }
};

ClientResult<void> failure(const QString& message) {
    return failWith(ClientFailure::ordinary(message));
}

// Every state the controller announced, in order, one entry per notification that changed it.
struct StateRecorder {
    explicit StateRecorder(VpnController& controller) {
        controller.addListener([this, &controller] {
            if (states.isEmpty() || states.last() != controller.status()) {
                states.append(controller.status());
            }
        });
    }
    QList<VpnStatus> states;
};

// A connected status that reports the backend's last recovery.
BackendStatus recoveredStatus(qint64 at, const QString& cause) {
    BackendStatus status = readyStatus(true);
    status.lastRecoveryUnix = at;
    status.lastRecoveryCause = cause;
    return status;
}

constexpr qint64 recoveredAt = 1765850000;

// A link with every part a connect needs.
const QString usableLink =
    QStringLiteral("vless://id@vpn.example:443?security=reality&pbk=KEY&sni=a.example#Метка");

// A controller started over a backend whose stored configuration asks (or not) to connect on
// launch with `link`, and whose first status reports `connectedAtStart`. Every later status
// reports the tunnel up, as the backend does after a connect.
struct LaunchRig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<VpnController> controller;

    LaunchRig(bool connectOnLaunch, const QString& link, bool connectedAtStart) {
        backend->configReply =
            AppConfigModel().copyWith({.vlessLink = link, .connectOnLaunch = connectOnLaunch});
        backend->queueStatuses({readyStatus(connectedAtStart)});
        backend->steadyStatus = readyStatus(true);
        controller = std::make_unique<VpnController>(backend, VpnController::Tickers::stopped);
    }

    qsizetype connects() const { return backend->calls.count(QStringLiteral("connect")); }
};

// Time for a lookup that would wrongly be made to show up.
constexpr int settleMs = 100;
// The longest a test waits for a lookup that is due.
constexpr int lookupWaitMs = 30000;

BackendStatus withoutRuntime() {
    BackendStatus status = readyStatus(false);
    status.xrayInstalled = false;
    return status;
}

} // namespace

class VpnControllerTest : public QObject {
    Q_OBJECT

private slots:
    void constructionLoadsConfigAndStatus() {
        Rig rig;
        QCOMPARE(rig.backend->calls, (QStringList{"get-config", "status"}));
        QCOMPARE(rig.controller.initializing(), false);
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.xrayInstalled(), true);
        QCOMPARE(rig.controller.pingMs(), qint64{23});
        QCOMPARE(rig.controller.message(), QString());
    }

    void firstStartInstallsTheRuntime() {
        auto backend = std::make_shared<FakeBackend>();
        BackendStatus missing = readyStatus(false);
        missing.xrayInstalled = false;
        backend->statusReplies.enqueue(missing);
        backend->steadyStatus = readyStatus(false);
        QStringList messages;
        VpnController controller(backend, VpnController::Tickers::stopped);
        QCOMPARE(backend->calls, (QStringList{"get-config", "status", "install-runtime", "status"}));
        QCOMPARE(controller.xrayInstalled(), true);
        QCOMPARE(controller.message(), QString());
    }

    void startupFailureIsShownWhileDisconnected() {
        auto backend = std::make_shared<FakeBackend>();
        backend->configReply =
            failWith(ClientFailure::ordinary(QStringLiteral("Не найден quorvel_backend.exe")));
        VpnController controller(backend, VpnController::Tickers::stopped);
        QCOMPARE(controller.message(), QStringLiteral("Exception: Не найден quorvel_backend.exe"));
        QCOMPARE(controller.initializing(), false);
        // The address before connecting is looked up all the same.
        QTRY_COMPARE(backend->directAddressCalls.size(), 1);
    }

    void connectOnLaunchConnectsOnceAfterTheFirstStatus() {
        LaunchRig rig(true, usableLink, false);
        QTRY_COMPARE(rig.controller->status(), VpnStatus::Connected);
        QCOMPARE(rig.backend->calls.mid(0, 3), (QStringList{"get-config", "status", "connect"}));
        QCOMPARE(rig.connects(), 1);
        // The user's disconnect is not undone, not even by another start-up pass.
        rig.backend->steadyStatus = readyStatus(false);
        runTask(rig.controller->disconnect());
        QCOMPARE(rig.controller->status(), VpnStatus::Disconnected);
        runTask(rig.controller->initialize());
        QCOMPARE(rig.controller->status(), VpnStatus::Disconnected);
        QCOMPARE(rig.connects(), 1);
    }

    void connectOnLaunchLeavesTheTunnelAlone_data() {
        QTest::addColumn<bool>("connectOnLaunch");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("connectedAtStart");
        QTest::addColumn<VpnStatus>("state");
        QTest::newRow("switch off") << false << usableLink << false << VpnStatus::Disconnected;
        QTest::newRow("already connected") << true << usableLink << true << VpnStatus::Connected;
        QTest::newRow("no link yet") << true << QString() << false << VpnStatus::Disconnected;
        QTest::newRow("not a link") << true << QStringLiteral("просто текст") << false
                                    << VpnStatus::Disconnected;
        QTest::newRow("other scheme") << true << QStringLiteral("vmess://id@vpn.example:443?pbk=KEY") << false
                                      << VpnStatus::Disconnected;
        QTest::newRow("no user id") << true << QStringLiteral("vless://vpn.example:443?pbk=KEY") << false
                                    << VpnStatus::Disconnected;
        QTest::newRow("no server") << true << QStringLiteral("vless:id?pbk=KEY") << false
                                   << VpnStatus::Disconnected;
        QTest::newRow("no public key")
            << true << QStringLiteral("vless://id@vpn.example:443?security=reality") << false
            << VpnStatus::Disconnected;
        QTest::newRow("empty public key")
            << true << QStringLiteral("vless://id@vpn.example:443?pbk=") << false << VpnStatus::Disconnected;
    }
    void connectOnLaunchLeavesTheTunnelAlone() {
        QFETCH(bool, connectOnLaunch);
        QFETCH(QString, link);
        QFETCH(bool, connectedAtStart);
        QFETCH(VpnStatus, state);
        LaunchRig rig(connectOnLaunch, link, connectedAtStart);
        QTest::qWait(20);
        QCOMPARE(rig.connects(), 0);
        QCOMPARE(rig.controller->status(), state);
        QCOMPARE(rig.controller->message(), QString());
    }

    void connectableLinks_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("connectable");
        QTest::newRow("full") << usableLink << true;
        QTest::newRow("upper-case scheme, spaces around")
            << QStringLiteral("  VLESS://id@host?pbk=k \n") << true;
        QTest::newRow("IPv6 server") << QStringLiteral("vless://id@[2001:db8::1]:8443?pbk=k") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("no public key") << QStringLiteral("vless://id@host:443") << false;
    }
    void connectableLinks() {
        QFETCH(QString, link);
        QFETCH(bool, connectable);
        QCOMPARE(VpnController::_isConnectableLink(link), connectable);
    }

    void connectOnLaunchWaitsForAStartUpThatInstallsTheRuntime() {
        auto backend = std::make_shared<FakeBackend>();
        backend->configReply = AppConfigModel().copyWith({.vlessLink = usableLink, .connectOnLaunch = true});
        backend->queueStatuses({withoutRuntime(), readyStatus(false)});
        backend->steadyStatus = readyStatus(true);
        backend->held.insert(QStringLiteral("install-runtime"));
        VpnController controller(backend, VpnController::Tickers::stopped);
        QTest::qWait(20);
        QCOMPARE(backend->calls.count(QStringLiteral("connect")), 0);
        backend->held.clear();
        backend->gate.open();
        QTRY_COMPARE(controller.status(), VpnStatus::Connected);
        QCOMPARE(backend->calls.count(QStringLiteral("connect")), 1);
    }

    void connectShowsProgressThenConnected() {
        Rig rig;
        QList<double> progress;
        QList<VpnStatus> states;
        rig.controller.addListener([&] {
            if (progress.isEmpty() || progress.last() != rig.controller.connectProgress()) {
                progress.append(rig.controller.connectProgress());
                states.append(rig.controller.status());
            }
        });
        rig.backend->steadyStatus = readyStatus(true);

        runTask(rig.controller.connect());

        QCOMPARE(progress, (QList<double>{0.08, 0.22, 1.0}));
        QCOMPARE(states,
                 (QList<VpnStatus>{VpnStatus::Connecting, VpnStatus::Connecting, VpnStatus::Connected}));
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.controller.pingMs(), qint64{96});
        QCOMPARE(rig.controller.elapsed(), std::chrono::seconds(0));
        QCOMPARE(rig.controller.message(), QString());
        // Connect, the confirming status, then the refresh after the connect.
        QCOMPARE(rig.backend->calls.mid(2), (QStringList{"connect", "status", "status"}));
    }

    void connectRunsOnlyFromDisconnected() {
        Rig rig;
        rig.connectNow();
        runTask(rig.controller.connect());
        QVERIFY(rig.backend->calls.isEmpty());
    }

    void appRoutingNotReadyEndsDisconnectedWithTheNote() {
        Rig rig;
        BackendStatus notReady = readyStatus(false);
        notReady.appRoutingReady = false;
        notReady.appRoutingNote = QStringLiteral("Нужен драйвер WinTun");
        rig.backend->steadyStatus = notReady;
        runTask(rig.controller.initialize());

        runTask(rig.controller.connect());

        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: Нужен драйвер WinTun"));
        QCOMPARE(rig.controller.connectProgress(), 0.0);
        QVERIFY(!rig.backend->calls.contains("connect"));
    }

    void connectNotConfirmedByStatus() {
        Rig rig;
        runTask(rig.controller.connect());
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: VPN не подтвердил подключение"));
    }

    void failedConnectStillConnectedWhenTheStatusSaysSo() {
        Rig rig;
        rig.backend->connectReply = failure(QStringLiteral("Превышено время ожидания backend (25 сек)"));
        rig.backend->steadyStatus = readyStatus(true);
        runTask(rig.controller.connect());
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.controller.message(), QString());
        QCOMPARE(rig.controller.pingMs(), qint64{96});
    }

    void missingRuntimeIsInstalledDuringConnect() {
        Rig rig;
        BackendStatus missing = readyStatus(false);
        missing.xrayInstalled = false;
        rig.backend->steadyStatus = missing;
        runTask(rig.controller.initialize());
        rig.backend->calls.clear();
        rig.backend->queueStatuses({missing, readyStatus(false), readyStatus(true), readyStatus(true)});
        QStringList messages;
        rig.controller.addListener([&] { messages.append(rig.controller.message()); });

        runTask(rig.controller.connect());

        QCOMPARE(rig.backend->calls,
                 (QStringList{"status", "install-runtime", "status", "connect", "status", "status"}));
        QVERIFY(messages.contains(QStringLiteral("Скачиваем и настраиваем sing-box...")));
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
    }

    // The install and the connect take minutes at worst; the state must say connecting all
    // along, and the controls must not start a second connect meanwhile.
    void connectIsConnectingThroughTheWholeInstallAndConnect() {
        Rig rig;
        rig.backend->steadyStatus = withoutRuntime();
        runTask(rig.controller.initialize());
        QCOMPARE(rig.controller.xrayInstalled(), false);
        rig.backend->calls.clear();
        StateRecorder recorder(rig.controller);
        rig.backend->queueStatuses(
            {withoutRuntime(), readyStatus(false), readyStatus(true), readyStatus(true)});
        rig.backend->holdOnce(QStringLiteral("status"));
        rig.backend->holdOnce(QStringLiteral("install-runtime"));
        rig.backend->holdOnce(QStringLiteral("connect"));

        QCoro::Task<> connecting = rig.controller.connect();
        for (const QString& step :
             {QStringLiteral("status"), QStringLiteral("install-runtime"), QStringLiteral("connect")}) {
            QTRY_COMPARE(rig.backend->waiting(step), 1);
            QCOMPARE(rig.controller.status(), VpnStatus::Connecting);
            QVERIFY(rig.controller.busy());
            // A second press meanwhile starts nothing.
            runTask(rig.controller.toggleConnection());
            runTask(rig.controller.connect());
            rig.backend->release(step);
        }
        runTask(std::move(connecting));

        QCOMPARE(recorder.states, (QList<VpnStatus>{VpnStatus::Connecting, VpnStatus::Connected}));
        QCOMPARE(rig.backend->calls,
                 (QStringList{"status", "install-runtime", "status", "connect", "status", "status"}));
    }

    // A poll asked before a disconnect answers after it: the old "connected" must not bring
    // the connected screen back.
    void aPollReplyOlderThanADisconnectIsDropped() {
        Rig rig;
        rig.connectNow();
        StateRecorder recorder(rig.controller);
        rig.backend->queueStatuses({readyStatus(true)});
        rig.backend->holdOnce(QStringLiteral("status"));
        QCoro::Task<> poll = rig.controller._pollStatusTick();
        QVERIFY(rig.controller.pollInFlight());

        rig.backend->steadyStatus = readyStatus(false);
        runTask(rig.controller.disconnect());
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        rig.backend->release(QStringLiteral("status"));
        runTask(std::move(poll));

        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.pollInFlight(), false);
        QCOMPARE(recorder.states, (QList<VpnStatus>{VpnStatus::Disconnecting, VpnStatus::Disconnected}));
    }

    // The same for the status read right after a connect, and for its failure, which must not
    // put the server's address on a screen that is no longer connected.
    void theRefreshAfterConnectOlderThanADisconnectIsDropped_data() {
        QTest::addColumn<bool>("refreshFails");
        QTest::newRow("reply says connected") << false;
        QTest::newRow("reply fails") << true;
    }

    void theRefreshAfterConnectOlderThanADisconnectIsDropped() {
        QFETCH(bool, refreshFails);
        Rig rig;
        rig.backend->statusReplies.enqueue(readyStatus(true));
        if (refreshFails) {
            rig.backend->statusReplies.enqueue(failWith(ClientFailure::ordinary(QStringLiteral("нет"))));
        } else {
            rig.backend->statusReplies.enqueue(readyStatus(true));
        }
        rig.backend->holdOnce(QStringLiteral("status"), 1);
        runTask(rig.controller.connect());
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.backend->waiting(QStringLiteral("status")), 1);

        rig.backend->steadyStatus = readyStatus(false);
        runTask(rig.controller.disconnect());
        StateRecorder recorder(rig.controller);
        rig.backend->release(QStringLiteral("status"));
        QCoreApplication::processEvents();

        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.ip(), QStringLiteral("Недоступно"));
        QVERIFY(recorder.states.isEmpty());
    }

    void disconnectRunsOnlyFromConnected() {
        Rig rig;
        runTask(rig.controller.disconnect());
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QVERIFY(!rig.backend->calls.contains("disconnect"));

        rig.backend->steadyStatus = readyStatus(true);
        rig.backend->holdOnce(QStringLiteral("connect"));
        QCoro::Task<> connecting = rig.controller.connect();
        QTRY_COMPARE(rig.backend->waiting(QStringLiteral("connect")), 1);
        runTask(rig.controller.disconnect());
        QCOMPARE(rig.controller.status(), VpnStatus::Connecting);
        rig.backend->release(QStringLiteral("connect"));
        runTask(std::move(connecting));
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QVERIFY(!rig.backend->calls.contains("disconnect"));
    }

    // A save during a connect reads a status that does not yet report the tunnel; the connect
    // still owns the state.
    void aStatusAppliedDuringAConnectKeepsConnecting() {
        Rig rig;
        rig.backend->holdOnce(QStringLiteral("connect"));
        rig.backend->steadyStatus = readyStatus(false);
        QCoro::Task<> connecting = rig.controller.connect();
        QTRY_COMPARE(rig.backend->waiting(QStringLiteral("connect")), 1);
        QVERIFY(runTask(rig.controller.saveConfig(AppConfigModel())).has_value());
        QCOMPARE(rig.controller.status(), VpnStatus::Connecting);
        rig.backend->steadyStatus = readyStatus(true);
        rig.backend->release(QStringLiteral("connect"));
        runTask(std::move(connecting));
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
    }

    // Without a readable status right after the connect the address shown is the VPN server's
    // host from the stored link.
    void unreadableStatusAfterConnectShowsTheServerHost_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("address");
        QTest::newRow("name") << "vless://0f6c@vpn.example.net:443?security=reality#Амстердам"
                              << "vpn.example.net";
        QTest::newRow("IPv4") << "vless://0f6c@198.51.100.4:8443"
                              << "198.51.100.4";
        QTest::newRow("IPv6") << "vless://0f6c@[2001:db8::5]:443"
                              << "2001:db8::5";
        QTest::newRow("no link") << ""
                                 << "Недоступно";
    }

    void unreadableStatusAfterConnectShowsTheServerHost() {
        QFETCH(QString, link);
        QFETCH(QString, address);
        Rig rig;
        runTask(rig.controller.saveConfig(AppConfigModel().copyWith({.vlessLink = link})));
        rig.backend->statusReplies.enqueue(readyStatus(true));
        rig.backend->statusReplies.enqueue(failWith(ClientFailure::ordinary(QStringLiteral("нет"))));
        runTask(rig.controller.connect());
        QTRY_COMPARE(rig.controller.ip(), address);
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
    }

    void pollFlagsAnnounceTheirChanges() {
        Rig rig;
        rig.connectNow();
        QSignalSpy inFlight(&rig.controller, &VpnController::pollInFlightChanged);
        QSignalSpy missed(&rig.controller, &VpnController::missedPollsChanged);
        rig.backend->queueStatuses({readyStatus(false), readyStatus(true)});
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(inFlight.count(), 2);
        QCOMPARE(missed.count(), 1);
        QCOMPARE(rig.controller.missedPolls(), 1);
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(missed.count(), 2);
        QCOMPARE(rig.controller.missedPolls(), 0);
    }

    void lostConnectionIsBelievedOnTheThirdPoll() {
        Rig rig;
        BackendStatus counting = readyStatus(true);
        counting.rxBytes = 5000;
        rig.backend->steadyStatus = counting;
        runTask(rig.controller.connect());
        rig.controller._elapsedTick();
        rig.controller._elapsedTick();
        rig.backend->queueStatuses({readyStatus(false), readyStatus(false), readyStatus(false)});

        runTask(rig.controller._pollStatusTick());
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.controller.missedPolls(), 2);
        QCOMPARE(rig.controller.elapsed(), std::chrono::seconds(2));

        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.elapsed(), std::chrono::seconds(0));
        QCOMPARE(rig.controller.rxBytes(), qint64{0});
    }

    void aConnectedPollResetsTheMissedCount() {
        Rig rig;
        rig.connectNow();
        rig.backend->queueStatuses(
            {readyStatus(false), readyStatus(false), readyStatus(true), readyStatus(false)});
        for (int poll = 0; poll < 4; ++poll) {
            runTask(rig.controller._pollStatusTick());
        }
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.controller.missedPolls(), 1);
    }

    void aRecoveryIsShownOnceAsANotice() {
        Rig rig;
        rig.connectNow();
        QCOMPARE(rig.controller.recoveryNotice(), QString());
        rig.backend->queueStatuses({recoveredStatus(recoveredAt, QStringLiteral("resume")),
                                    recoveredStatus(recoveredAt, QStringLiteral("resume"))});

        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.recoveryNotice(), QStringLiteral("Подключение восстановлено после сна"));
        rig.controller._clearRecoveryNotice();
        QCOMPARE(rig.controller.recoveryNotice(), QString());
        // The same recovery in the next status is not news.
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.recoveryNotice(), QString());

        // A later recovery of another kind is.
        rig.backend->queueStatuses({recoveredStatus(recoveredAt + 600, QStringLiteral("core_exited"))});
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.recoveryNotice(), QStringLiteral("Подключение восстановлено"));
    }

    void aRecoveryAfterAFreshConnectIsShownAgain() {
        Rig rig;
        rig.connectNow();
        rig.backend->queueStatuses({recoveredStatus(recoveredAt, QStringLiteral("route_failures"))});
        runTask(rig.controller._pollStatusTick());
        rig.controller._clearRecoveryNotice();
        // The user's reconnect starts a record of its own, which the next recovery fills in.
        rig.backend->queueStatuses(
            {readyStatus(true), recoveredStatus(recoveredAt + 60, QStringLiteral("resume"))});
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.recoveryNotice(), QString());
        runTask(rig.controller._pollStatusTick());
        QCOMPARE(rig.controller.recoveryNotice(), QStringLiteral("Подключение восстановлено после сна"));
    }

    void aRecoveryFromBeforeTheClientStartedIsNotShown() {
        auto backend = std::make_shared<FakeBackend>();
        backend->steadyStatus = recoveredStatus(recoveredAt, QStringLiteral("resume"));
        VpnController controller(backend, VpnController::Tickers::stopped);
        QCOMPARE(controller.status(), VpnStatus::Connected);
        runTask(controller._pollStatusTick());
        QCOMPARE(controller.recoveryNotice(), QString());
    }

    void aRecoveryWhoseTunnelIsDownAgainIsNotShown() {
        Rig rig;
        rig.connectNow();
        BackendStatus downAgain = recoveredStatus(recoveredAt, QStringLiteral("core_exited"));
        downAgain.connected = false;
        rig.backend->queueStatuses({downAgain, downAgain, downAgain});
        for (int poll = 0; poll < 3; ++poll) {
            runTask(rig.controller._pollStatusTick());
        }
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.recoveryNotice(), QString());
    }

    void noPollWhileNotConnected() {
        Rig rig;
        runTask(rig.controller._pollStatusTick());
        rig.controller._elapsedTick();
        QCOMPARE(rig.backend->calls, (QStringList{"get-config", "status"}));
        QCOMPARE(rig.controller.elapsed(), std::chrono::seconds(0));
    }

    void disconnectGoesDownAndResetsPing() {
        Rig rig;
        rig.connectNow();
        rig.backend->steadyStatus = readyStatus(false);
        runTask(rig.controller.disconnect());
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.pingMs(), qint64{23});
        QCOMPARE(rig.backend->calls, (QStringList{"disconnect", "status"}));
    }

    void failedDisconnectRestoresConnected() {
        Rig rig;
        rig.connectNow();
        rig.backend->disconnectReply = failure(QStringLiteral("Ошибка backend"));
        runTask(rig.controller.disconnect());
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.controller.connectProgress(), 1.0);
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: Ошибка backend"));
    }

    // An update that replaces the core stops the tunnel in the backend; the status read after it
    // tells the controller so. One that finds the core current leaves the tunnel up. The client
    // itself never disconnects first.
    void updateWhileConnectedFollowsTheBackendsStatus_data() {
        QTest::addColumn<bool>("updated");
        QTest::newRow("replaced") << true;
        QTest::newRow("already the latest") << false;
    }
    void updateWhileConnectedFollowsTheBackendsStatus() {
        QFETCH(bool, updated);
        Rig rig;
        rig.connectNow();
        rig.backend->updateReply->updated = updated;
        rig.backend->steadyStatus = readyStatus(!updated);
        const auto update = runTask(rig.controller.updateRuntime());
        QVERIFY(update.has_value());
        QCOMPARE(update->updated, updated);
        QCOMPARE(rig.backend->calls, (QStringList{"update-runtime", "status"}));
        QCOMPARE(rig.controller.status(), updated ? VpnStatus::Disconnected : VpnStatus::Connected);
    }

    void updateFailureIsShownAndPassedOn() {
        Rig rig;
        rig.backend->updateReply = failWith(ClientFailure::ordinary(QStringLiteral("нет сети")));
        const auto update = runTask(rig.controller.updateRuntime());
        QCOMPARE(update.error().message(), QStringLiteral("нет сети"));
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: нет сети"));
    }

    // The end of the session sends the disconnect whatever the state shows, and leaves the state
    // and the message to the next status.
    void sessionEndDisconnectsWhateverTheState_data() {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("disconnected") << false;
    }
    void sessionEndDisconnectsWhateverTheState() {
        QFETCH(bool, connected);
        Rig rig;
        if (connected) {
            rig.connectNow();
        }
        rig.backend->calls.clear();
        const VpnStatus before = rig.controller.status();
        QVERIFY(runTask(rig.controller.disconnectForSessionEnd()).has_value());
        QCOMPARE(rig.backend->calls, QStringList{"disconnect"});
        QCOMPARE(rig.controller.status(), before);
    }

    void saveConfigKeepsTheNewConfigEvenWhenSavingFails() {
        Rig rig;
        rig.backend->saveReply = failure(QStringLiteral("диск полон"));
        const AppConfigModel config = AppConfigModel().copyWith({.vlessLink = QStringLiteral("vless:abc")});
        const auto saved = runTask(rig.controller.saveConfig(config));
        QVERIFY(!saved.has_value());
        QCOMPARE(rig.controller.config(), config);
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: диск полон"));
    }

    void listInstalledAppsShowsAFailure() {
        Rig rig;
        rig.backend->appsReply = QStringList{"a.exe"};
        QCOMPARE(*runTask(rig.controller.listInstalledApps()), (QList<InstalledApp>{{{}, "a.exe"}}));
        rig.backend->appsReply = failWith(ClientFailure::ordinary(QStringLiteral("x")));
        QVERIFY(!runTask(rig.controller.listInstalledApps()).has_value());
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: x"));
    }

    void vpnSpeedTestNeedsAConnection() {
        Rig rig;
        runTask(rig.controller.runSpeedCheck(VpnController::SpeedTestMode::Vpn));
        QVERIFY(!rig.backend->calls.contains("speedtest vpn"));
        rig.connectNow();
        rig.backend->speedReply = SpeedTestResult{.downloadMbps = 80, .uploadMbps = 20, .pingMs = 55};
        runTask(rig.controller.runSpeedCheck(VpnController::SpeedTestMode::Vpn));
        QCOMPARE(rig.backend->calls, QStringList{"speedtest vpn"});
        QCOMPARE(rig.controller.vpnSpeedResult()->downloadMbps, 80.0);
        QCOMPARE(rig.controller.pingMs(), qint64{55});
    }

    void directSpeedTestSetsPingAndRefusesReentry() {
        Rig rig;
        rig.backend->speedReply = SpeedTestResult{.downloadMbps = 50, .uploadMbps = 10, .pingMs = 41};
        rig.backend->held.insert(QStringLiteral("speedtest direct"));
        QCoro::Task<> first = rig.controller.runSpeedCheck(VpnController::SpeedTestMode::Direct);
        QCOMPARE(rig.controller.runningDirectSpeedTest(), true);
        runTask(rig.controller.runSpeedCheck(VpnController::SpeedTestMode::Direct));
        QCOMPARE(rig.backend->calls.count("speedtest direct"), 1);

        rig.backend->gate.open();
        runTask(std::move(first));
        QCOMPARE(rig.controller.runningDirectSpeedTest(), false);
        QCOMPARE(rig.controller.pingMs(), qint64{41});
        QCOMPARE(rig.controller.directSpeedResult()->downloadMbps, 50.0);
    }

    void routeDiagnosticsKeepOldResultsOnFailure() {
        Rig rig;
        RouteTestResult probe;
        probe.target = QStringLiteral("example");
        rig.backend->routeReply = QList<RouteTestResult>{probe};
        runTask(rig.controller.runRouteDiagnostics());
        QCOMPARE(rig.controller.routeResults().size(), 1);

        rig.backend->routeReply = failWith(ClientFailure::ordinary(QStringLiteral("сбой")));
        rig.backend->held.insert(QStringLiteral("route-test"));
        QCoro::Task<> running = rig.controller.runRouteDiagnostics();
        QCOMPARE(rig.controller.runningRouteTest(), true);
        runTask(rig.controller.runRouteDiagnostics());
        QCOMPARE(rig.backend->calls.count("route-test"), 2);
        rig.backend->gate.open();
        runTask(std::move(running));
        QCOMPARE(rig.controller.runningRouteTest(), false);
        QCOMPARE(rig.controller.routeResults().size(), 1);
        QCOMPARE(rig.controller.message(), QStringLiteral("Exception: сбой"));
    }

    void formatBytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64{0} << "0 Б";
        QTest::newRow("negative") << qint64{-5} << "0 Б";
        QTest::newRow("five") << qint64{5} << "5.00 Б";
        QTest::newRow("1536") << qint64{1536} << "1.50 КБ";
        QTest::newRow("10240") << qint64{10240} << "10.0 КБ";
        QTest::newRow("100 KiB") << qint64{102400} << "100 КБ";
        QTest::newRow("1 MiB") << qint64{1048576} << "1.00 МБ";
        QTest::newRow("1 GiB") << qint64{1073741824} << "1.00 ГБ";
        QTest::newRow("1024 TiB") << qint64{1125899906842624} << "1024 ТБ";
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8388608 ТБ";
    }

    void formatBytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(VpnController::_formatBytes(bytes), text);
    }

    void accessKeyPreview() {
        Rig rig;
        QCOMPARE(rig.controller.accessKeyPreview(), QStringLiteral("Ключ доступа ещё не добавлен"));
        const QString shortLink = QStringLiteral("vless:abcdefghijklmn");
        QCOMPARE(shortLink.size(), 20);
        runTask(rig.controller.saveConfig(AppConfigModel().copyWith({.vlessLink = shortLink})));
        QCOMPARE(rig.controller.accessKeyPreview(), QStringLiteral("Ключ добавлен: ") + shortLink + "...");
        const QString longLink = QStringLiteral("vless:") + QString(94, u'x');
        runTask(rig.controller.saveConfig(AppConfigModel().copyWith({.vlessLink = longLink})));
        QCOMPARE(rig.controller.accessKeyPreview(),
                 QStringLiteral("Ключ добавлен: ") + longLink.left(28) + "...");
    }

    void netherlandsInAnyCaseSetsThePing_data() {
        QTest::addColumn<QString>("country");
        QTest::addColumn<qint64>("ping");
        QTest::newRow("mixed case") << "The NeTHerlands" << qint64{96};
        QTest::newRow("Russian") << "Нидерланды" << qint64{96};
        QTest::newRow("other") << "Germany" << qint64{23};
    }

    void netherlandsInAnyCaseSetsThePing() {
        QFETCH(QString, country);
        QFETCH(qint64, ping);
        Rig rig;
        BackendStatus status = readyStatus(false);
        status.country = country;
        rig.controller._applyStatus(status);
        QCOMPARE(rig.controller.pingMs(), ping);
    }

    void derivedValues() {
        Rig rig;
        QCOMPARE(rig.controller.routingTitle(), QStringLiteral("Обычный VPN + исключения"));
        QCOMPARE(rig.controller.activeLocation(), ServerLocation::currentLocation());
        runTask(rig.controller.saveConfig(AppConfigModel().copyWith({.modeAllVpnExceptDirectApps = false})));
        QCOMPARE(rig.controller.routingTitle(), QStringLiteral("Приложения через TUN"));
        BackendStatus sites = readyStatus(true);
        sites.routingMode = QStringLiteral("proxy_domains");
        rig.controller._applyStatus(sites);
        QCOMPARE(rig.controller.routingTitle(), QStringLiteral("Сайты + proxy"));
        QCOMPARE(rig.controller.activeLocation(), ServerLocation::vpnServer());
        QCOMPARE(rig.controller.property("activeLocation").value<ServerLocation>(),
                 ServerLocation::vpnServer());
    }

    // The address while no tunnel is up: looked up once after the start-up and after each
    // disconnect (the user's, or a connection lost), and shown in place of the status's
    // "Недоступно" until a connect shows the VPN's place.
    void theDirectAddressIsLookedUpAfterStartUpAndEachDisconnect() {
        Rig rig;
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 1);
        // The start-up's lookup failed (the fake's default): nothing is known yet.
        QCOMPARE(rig.controller.ip(), unavailableIp);
        QCOMPARE(rig.controller.activeLocation(), ServerLocation::currentLocation());
        rig.backend->directAddressReply = userAddress();
        rig.controller._setDirectAddressSpacing(0ms);

        rig.connectNow();
        QTest::qWait(settleMs);
        QCOMPARE(rig.backend->directAddressCalls.size(), 1);
        rig.backend->steadyStatus = readyStatus(false);
        runTask(rig.controller.disconnect());
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 2);
        QCOMPARE(rig.controller.ip(), QStringLiteral("198.51.100.23"));
        QCOMPARE(rig.controller.country(), QStringLiteral("Russia"));
        QCOMPARE(rig.controller.city(), QStringLiteral("Novosibirsk"));
        const ServerLocation place = rig.controller.activeLocation();
        QCOMPARE(place.name, QStringLiteral("Novosibirsk, Russia"));
        QCOMPARE(place.caption, ServerLocation::currentLocation().caption);
        QCOMPARE(place.flagImage, QStringLiteral("qrc:/Quorvel/App/flags/ru.png"));
        // A status applied meanwhile (after a save) knows no address: the looked-up one stays.
        runTask(rig.controller.saveConfig(AppConfigModel()));
        QCOMPARE(rig.controller.ip(), QStringLiteral("198.51.100.23"));

        // Connected, the status's address and the VPN's place.
        BackendStatus tunnel = readyStatus(true);
        tunnel.ip = QStringLiteral("203.0.113.40");
        tunnel.country = QStringLiteral("Germany");
        rig.backend->steadyStatus = tunnel;
        runTask(rig.controller.connect());
        QCOMPARE(rig.controller.ip(), QStringLiteral("203.0.113.40"));
        QCOMPARE(rig.controller.activeLocation().caption, ServerLocation::vpnServer().caption);

        // A connection lost is a disconnect too; the address known stays while it is looked up.
        rig.backend->steadyStatus = readyStatus(false);
        rig.backend->holdOnce(QStringLiteral("direct-address"));
        QSignalSpy lookupEnded(&rig.controller, &VpnController::directAddressLookupEnded);
        for (int poll = 0; poll < 3; ++poll) {
            runTask(rig.controller._pollStatusTick());
        }
        QCOMPARE(rig.controller.status(), VpnStatus::Disconnected);
        QCOMPARE(rig.controller.ip(), QStringLiteral("198.51.100.23"));
        QTRY_COMPARE(rig.backend->waiting(QStringLiteral("direct-address")), 1);
        QCOMPARE(rig.backend->directAddressCalls.size(), 3);
        rig.backend->release(QStringLiteral("direct-address"));
        QTRY_COMPARE(lookupEnded.count(), 1);
    }

    // A failed lookup leaves the address as it was: "Недоступно" while none was ever known.
    void aFailedLookupKeepsTheShownAddress() {
        Rig rig;
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 1);
        QCOMPARE(rig.controller.ip(), unavailableIp);
        QCOMPARE(rig.controller.activeLocation(), ServerLocation::currentLocation());
        QCOMPARE(rig.controller.message(), QString());

        rig.backend->directAddressReply = userAddress();
        runTask(rig.controller._lookUpDirectAddress());
        rig.backend->directAddressReply = failWith(ClientFailure::ordinary(QStringLiteral("too soon")));
        runTask(rig.controller._lookUpDirectAddress());
        QCOMPARE(rig.controller.ip(), QStringLiteral("198.51.100.23"));
        QCOMPARE(rig.controller.message(), QString());
    }

    // However often a lookup is asked for, the lookups are at least the spacing apart; one asked
    // for too soon comes when the spacing has passed.
    void lookupsAreAtLeastTheSpacingApart() {
        constexpr auto spacing = 2s;
        Rig rig;
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 1);
        // With the real spacing a disconnect right after the start-up asks nothing yet.
        rig.connectNow();
        rig.backend->steadyStatus = readyStatus(false);
        runTask(rig.controller.disconnect());
        QTest::qWait(settleMs);
        QCOMPARE(rig.backend->directAddressCalls.size(), 1);

        rig.controller._setDirectAddressSpacing(spacing);
        rig.controller._requestDirectAddress();
        rig.controller._requestDirectAddress();
        QTRY_COMPARE_WITH_TIMEOUT(rig.backend->directAddressCalls.size(), 2, lookupWaitMs);
        const auto apart = rig.backend->directAddressCalls.at(1) - rig.backend->directAddressCalls.at(0);
        // The controller and the fake read the clock a moment apart.
        constexpr auto clockReadings = 5ms;
        QVERIFY2(apart >= spacing - clockReadings,
                 qPrintable(
                     QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(apart).count())));
        QTest::qWait(settleMs);
        QCOMPARE(rig.backend->directAddressCalls.size(), 2);
    }

    // A connect's route checks ask the geolocation service themselves: no lookup starts while a
    // connect runs, and a connect waits for one under way before it goes to the backend.
    void noLookupWhileAConnectRuns() {
        constexpr auto spacing = 300ms;
        Rig rig;
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 1);
        rig.controller._setDirectAddressSpacing(spacing);
        // Due during the connect below.
        rig.controller._requestDirectAddress();
        rig.backend->steadyStatus = readyStatus(true);
        rig.backend->holdOnce(QStringLiteral("connect"));
        QCoro::Task<> connecting = rig.controller.connect();
        QTRY_COMPARE(rig.backend->waiting(QStringLiteral("connect")), 1);
        QTest::qWait(static_cast<int>(3 * spacing.count()));
        rig.controller._requestDirectAddress();
        rig.backend->release(QStringLiteral("connect"));
        runTask(std::move(connecting));
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.backend->directAddressCalls.size(), 1);

        rig.backend->steadyStatus = readyStatus(false);
        rig.backend->holdOnce(QStringLiteral("direct-address"));
        runTask(rig.controller.disconnect());
        QTRY_COMPARE(rig.backend->waiting(QStringLiteral("direct-address")), 1);
        rig.backend->calls.clear();
        rig.backend->steadyStatus = readyStatus(true);
        QCoro::Task<> next = rig.controller.connect();
        QTest::qWait(settleMs);
        QCOMPARE(rig.controller.status(), VpnStatus::Connecting);
        QVERIFY(!rig.backend->calls.contains(QStringLiteral("connect")));
        rig.backend->release(QStringLiteral("direct-address"));
        runTask(std::move(next));
        QCOMPARE(rig.controller.status(), VpnStatus::Connected);
        QCOMPARE(rig.backend->calls.count(QStringLiteral("connect")), 1);
        QCOMPARE(rig.backend->directAddressCalls.size(), 2);
    }

    void listenersAreCalledInOrderAndCanBeRemoved() {
        Rig rig;
        QStringList heard;
        const auto first = rig.controller.addListener([&] { heard.append("first"); });
        rig.controller.addListener([&] { heard.append("second"); });
        rig.controller._elapsedTick();
        rig.controller._applyStatus(readyStatus(false));
        QCOMPARE(heard, (QStringList{"first", "second"}));
        rig.controller.removeListener(first);
        rig.controller._applyStatus(readyStatus(false));
        QCOMPARE(heard, (QStringList{"first", "second", "second"}));
    }

    void progressStepsBelowTheThresholdAreDropped() {
        Rig rig;
        int notified = 0;
        rig.controller.addListener([&] { ++notified; });
        rig.controller._setConnectProgress(0.0005);
        QCOMPARE(notified, 0);
        rig.controller._setConnectProgress(1.7);
        QCOMPARE(rig.controller.connectProgress(), 1.0);
        QCOMPARE(notified, 1);
    }

    void disposeStopsEverythingAndDisposesTheBackend() {
        Rig rig;
        int notified = 0;
        rig.controller.addListener([&] { ++notified; });
        rig.controller.dispose();
        QTRY_VERIFY(rig.backend->calls.contains("dispose"));
        rig.controller._applyStatus(readyStatus(false));
        QCOMPARE(notified, 0);
    }
};

QTEST_GUILESS_MAIN(VpnControllerTest)
#include "vpn_controller_test.moc"
