// "Режим приложений без запроса прав": the switch's outcomes through a stand-in for the elevated
// run of the backend, the restart as administrator that is no longer offered while the task is
// registered, and the backend service that starts the task (a stand-in for its Run) rather than a
// daemon of its own and waits for that daemon's logon start.

#include "elevation/elevated_restart.h"
#include "elevation/elevated_start_switch.h"
#include "fake_backend_program.h"
#include "fake_daemon.h"
#include "run_task.h"
#include "services/backend_service.h"

#include <QCoro/QCoroTask>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Upper bound, not a delay: the wait in switchOutcomes ends as soon as busy() turns false.
constexpr int switchWaitMs = 20000;

// A service whose task, when there is one, starts the scripted daemon with administrator rights.
struct TaskRig {
    explicit TaskRig(bool taskRegistered) : registered(taskRegistered) {}

    bool registered;
    int taskRuns = 0;
    // Members are initialised in declaration order and both daemon and service take this port, so
    // it has to stay declared above them.
    quint16 port = freeLoopbackPort();
    FakeDaemon daemon{port};
    FakeBackendProgram program;
    // The start hook captures this, so a rig must stay where it was built. Declared last, the
    // service is destroyed first, while the daemon and the program it refers to still exist.
    BackendService service{BackendService::Settings{
        .daemonPort = port,
        .besideClientExecutable = program.path(),
        .developmentExecutable = QString(),
        .startElevatedTask =
            [this] {
                // False tells the service that no task started, which sends it to launching the
                // program itself. The run is not counted, so taskRuns stays 0 in that case.
                if (!registered) {
                    return false;
                }
                ++taskRuns;
                // Set before listen(), so that the very first ping already reports an elevated
                // daemon.
                daemon.setPingElevated(true);
                return daemon.listen();
            },
    }};
};

} // namespace

class ElevatedStartSwitchTest : public QObject {
    Q_OBJECT

private slots:
    void switchOutcomes_data() {
        QTest::addColumn<bool>("turnOn");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("enabledAfter");
        QTest::addColumn<QString>("failure");
        QTest::newRow("registered") << true << static_cast<int>(ElevatedStart::Outcome::Started) << 0 << true
                                    << QString();
        QTest::newRow("removed") << false << static_cast<int>(ElevatedStart::Outcome::Started) << 0 << false
                                 << QString();
        QTest::newRow("declined") << true << static_cast<int>(ElevatedStart::Outcome::Declined) << -1 << false
                                  << QString();
        QTest::newRow("not started") << true << static_cast<int>(ElevatedStart::Outcome::Failed) << -1
                                     << false << elevatedStartFailedPrefix + QStringLiteral("причина");
        QTest::newRow("backend failed")
            << true << static_cast<int>(ElevatedStart::Outcome::Started) << 1 << false
            << elevatedStartFailedPrefix +
                   QStringLiteral("backend завершился с кодом 1, причина в backend.log");
    }

    void switchOutcomes() {
        QFETCH(bool, turnOn);
        QFETCH(int, outcome);
        QFETCH(int, exitCode);
        QFETCH(bool, enabledAfter);
        QFETCH(QString, failure);
        // Starts from the opposite of what is asked, so each row requests a real change: turning
        // on begins unregistered, turning off begins registered.
        bool registered = !turnOn;
        QStringList asked;
        ElevatedStartSwitch toggle(ElevatedStartSwitch::Hooks{
            .registered = [&registered] { return registered; },
            .runBackendElevated =
                [&registered, &asked, turnOn, outcome, exitCode](const QStringList& arguments) {
                    asked = arguments;
                    const auto result = static_cast<ElevatedStart::Outcome>(outcome);
                    // Registration changes on a started run with exit code 0 alone. With Started
                    // and 1 it stays false, which is why "backend failed" expects the switch to be
                    // off afterwards.
                    if (result == ElevatedStart::Outcome::Started && exitCode == 0) {
                        registered = turnOn;
                    }
                    return ElevatedRun{result, exitCode, QStringLiteral("причина")};
                },
        });
        QVERIFY(toggle.offered());
        QCOMPARE(toggle.enabled(), !turnOn);

        toggle.setEnabled(turnOn);
        // Checked before the event loop gets a chance to run: busy() has to be true as soon as
        // setEnabled() returns.
        QVERIFY(toggle.busy());
        QTRY_VERIFY_WITH_TIMEOUT(!toggle.busy(), switchWaitMs);

        QCOMPARE(asked, QStringList{turnOn ? registerElevatedTaskCommand : unregisterElevatedTaskCommand});
        QCOMPARE(toggle.enabled(), enabledAfter);
        QCOMPARE(toggle.failure(), failure);
    }

