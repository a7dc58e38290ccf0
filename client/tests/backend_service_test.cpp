// The backend service against a scripted daemon (a listener in this test) and a scripted backend
// program (a stub that prints what the test sets): the daemon start, the restart after a failed request, the
// one-shot road and the message of every failure; the reply limits against the commands' budgets, the
// commands never sent twice, and the daemon that is ended only when nothing else waits for it.

#include "command_budgets.h"
#include "fake_backend.h"
#include "fake_backend_program.h"
#include "fake_daemon.h"
#include "run_task.h"
#include "services/backend_service.h"
#include "test_processes.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Shrinks the reply limits (15 s becomes 30 ms) so that a test can run into them.
constexpr double quickReplyLimits = 0.002;
// Shrinks them less, where one command must run out of time while another one's longer limit is
// still far away (15 s becomes 1.5 s, the status's 80 s 8 s).
constexpr double shortReplyLimits = 0.1;

constexpr int processExitWaitMs = 20000;

const QByteArray disconnectedStatusLine = R"({"ok":true,"status":{"connected":false}})";

// The message of a command that ran out of its reply limit.
QString timeoutText(const QString& command) {
    return QStringLiteral("Exception: Превышено время ожидания backend (%1 сек)")
        .arg(BackendService::_replyLimit(command).count());
}

// Runs one operation of the service by its command's name and returns its failure, if any.
std::optional<ClientFailure> runOperation(BackendService& service, const QString& command) {
    const auto failureOf = [](const auto& result) -> std::optional<ClientFailure> {
        return result ? std::nullopt : std::optional<ClientFailure>(result.error());
    };
    if (command == u"get-config") {
        return failureOf(runTask(service.getConfig()));
    }
    if (command == u"save-config") {
        return failureOf(runTask(service.saveConfig(AppConfigModel())));
    }
    if (command == u"connect") {
        return failureOf(runTask(service.connect()));
    }
    if (command == u"install-runtime") {
        return failureOf(runTask(service.installOrUpdateRuntime()));
    }
    if (command == u"update-runtime") {
        return failureOf(runTask(service.updateRuntime()));
    }
    if (command == u"list-apps") {
        return failureOf(runTask(service.listInstalledApps()));
    }
    if (command == u"speedtest") {
        return failureOf(runTask(service.runSpeedtest(QStringLiteral("direct"))));
    }
    if (command == u"route-test") {
        return failureOf(runTask(service.runRouteTest()));
    }
    qFatal("no operation for %s", qPrintable(command));
}

const QString systemRouteNotTun = QStringLiteral(
    "VPN запущен, но Windows всё ещё идёт мимо TUN. Перезапустите приложение от имени администратора.");

const QByteArray garbageLine = "this is not json";

// Shrinks the reply limits so that a one-shot run has time to start before it runs out.
constexpr double oneShotStartsWithin = 0.02;

// One service with its own port, fake daemon and fake program. Reply limits are real unless a
// test runs into them on purpose.
struct Rig {
    explicit Rig(double replyLimitScale = 1.0, bool clientElevated = false)
        : scale(replyLimitScale), elevated(clientElevated) {}

    double scale;
    bool elevated;
    quint16 port = freeLoopbackPort();
    FakeDaemon daemon{port};
    FakeBackendProgram program;
    BackendService service{BackendService::Settings{
        .daemonPort = port,
        .besideClientExecutable = program.path(),
        .developmentExecutable = QString(),
        .replyLimitScale = scale,
        .elevated = elevated,
    }};

    // The process of the daemon the service started, once it has noted its id.
    qint64 servedPid(int index = 0) {
        if (!QTest::qWaitFor([&] { return program.servePids().size() > index; }, processExitWaitMs)) {
            qFatal("the daemon did not note its process id");
        }
        return program.servePids().at(index);
    }

    // A daemon that answers pings and replies `line` to every command.
    void daemonReplies(const QByteArray& line) {
        daemon.setResponder([line](const QJsonObject&) { return std::optional<QByteArray>(line); });
        QVERIFY(daemon.listen());
    }
};

} // namespace

class BackendServiceTest : public QObject {
    Q_OBJECT

private slots:
    void firstCommandStartsTheDaemonAndWaitsForItsPing() {
        Rig rig;
        rig.daemon.setResponder([](const QJsonObject&) {
            return std::optional<QByteArray>(
                R"({"ok":true,"status":{"connected":true,"xray_installed":true}})");
        });
        rig.program.listenWhenServed(rig.daemon);

        const auto status = runTask(rig.service.status());

        QVERIFY(status.has_value());
        QCOMPARE(status->connected, true);
        QCOMPARE(rig.program.runs(), QStringList{QStringLiteral("serve %1").arg(rig.port)});
        QVERIFY(rig.service.holdsDaemon());
        QCOMPARE(rig.daemon.commands(), QStringList{"status"});
        // The command went out only after the started daemon answered a ping.
        QCOMPARE(rig.daemon.lines().first(), QByteArray(R"({"cmd":"ping","args":[]})"));
        QCOMPARE(rig.daemon.lines().last(), QByteArray(R"({"cmd":"status","args":[]})"));
    }

