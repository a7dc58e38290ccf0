// The backend service against the real backend program, with every data folder pointed at a
// temporary folder: the daemon start, ping, the configuration round trip, the status and the
// connections while not connected.

#include "fake_daemon.h"
#include "run_task.h"
#include "services/backend_service.h"
#include "test_processes.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The failure's text for a test message; QVERIFY2 builds its message even when the check holds.
template <typename T> QString failureText(const ClientResult<T>& result) {
    return result ? QString() : result.error().text();
}

} // namespace

class BackendServiceBackendTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The daemon started below inherits this home, so it never touches the user's folders.
        if (!home_.isActive()) {
            QSKIP("the backend's data folder is moved through the user's shell-folder setting, which "
                  "only the throwaway Wine prefix of the tests may change");
        }
    }

    void pingConfigRoundTripStatusAndConnections() {
        const quint16 port = freeLoopbackPort();
        BackendService service(BackendService::Settings{
            .daemonPort = port,
            .besideClientExecutable = QStringLiteral(QUORVEL_BACKEND_PATH),
            .developmentExecutable = QString(),
        });

        const auto config = runTask(service.getConfig());
        QVERIFY2(config.has_value(), qPrintable(failureText(config)));
        QVERIFY(service.holdsDaemon());
        QVERIFY(runTask(service._pingDaemon()));
        QCOMPARE(config->serverLabel, QStringLiteral("Нидерланды"));

        const AppConfigModel edited = config->copyWith({
            .vlessLink =
                QStringLiteral("vless://00000000-0000-0000-0000-000000000000@127.0.0.1:443?security=none"),
            .vpnDomains = QStringList{QStringLiteral("example.org")},
        });
        const auto saved = runTask(service.saveConfig(edited));
        QVERIFY2(saved.has_value(), qPrintable(failureText(saved)));
        const auto reloaded = runTask(service.getConfig());
        QVERIFY(reloaded.has_value());
        QCOMPARE(reloaded->vlessLink, edited.vlessLink);
        QCOMPARE(reloaded->vpnDomains, edited.vpnDomains);
        QVERIFY(QFile::exists(home_.localDataFolder() + QStringLiteral("/QuorvelUnified/state.json")));

        const auto status = runTask(service.status());
        QVERIFY2(status.has_value(), qPrintable(failureText(status)));
        QCOMPARE(status->connected, false);

        // Not connected: no connections, and the backend's note says why.
        const auto connections = runTask(service.connections());
        QVERIFY2(connections.has_value(), qPrintable(failureText(connections)));
        QVERIFY(connections->connections.isEmpty());
        QVERIFY(!connections->note.isEmpty());
    }

private:
    TemporaryDataHome home_;
};

QTEST_GUILESS_MAIN(BackendServiceBackendTest)
#include "backend_service_backend_test.moc"