    void switchIsNotOfferedWithoutTheTaskOfTheSystem() {
        ElevatedStartSwitch toggle(ElevatedStartSwitch::Hooks{});
        QVERIFY(!toggle.offered());
        // With no hooks there is nothing to run, so the request must be dropped without ever
        // entering the busy state.
        toggle.setEnabled(true);
        QVERIFY(!toggle.busy());
    }

    void restartAsAdministratorIsNotOfferedWhileTheTaskIsRegistered() {
        ElevatedRestart restart(false, [] { return ElevatedStart{}; });
        QSignalSpy changes(&restart, &ElevatedRestart::offeredChanged);
        QVERIFY(restart.offered());
        restart.setElevatedTaskRegistered(true);
        QVERIFY(!restart.offered());
        restart.setElevatedTaskRegistered(false);
        QVERIFY(restart.offered());
        // One signal for true to false and one for the way back. The spy was attached after
        // construction, so the initial value adds nothing.
        QCOMPARE(changes.size(), 2);
    }

    void withTheTaskTheServiceStartsItAndUsesItsElevatedDaemon() {
        TaskRig rig(true);
        rig.daemon.setResponder([](const QJsonObject&) {
            return std::optional<QByteArray>(R"({"ok":true,"status":{"connected":true}})");
        });

        const auto status = runTask(rig.service.status());

        // The message may be evaluated even when the check holds, so error() is asked for only
        // when there is no value.
        QVERIFY2(status, qPrintable(status ? QString() : status.error().text()));
        QVERIFY(status->connected);
        QCOMPARE(rig.taskRuns, 1);
        // The daemon came from the task: no serve process was launched, and the service does not
        // count the daemon as its own.
        QVERIFY(rig.program.servePids().isEmpty());
        QVERIFY(!rig.service.holdsDaemon());
        QCOMPARE(rig.daemon.commands(), QStringList{QStringLiteral("status")});

        // The daemon answers from now on: the task is not started again.
        QVERIFY(runTask(rig.service.status()));
        QCOMPARE(rig.taskRuns, 1);
    }

    void withoutTheTaskTheServiceStartsItsOwnDaemonAsBefore() {
        TaskRig rig(false);
        rig.daemon.setResponder([](const QJsonObject&) {
            return std::optional<QByteArray>(R"({"ok":true,"status":{"connected":false}})");
        });
        // Here the daemon begins to listen when the program is served, not through the task hook,
        // so a reply proves that the service launched the program.
        rig.program.listenWhenServed(rig.daemon);

        const auto status = runTask(rig.service.status());

        QVERIFY2(status, qPrintable(status ? QString() : status.error().text()));
        QCOMPARE(rig.taskRuns, 0);
        QVERIFY(rig.service.holdsDaemon());
    }

    void theFirstCommandWaitsForTheDaemonsLogonStart() {
        TaskRig rig(true);
        // The first three pings are answered as if the logon start were still running, so the
        // command has to be held back until a later ping.
        rig.daemon.setLogonStartPings(3);
        rig.daemon.setResponder([](const QJsonObject&) {
            return std::optional<QByteArray>(R"({"ok":true,"status":{"connected":true}})");
        });

        const auto status = runTask(rig.service.status());

        QVERIFY(status);
        QVERIFY(status->connected);
        // Three pongs while the logon start ran, and one after it, before the command.
        QVERIFY(rig.daemon.pings() >= 4);
        // The command is the last line the daemon received, so it was sent after the waiting pings
        // and not among them.
        QCOMPARE(rig.daemon.lines().last(), QByteArray(R"({"cmd":"status","args":[]})"));
    }
};

// No window is opened here, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(ElevatedStartSwitchTest)
#include "elevated_start_switch_test.moc"