    void requestLineHoldsCmdThenArgs() {
        Rig rig;
        rig.daemonReplies(R"({"ok":true,"result":{"download_mbps":1.5,"mode":"vpn"}})");
        const auto result = runTask(rig.service.runSpeedtest(QStringLiteral("vpn")));
        QVERIFY(result.has_value());
        QCOMPARE(result->downloadMbps, 1.5);
        QCOMPARE(rig.daemon.lines().last(), QByteArray(R"({"cmd":"speedtest","args":["vpn"]})"));
        // A daemon that was already listening is used as it is.
        QVERIFY(rig.program.runs().isEmpty());
    }

    void saveConfigSendsTheWholeConfigurationAsOneArgument() {
        Rig rig;
        rig.daemonReplies(R"({"ok":true})");
        const AppConfigModel config = AppConfigModel().copyWith({.vpnApps = QStringList{"a.exe"}});
        QVERIFY(runTask(rig.service.saveConfig(config)).has_value());
        const QJsonObject request = QJsonDocument::fromJson(rig.daemon.lines().last()).object();
        QCOMPARE(request.value("cmd").toString(), QStringLiteral("save-config"));
        QCOMPARE(request.value("args").toArray().size(), 1);
        QCOMPARE(request.value("args").toArray().first().toString().toUtf8(), config.toJson());
    }

    // A command that only reads, run out of its limit: the daemon is restarted and the command
    // sent once more, never as a one-shot run.
    void readingCommandTimedOutIsRestartedAndSentOnceMore_data() {
        QTest::addColumn<QString>("command");
        for (const char* command : {"get-config", "list-apps", "speedtest", "route-test"}) {
            QTest::newRow(command) << QString::fromLatin1(command);
        }
    }

    void readingCommandTimedOutIsRestartedAndSentOnceMore() {
        QFETCH(QString, command);
        Rig rig(quickReplyLimits);
        rig.daemon.setResponder([](const QJsonObject&) { return std::nullopt; });
        QVERIFY(rig.daemon.listen());

        const auto failure = runOperation(rig.service, command);

        QVERIFY(failure.has_value());
        QCOMPARE(failure->text(), timeoutText(command));
        QCOMPARE(rig.daemon.commands(), (QStringList{command, command}));
        // The restarted daemon notes its run once it runs (a moment after its start under Wine).
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);
        QVERIFY(rig.program.oneShotRuns().isEmpty());
    }

    // A command that changes the tunnel or its files, run out of its limit, may still be running
    // in the backend: it fails with the timeout and is sent exactly once, to the daemon that keeps
    // running, and never as a one-shot run.
    void changingCommandTimedOutIsSentExactlyOnce_data() {
        QTest::addColumn<QString>("command");
        for (const char* command : {"connect", "install-runtime", "update-runtime", "save-config"}) {
            QTest::newRow(command) << QString::fromLatin1(command);
        }
    }

    void changingCommandTimedOutIsSentExactlyOnce() {
        QFETCH(QString, command);
        Rig rig(quickReplyLimits);
        rig.daemon.setResponder([](const QJsonObject&) { return std::nullopt; });
        rig.program.listenWhenServed(rig.daemon);

        const auto failure = runOperation(rig.service, command);

        QVERIFY(failure.has_value());
        QCOMPARE(failure->text(), timeoutText(command));
        QCOMPARE(rig.daemon.commands(), QStringList{command});
        QVERIFY(rig.program.oneShotRuns().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);
        QVERIFY(processRuns(rig.servedPid()));
        QVERIFY(rig.service.holdsDaemon());
    }

    // Every command waits for its reply longer than the backend may work on it.
    void everyReplyLimitExceedsTheCommandsBudget() {
        for (const auto& entry : command_budgets::all) {
            const QString command =
                QString::fromLatin1(entry.command.data(), static_cast<qsizetype>(entry.command.size()));
            QVERIFY2(BackendService::_replyLimit(command) > entry.budget, qPrintable(command));
        }
        // The commands that used to get less than the backend's own limits allow.
        QVERIFY(BackendService::_replyLimit(QStringLiteral("speedtest")) > std::chrono::seconds(46));
        QVERIFY(BackendService::_replyLimit(QStringLiteral("connect")) > std::chrono::seconds(40));
        QVERIFY(BackendService::_replyLimit(QStringLiteral("status")) >
                BackendService::_replyLimit(QStringLiteral("connect")));
        for (const char* command :
             {"status", "get-config", "save-config", "connect", "disconnect", "install-runtime",
              "update-runtime", "list-apps", "speedtest", "route-test", "connections"}) {
            QVERIFY2(command_budgets::budget_of(command) > std::chrono::milliseconds(0), command);
        }
        QVERIFY(BackendService::_mayResend(QStringLiteral("status")));
        QVERIFY(!BackendService::_mayResend(QStringLiteral("connect")));
    }

    // The lookup of the direct address asks the geolocation service: a failure the backend reports
    // is final, and neither a restarted daemon nor a one-shot run asks again.
    void directAddressIsAskedOnceOnTheDaemonRoad_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("found");
        QTest::newRow("found") << QByteArray(R"({"ok":true,"ip":"198.51.100.23","country":"Russia",)"
                                             R"("city":"Novosibirsk","country_code":"RU"})")
                               << true;
        QTest::newRow("failed") << QByteArray(R"({"ok":false,"error":"geolocation lookup failed"})") << false;
    }
    void directAddressIsAskedOnceOnTheDaemonRoad() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, found);
        Rig rig;
        rig.daemon.setResponder([reply](const QJsonObject&) { return std::optional<QByteArray>(reply); });
        rig.program.listenWhenServed(rig.daemon);

        const auto address = runTask(rig.service.directAddress());

        QCOMPARE(address.has_value(), found);
        if (found) {
            QCOMPARE(*address, userAddress());
        }
        QCOMPARE(rig.daemon.commands(), QStringList{"direct-address"});
        QCOMPARE(rig.daemon.lines().last(), QByteArray(R"({"cmd":"direct-address","args":[]})"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);
        QVERIFY(rig.program.oneShotRuns().isEmpty());
        QVERIFY(rig.service.holdsDaemon());
    }

    // A reading command that runs out of time while a status waits for its reply: the daemon
    // that serves the status keeps running, and the status gets its answer.
    void timeoutLeavesTheDaemonToACommandInFlight() {
        Rig rig(shortReplyLimits);
        rig.daemon.setResponder([](const QJsonObject&) { return std::nullopt; });
        rig.program.listenWhenServed(rig.daemon);
        QCoro::Task<ClientResult<BackendStatus>> status = rig.service.status();
        QTRY_COMPARE(rig.daemon.waiting(QStringLiteral("status")), 1);
        const qint64 daemonPid = rig.servedPid();

        const auto config = runTask(rig.service.getConfig());

        QCOMPARE(config.error().text(), timeoutText(QStringLiteral("get-config")));
        // Sent again to the same daemon, which was not restarted.
        QCOMPARE(rig.daemon.commands(), (QStringList{"status", "get-config", "get-config"}));
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);
        QVERIFY(processRuns(daemonPid));
        QCOMPARE(rig.daemon.answerWaiting(QStringLiteral("status"), disconnectedStatusLine), 1);
        const auto answered = runTask(std::move(status));
        QVERIFY(answered.has_value());
        QCOMPARE(rig.service.commandsInFlight(), 0);
    }

    // A disconnect ends the daemon the service started only when no other command waits for it.
    void disconnectKeepsTheDaemonWhileACommandIsInFlight() {
        Rig rig;
        rig.daemon.setResponder([](const QJsonObject& request) -> std::optional<QByteArray> {
            if (request.value("cmd").toString() == u"status") {
                return std::nullopt;
            }
            return QByteArray(R"({"ok":true})");
        });
        rig.program.listenWhenServed(rig.daemon);
        QCoro::Task<ClientResult<BackendStatus>> status = rig.service.status();
        QTRY_COMPARE(rig.daemon.waiting(QStringLiteral("status")), 1);
        const qint64 daemonPid = rig.servedPid();

        QVERIFY(runTask(rig.service.disconnect()).has_value());

        QVERIFY(rig.service.holdsDaemon());
        QVERIFY(processRuns(daemonPid));
        QCOMPARE(rig.daemon.answerWaiting(QStringLiteral("status"), disconnectedStatusLine), 1);
        QVERIFY(runTask(std::move(status)).has_value());
        // Nothing waits any more: the next disconnect ends it.
        QVERIFY(runTask(rig.service.disconnect()).has_value());
        QVERIFY(!rig.service.holdsDaemon());
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(daemonPid), processExitWaitMs);
    }

    // Another run of the backend (the logon guard's, the uninstaller's, another user's) shares the
    // daemon's name; a disconnect and the disposal end the service's own daemon only.
    void disconnectAndDisposeEndOnlyTheServicesOwnDaemon() {
        FakeBackendProgram other;
        QProcess bystander;
        bystander.start(other.path(), {QStringLiteral("serve")});
        QVERIFY(bystander.waitForStarted());
        // It has begun to run its own code: under Wine a process just created may not carry its
        // image name yet.
        QTRY_COMPARE_WITH_TIMEOUT(other.serveRuns().size(), 1, processExitWaitMs);
        Rig rig;
        rig.daemon.setResponder(
            [](const QJsonObject&) { return std::optional<QByteArray>(disconnectedStatusLine); });
        rig.program.listenWhenServed(rig.daemon);
        QVERIFY(runTask(rig.service.status()).has_value());
        const qint64 firstDaemon = rig.servedPid(0);

        QVERIFY(runTask(rig.service.disconnect()).has_value());

        QVERIFY(!rig.service.holdsDaemon());
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(firstDaemon), processExitWaitMs);
        QCOMPARE(bystander.state(), QProcess::Running);

        rig.daemon.close();
        rig.program.listenWhenServed(rig.daemon);
        QVERIFY(runTask(rig.service.status()).has_value());
        const qint64 secondDaemon = rig.servedPid(1);

        runTask(rig.service.dispose());

        QVERIFY(!rig.service.holdsDaemon());
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(secondDaemon), processExitWaitMs);
        QCOMPARE(bystander.state(), QProcess::Running);
        QVERIFY(processRuns(bystander.processId()));
        bystander.kill();
        bystander.waitForFinished(processExitWaitMs);
    }

    void statusIsAskedOnceMoreBeforeItFails() {
        Rig rig(quickReplyLimits);
        rig.daemon.setResponder([](const QJsonObject&) { return std::nullopt; });
        QVERIFY(rig.daemon.listen());
        const auto status = runTask(rig.service.status());
        QCOMPARE(status.error().text(), timeoutText(QStringLiteral("status")));
        QCOMPARE(rig.daemon.commands().size(), 4);
    }

    void okFalseWithoutErrorRestartsThenRunsOneShot() {
        Rig rig;
        rig.daemonReplies(R"({"ok":false})");
        rig.program.setStdout(R"({"config":{"vless_link":"vless:x"},"ok":true})"
                              "\n");

        const auto config = runTask(rig.service.getConfig());

        QVERIFY(config.has_value());
        QCOMPARE(config->vlessLink, QStringLiteral("vless:x"));
        QCOMPARE(rig.daemon.commands(), (QStringList{"get-config", "get-config"}));
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);
        QCOMPARE(rig.program.oneShotRuns(), QStringList{"get-config"});
        QCOMPARE(BackendService::_parseDaemonResponse(QJsonObject{{"ok", false}}).error().message(),
                 QStringLiteral("Ошибка backend"));
    }

    // The configuration handed to a one-shot run as an argument arrives with its Russian text
    // intact (a UTF-16 command line on Windows, UTF-8 in the program).
    void russianArgumentOnTheOneShotRoad() {
        Rig rig;
        rig.daemonReplies(garbageLine);
        rig.program.setStdout(R"({"ok":true})"
                              "\n");
        const AppConfigModel config =
            AppConfigModel().copyWith({.serverLabel = QStringLiteral("Амстердам «Центр»")});

        QVERIFY(runTask(rig.service.saveConfig(config)).has_value());

        QCOMPARE(rig.program.oneShotRuns(),
                 QStringList{QStringLiteral("save-config ") + QString::fromUtf8(config.toJson())});
    }

    void errorOnAllThreeRoadsCarriesThePrefixTwice() {
        Rig rig;
        rig.daemonReplies(R"({"error":"route check: SYSTEM_ROUTE_NOT_TUN","ok":false})");
        rig.program.setStdout(R"({"error":"route check: SYSTEM_ROUTE_NOT_TUN","ok":false})"
                              "\n");

        const auto connected = runTask(rig.service.connect());

        QCOMPARE(connected.error().text(), QStringLiteral("Exception: Exception: ") + systemRouteNotTun);
        QCOMPARE(rig.daemon.commands().size(), 2);
        QCOMPARE(rig.program.oneShotRuns(), QStringList{"connect"});
    }

    void oneShotRoad_data() {
        QTest::addColumn<QByteArray>("stdoutBytes");
        QTest::addColumn<QByteArray>("stderrBytes");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<bool>("internal");
        QTest::addColumn<QString>("message");
        QTest::newRow("log lines before the reply")
            << QByteArray("starting\n{\"ok\":false}\n  {\"apps\":[\"a.exe\"],\"ok\":true}  \r\n\n")
            << QByteArray() << true << false << "";
        QTest::newRow("empty output, empty stderr")
            << QByteArray(" \n") << QByteArray() << false << false << "Exception: Backend не вернул ответ";
        QTest::newRow("empty output, stderr") << QByteArray() << QByteArray("  boom: no data\n") << false
                                              << false << "Exception: boom: no data";
        QTest::newRow("last line not JSON") << QByteArray("{\"ok\":true}\nnot json\n") << QByteArray()
                                            << false << false << "Backend вернул некорректный ответ";
        QTest::newRow("last line JSON but not an object")
            << QByteArray("[1]\n") << QByteArray() << false << true << "reply is not a JSON object";
        QTest::newRow("backend error translated")
            << QByteArray("{\"error\":\"Connection failed\",\"ok\":false}\n") << QByteArray() << false
            << false << "Exception: Не удалось установить соединение";
    }

    void oneShotRoad() {
        QFETCH(QByteArray, stdoutBytes);
        QFETCH(QByteArray, stderrBytes);
        QFETCH(bool, succeeds);
        QFETCH(bool, internal);
        QFETCH(QString, message);
        Rig rig;
        rig.daemonReplies(garbageLine);
        rig.program.setStdout(stdoutBytes);
        rig.program.setStderr(stderrBytes);

        const auto apps = runTask(rig.service.listInstalledApps());

        QCOMPARE(rig.program.oneShotRuns(), QStringList{"list-apps"});
        QCOMPARE(apps.has_value(), succeeds);
        if (succeeds) {
            QCOMPARE(*apps, (QList<InstalledApp>{{{}, "a.exe"}}));
            return;
        }
        QCOMPARE(apps.error().isInternal(), internal);
        QCOMPARE(apps.error().message(), message);
    }

    void internalErrorOnTheDaemonRoadNeverRunsOneShot() {
        Rig rig;
        rig.daemonReplies(R"({"ok":true,"status":[]})");
        const auto status = runTask(rig.service.getConfig());
        QVERIFY(status.error().isInternal());
        QVERIFY(rig.program.oneShotRuns().isEmpty());
        // A reply that is JSON but not an object: internal, restart, no one-shot.
        Rig other;
        other.daemonReplies(R"("text")");
        const auto config = runTask(other.service.getConfig());
        QCOMPARE(config.error().message(), QStringLiteral("reply is not a JSON object"));
        QCOMPARE(other.daemon.commands().size(), 2);
        QVERIFY(other.program.oneShotRuns().isEmpty());
    }

    void missingExecutableStartsNothing() {
        const quint16 port = freeLoopbackPort();
        FakeDaemon daemon(port);
        QVERIFY(daemon.listen());
        QTemporaryDir empty;
        BackendService service(BackendService::Settings{
            .daemonPort = port,
            .besideClientExecutable = empty.filePath("quorvel_backend"),
            .developmentExecutable = empty.filePath("build/quorvel_backend"),
        });
        const auto status = runTask(service.status());
        QCOMPARE(status.error().text(), QStringLiteral("Exception: Не найден quorvel_backend.exe"));
        QVERIFY(daemon.lines().isEmpty());
        QVERIFY(!service.holdsDaemon());
    }

    void developmentExecutableIsTheSecondCandidate() {
        FakeBackendProgram program;
        QTemporaryDir empty;
        BackendService service(BackendService::Settings{
            .besideClientExecutable = empty.filePath("quorvel_backend"),
            .developmentExecutable = program.path(),
        });
        QCOMPARE(*service._resolveBackendExecutable(), program.path());
    }

    void listInstalledAppsReadsProgramsOrElseNames_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("missing") << QByteArray(R"({"ok":true})") << QStringList() << QStringList();
        QTest::newRow("null") << QByteArray(R"({"apps":null,"ok":true})") << QStringList() << QStringList();
        QTest::newRow("names are entries without names of their own")
            << QByteArray(R"({"apps":["a.exe",7,2.5],"ok":true})") << QStringList{"", "", ""}
            << QStringList{"a.exe", "7", "2.5"};
        QTest::newRow("programs win over names")
            << QByteArray(R"({"apps":["Microsoft Edge"],"ok":true,)"
                          R"("programs":[{"image":"msedge.exe","name":"Microsoft Edge"}]})")
            << QStringList{"Microsoft Edge"} << QStringList{"msedge.exe"};
        QTest::newRow("a program without a name is kept, one without an image left out")
            << QByteArray(R"({"apps":[],"ok":true,"programs":[{"image":"Tool.exe"},{"name":"Folder"}]})")
            << QStringList{""} << QStringList{"Tool.exe"};
        QTest::newRow("empty programs list nothing")
            << QByteArray(R"({"apps":["Notes"],"ok":true,"programs":[]})") << QStringList() << QStringList();
    }

    void listInstalledAppsReadsProgramsOrElseNames() {
        QFETCH(QByteArray, reply);
        QFETCH(QStringList, names);
        QFETCH(QStringList, entries);
        Rig rig;
        rig.daemonReplies(reply);
        const auto listed = runTask(rig.service.listInstalledApps());
        QVERIFY(listed.has_value());
        QStringList listedNames;
        QStringList listedEntries;
        for (const InstalledApp& app : *listed) {
            listedNames.append(app.name);
            listedEntries.append(app.entry);
        }
        QCOMPARE(listedNames, names);
        QCOMPARE(listedEntries, entries);
    }

    void appsOrProgramsOfTheWrongTypeAreAnInternalError_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("names not an array") << QByteArray(R"({"apps":"a.exe","ok":true})");
        QTest::newRow("programs not an array") << QByteArray(R"({"ok":true,"programs":{}})");
        QTest::newRow("a program not an object") << QByteArray(R"({"ok":true,"programs":["a.exe"]})");
        QTest::newRow("an image not a text") << QByteArray(R"({"ok":true,"programs":[{"image":7}]})");
    }

    void appsOrProgramsOfTheWrongTypeAreAnInternalError() {
        QFETCH(QByteArray, reply);
        Rig rig;
        rig.daemonReplies(reply);
        QVERIFY(runTask(rig.service.listInstalledApps()).error().isInternal());
    }

    void routeTestKeepsReplyOrder() {
        Rig rig;
        rig.daemonReplies(R"({"ok":true,"results":[{"target":"b"},{"target":"a","vpn_ok":true}]})");
        const auto results = runTask(rig.service.runRouteTest());
        QCOMPARE(results->size(), 2);
        QCOMPARE(results->at(0).target, QStringLiteral("b"));
        QCOMPARE(results->at(1).vpnOk, true);
    }

    void connectionsAreReadFromTheirReply() {
        Rig rig;
        rig.daemonReplies(R"({"connections":[{"host":"telegram.org","port":443,"route":"proxy"}],)"
                          R"("download_total":10,"note":"","ok":true,"upload_total":5})");
        const auto list = runTask(rig.service.connections());
        QVERIFY(list.has_value());
        QCOMPARE(rig.daemon.commands(), QStringList{"connections"});
        QCOMPARE(list->connections.size(), 1);
        QCOMPARE(list->connections.at(0).host, QStringLiteral("telegram.org"));
        QCOMPARE(list->downloadTotal, qint64{10});
    }

    void afterDisconnectTheNextCommandStartsANewDaemon() {
        Rig rig;
        rig.daemon.setResponder([](const QJsonObject&) {
            return std::optional<QByteArray>(R"({"ok":true,"status":{"connected":false}})");
        });
        rig.program.listenWhenServed(rig.daemon);
        QVERIFY(runTask(rig.service.status()).has_value());
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);

        QVERIFY(runTask(rig.service.disconnect()).has_value());
        QVERIFY(!rig.service.holdsDaemon());

        // The ended daemon no longer listens; the next command starts another.
        rig.daemon.close();
        rig.program.listenWhenServed(rig.daemon);
        QVERIFY(runTask(rig.service.status()).has_value());
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 2, processExitWaitMs);
    }

    void failedDisconnectKeepsTheDaemon() {
        Rig rig;
        rig.daemonReplies(R"({"error":"busy","ok":false})");
        rig.program.setStdout(R"({"error":"busy","ok":false})");
        const auto done = runTask(rig.service.disconnect());
        QCOMPARE(done.error().message(), QStringLiteral("Exception: busy"));
    }

    void disposeNeverFails() {
        Rig rig;
        rig.daemonReplies(R"({"error":"busy","ok":false})");
        runTask(rig.service.dispose());
        QVERIFY(!rig.service.holdsDaemon());
    }

    void updateRuntimeReadsTheWholeReply_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("updated");
        QTest::addColumn<QString>("version");
        QTest::newRow("replaced")
            << QByteArray(
                   R"({"ok":true,"runtime":{"sing_box_installed":true,"xray_installed":true},"updated":true,"version":"1.13.2"})")
            << true << "1.13.2";
        QTest::newRow("already the latest")
            << QByteArray(
                   R"({"ok":true,"runtime":{"sing_box_installed":true,"xray_installed":true},"updated":false,"version":"1.12.4"})")
            << false << "1.12.4";
    }

    void updateRuntimeReadsTheWholeReply() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, updated);
        QFETCH(QString, version);
        Rig rig;
        rig.daemonReplies(reply);
        const auto update = runTask(rig.service.updateRuntime());
        QVERIFY(update.has_value());
        QCOMPARE(update->updated, updated);
        QCOMPARE(update->version, version);
        QVERIFY(update->runtime.singBoxInstalled);
        QCOMPARE(rig.daemon.lines().last(), QByteArray(R"({"cmd":"update-runtime","args":[]})"));
    }

    void localizeError_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("timeout in any case") << "Read TimeOut"
                                             << "Превышено время ожидания операции";
        QTest::newRow("future not completed") << "TimeoutException: Future not completed"
                                              << "Превышено время ожидания операции";
        QTest::newRow("xray socks") << "XRAY_SOCKS_NOT_READY"
                                    << "sing-box запустился, но локальный порт не отвечает";
        QTest::newRow("xray route")
            << "x XRAY_ROUTE_NOT_WORKING"
            << "Маршрут через VPN не отвечает. Проверьте VLESS-ссылку или доступность "
               "VPN-сервера.";
        QTest::newRow("proxy not ready") << "SING_BOX_PROXY_NOT_READY: port"
                                         << "sing-box запустился, но локальный proxy-порт не отвечает";
        QTest::newRow("route not verified")
            << "VPN_ROUTE_NOT_VERIFIED"
            << "VPN запустился, но системный маршрут не подтвердился. Проверьте "
               "сервер или права администратора.";
        QTest::newRow("system route") << "SYSTEM_ROUTE_NOT_TUN" << systemRouteNotTun;
        QTest::newRow("tokens are case-sensitive") << "system_route_not_tun"
                                                   << "system_route_not_tun";
        QTest::newRow("connection failed") << "The CONNECTION has FAILED"
                                           << "Не удалось установить соединение";
        QTest::newRow("earlier row wins") << "SYSTEM_ROUTE_NOT_TUN timeout"
                                          << "Превышено время ожидания операции";
        QTest::newRow("a cause stays beside the message")
            << "VPN_ROUTE_NOT_VERIFIED: локальный sing-box proxy не отвечает Причина: сервер отказал в "
               "соединении"
            << "VPN запустился, но системный маршрут не подтвердился. Проверьте "
               "сервер или права администратора. Причина: сервер отказал в соединении";
        QTest::newRow("a cause chooses no message")
            << "VPN_ROUTE_NOT_VERIFIED: x Причина: sing-box: dial tcp: i/o timeout"
            << "VPN запустился, но системный маршрут не подтвердился. Проверьте "
               "сервер или права администратора. Причина: sing-box: dial tcp: i/o timeout";
        QTest::newRow("unchanged") << "Не удалось запустить sing-box"
                                   << "Не удалось запустить sing-box";
    }

    void localizeError() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(BackendService::_localizeError(text), expected);
    }

    // A daemon that takes connections but never answers a ping: the service starts its own,
    // pings it 30 times, gives up on the daemon road and runs the command once.
    void daemonThatNeverAnswersPingsGivesWayToOneShot() {
        Rig rig;
        rig.daemon.setPingAnswer(FakeDaemon::PingAnswer::hangUp);
        QVERIFY(rig.daemon.listen());
        rig.program.setStdout(R"({"config":{"server_label":"Амстердам"},"ok":true})"
                              "\n");

        const auto config = runTask(rig.service.getConfig());

        QVERIFY(config.has_value());
        QCOMPARE(config->serverLabel, QStringLiteral("Амстердам"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.program.serveRuns().size(), 1, processExitWaitMs);
        QCOMPARE(rig.program.oneShotRuns(), QStringList{"get-config"});
        QVERIFY(rig.daemon.commands().isEmpty());
        // The first ping, then 30 after the start.
        QCOMPARE(rig.daemon.pings(), 31);
    }

    // A backend file that cannot be run: the daemon never comes up and the one-shot run fails
    // with the system's reason.
    void executableThatFailsToStart() {
        Rig rig;
#ifdef Q_OS_WIN
        // Windows runs any file that holds a program; one that holds none fails to start.
        QFile program(rig.program.path());
        QVERIFY(program.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(program.write("not a program\n") > 0);
        program.close();
#else
        QVERIFY(QFile(rig.program.path()).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
#endif

        const auto status = runTask(rig.service.getConfig());

        QVERIFY(!status.has_value());
        QVERIFY2(status.error().message().startsWith(QStringLiteral("Не удалось запустить backend: ")),
                 qPrintable(status.error().message()));
        QVERIFY(status.error().message().size() > QStringLiteral("Не удалось запустить backend: ").size());
        QVERIFY(rig.program.runs().isEmpty());
    }

    // The one-shot run that outlives the command's limit is ended, not left behind.
    void oneShotTimeoutEndsTheProcess() {
        // Long enough (300 ms) for the run to start and note its process id.
        Rig rig(oneShotStartsWithin);
        rig.daemonReplies(garbageLine);
        rig.program.setOneShotDelay(60);

        const auto config = runTask(rig.service.getConfig());

        QCOMPARE(config.error().text(),
                 QStringLiteral("Exception: Превышено время ожидания backend (15 сек)"));
        QCOMPARE(rig.program.oneShotRuns(), QStringList{"get-config"});
        const QList<qint64> pids = rig.program.oneShotPids();
        QCOMPARE(pids.size(), 1);
        QVERIFY(!processRuns(pids.first()));
    }

    // A daemon line that is not UTF-8 is a malformed reply: restart, second try, then one-shot.
    void daemonLineThatIsNotUtf8() {
        Rig rig;
        rig.daemonReplies("{\"config\":{\"server_label\":\"\xC0\xAF\"},\"ok\":true}");
        rig.program.setStdout(R"({"config":{"server_label":"one-shot"},"ok":true})");

        const auto config = runTask(rig.service.getConfig());

        QVERIFY(config.has_value());
        QCOMPARE(config->serverLabel, QStringLiteral("one-shot"));
        QCOMPARE(rig.daemon.commands(), (QStringList{"get-config", "get-config"}));
        QCOMPARE(rig.program.oneShotRuns(), QStringList{"get-config"});
    }

    // The one-shot road reads UTF-8 on every system: Russian replies, errors and standard error
    // arrive as written.
    void russianTextOnTheOneShotRoad_data() {
        QTest::addColumn<QByteArray>("stdoutBytes");
        QTest::addColumn<QByteArray>("stderrBytes");
        QTest::addColumn<QString>("serverLabel");
        QTest::addColumn<QString>("message");
        QTest::newRow("reply") << QByteArray(
                                      R"({"config":{"server_label":"Нидерланды • Амстердам"},"ok":true})")
                               << QByteArray() << "Нидерланды • Амстердам"
                               << "";
        QTest::newRow("backend error")
            << QByteArray(R"({"error":"Не удалось запустить sing-box","ok":false})") << QByteArray() << ""
            << "Exception: Не удалось запустить sing-box";
        QTest::newRow("standard error") << QByteArray() << QByteArray("Нет доступа к папке данных\n") << ""
                                        << "Exception: Нет доступа к папке данных";
    }

    void russianTextOnTheOneShotRoad() {
        QFETCH(QByteArray, stdoutBytes);
        QFETCH(QByteArray, stderrBytes);
        QFETCH(QString, serverLabel);
        QFETCH(QString, message);
        Rig rig;
        rig.daemonReplies(garbageLine);
        rig.program.setStdout(stdoutBytes);
        rig.program.setStderr(stderrBytes);

        const auto config = runTask(rig.service.getConfig());

        QCOMPARE(rig.program.oneShotRuns(), QStringList{"get-config"});
        if (message.isEmpty()) {
            QCOMPARE(config->serverLabel, serverLabel);
        } else {
            QCOMPARE(config.error().message(), message);
        }
    }

    // A client with administrator rights does not use a daemon without them that it did not
    // start: it asks it to quit and starts its own, which inherits its rights. A daemon that
    // refuses (it serves other commands) is used as it is.
    void daemonWithoutTheClientsRightsIsReplaced_data() {
        QTest::addColumn<bool>("clientElevated");
        QTest::addColumn<QVariant>("daemonElevated"); // null: an older daemon that does not say
        QTest::addColumn<bool>("quitGranted");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<int>("daemonsStarted");

        const QStringList replaced = {"quit", "status"};
        const QStringList used = {"status"};
        QTest::newRow("elevated client, daemon without rights")
            << true << QVariant(false) << true << replaced << 1;
        QTest::newRow("elevated client, older daemon") << true << QVariant() << true << replaced << 1;
        QTest::newRow("elevated client, elevated daemon") << true << QVariant(true) << true << used << 0;
        QTest::newRow("client without rights keeps any daemon")
            << false << QVariant(false) << true << used << 0;
        QTest::newRow("a refused quit keeps the daemon") << true << QVariant(false) << false << replaced << 0;
    }

    void daemonWithoutTheClientsRightsIsReplaced() {
        QFETCH(bool, clientElevated);
        QFETCH(QVariant, daemonElevated);
        QFETCH(bool, quitGranted);
        QFETCH(QStringList, commands);
        QFETCH(int, daemonsStarted);
        Rig rig(1.0, clientElevated);
        rig.daemon.setPingElevated(daemonElevated.isNull() ? std::nullopt
                                                           : std::optional<bool>(daemonElevated.toBool()));
        FakeDaemon& daemon = rig.daemon;
        rig.daemon.setResponder([&daemon, quitGranted](const QJsonObject& request) {
            if (request.value(QStringLiteral("cmd")).toString() != u"quit") {
                return std::optional<QByteArray>(R"({"ok":true,"status":{"connected":false}})");
            }
            if (!quitGranted) {
                return std::optional<QByteArray>(
                    R"({"error":"daemon is serving other commands","ok":false})");
            }
            // Like the daemon: the reply goes out, then the port closes.
            QTimer::singleShot(0, &daemon, [&daemon] { daemon.close(); });
            return std::optional<QByteArray>(R"({"ok":true})");
        });
        QVERIFY(rig.daemon.listen());
        rig.program.listenWhenServed(rig.daemon);

        const auto status = runTask(rig.service.status());

        QVERIFY2(status.has_value(), qPrintable(status ? QString() : status.error().message()));
        QCOMPARE(rig.daemon.commands(), commands);
        QCOMPARE(rig.program.serveRuns().size(), daemonsStarted);
        QCOMPARE(rig.service.holdsDaemon(), daemonsStarted > 0);

        // The daemon it started reports no rights (a fake, unlike a real one), and is still kept:
        // replacing it would only start the same again.
        const auto again = runTask(rig.service.status());
        QVERIFY(again.has_value());
        QCOMPARE(rig.program.serveRuns().size(), daemonsStarted);
    }

    void pingNeedsOkTrue() {
        Rig rig;
        QVERIFY(!runTask(rig.service._pingDaemon()));
        QVERIFY(rig.daemon.listen());
        QVERIFY(runTask(rig.service._pingDaemon()));
        rig.daemon.setAnswerPings(false);
        QVERIFY(!runTask(rig.service._pingDaemon()));
    }
};

QTEST_GUILESS_MAIN(BackendServiceTest)
#include "backend_service_test.moc"
