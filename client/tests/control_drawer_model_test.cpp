// The control drawer's model: list counts, the access key and its copy, route rows, and the two
// speed gauges with their texts, fill and buttons in each state.

#include "controllers/control_drawer_model.h"
#include "fake_backend.h"
#include "run_task.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The expected texts spell this number out as "120 ms", so a change here has to be made in those
// literals too.
constexpr qint64 vpnProbeMs = 120;

// The drawer is given a raw pointer to the controller, so the order of the fields matters: they
// are destroyed in reverse, the drawer first and the controller after it.
struct Rig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<VpnController> controller;
    std::unique_ptr<ControlDrawerModel> drawer;

    // `connected` sets just what the backend reports, and it is set before the controller exists.
    // A test that needs the controller itself connected still has to run connect().
    explicit Rig(bool connected = false) {
        backend->steadyStatus = readyStatus(connected);
        controller = std::make_unique<VpnController>(backend, VpnController::Tickers::stopped);
        drawer = std::make_unique<ControlDrawerModel>(controller.get());
    }

    // A QVERIFY that fails in a helper returns from the helper alone: the failure is recorded, but
    // the calling test runs on with the configuration unsaved.
    void storeConfig(const AppConfigModel& config) {
        QVERIFY(runTask(controller->saveConfig(config)).has_value());
    }
};

// The two speeds are both doubles side by side, download first, so the compiler will not notice
// them swapped.
SpeedTestResult speed(double download, double upload, qint64 ping) {
    SpeedTestResult result;
    result.downloadMbps = download;
    result.uploadMbps = upload;
    result.pingMs = ping;
    return result;
}

} // namespace

class ControlDrawerModelTest : public QObject {
    Q_OBJECT

private slots:
    // The three sizes differ (2, 0 and 1), so a count taken from the wrong list changes the line.
    // The VPN list is left empty to show that an empty list is written as 0 and not dropped.
    void quickActionsCountTheThreeLists() {
        Rig rig;
        AppConfigModel config;
        config.directApps = {QStringLiteral("a"), QStringLiteral("b")};
        config.dpiApps = {QStringLiteral("c")};
        rig.storeConfig(config);
        QCOMPARE(rig.drawer->quickActionsLine(),
                 QStringLiteral("Списки приложений: Без VPN 2 • VPN 0 • DPI 1"));
    }

    // The drawer is shown here because a closed drawer gives no notice anyway; the empty notice
    // then comes from the missing key. The clipboard belongs to the whole application, so a known
    // text is put there first to prove that the copy left it alone.
    void withoutALinkThereIsNothingToCopy() {
        Rig rig;
        rig.drawer->setShown(true);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QCOMPARE(rig.drawer->accessKeyPreview(), QStringLiteral("Ключ доступа ещё не добавлен"));
        QVERIFY(!rig.drawer->canCopyKey());
        rig.drawer->_copyKey();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
        QCOMPARE(rig.drawer->notice(), QString());
    }

    // Whether the drawer is shown decides the notice alone: the link must reach the clipboard in
    // both rows.
    void copyPutsTheWholeLinkOnTheClipboard_data() {
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("notice");
        QTest::newRow("drawer shown") << true << "Ключ скопирован";
        QTest::newRow("drawer already closed") << false << "";
    }
    void copyPutsTheWholeLinkOnTheClipboard() {
        QFETCH(bool, shown);
        QFETCH(QString, notice);
        Rig rig;
        AppConfigModel config;
        config.vlessLink =
            QStringLiteral("vless://0123456789abcdef0123456789abcdef@example.net:443?type=tcp#x");
        rig.storeConfig(config);
        rig.drawer->setShown(shown);
        QVERIFY(rig.drawer->canCopyKey());
        rig.drawer->_copyKey();
        QCOMPARE(QGuiApplication::clipboard()->text(), config.vlessLink);
        QCOMPARE(rig.drawer->notice(), notice);
        // The preview is shortened with three plain dots, not the ellipsis character, while the
        // clipboard above got the link with its query and fragment.
        QVERIFY(rig.drawer->accessKeyPreview().endsWith(QStringLiteral("...")));
    }

    // The flag decides and the number does not: 0 ms with an answer is a real time, and 500 ms
    // without one is ignored.
    void probeText_data() {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("answered") << true << qint64{120} << "120 ms";
        QTest::newRow("answered at once") << true << qint64{0} << "0 ms";
        QTest::newRow("no answer") << false << qint64{500} << "нет ответа";
    }
    void probeText() {
        QFETCH(bool, ok);
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(ControlDrawerModel::_probeText(ok, ms), text);
    }

    void routeRowsFollowTheResultsInOrder() {
        Rig rig;
        RouteTestResult viaVpn;
        viaVpn.target = QStringLiteral("YouTube");
        viaVpn.vpnOk = true;
        viaVpn.vpnMs = vpnProbeMs;
        viaVpn.verdict = QStringLiteral("Работает через VPN");
        // The VPN fields keep their defaults, which makes this the row where the direct probe
        // alone answers.
        RouteTestResult neither;
        neither.target = QStringLiteral("Telegram");
        neither.directOk = true;
        neither.directMs = 40;
        rig.backend->routeReply = QList<RouteTestResult>{viaVpn, neither};
        QCOMPARE(rig.drawer->routeRows().size(), 0);
        QCOMPARE(rig.drawer->routeButtonLabel(), QStringLiteral("Проверить YouTube и Telegram"));
        // The hold must be in place before the run starts. Otherwise the test could be over before
        // the label and the inert button of the running state are read.
        rig.backend->held.insert(QStringLiteral("route-test"));
        rig.drawer->runRouteTest();
        QCOMPARE(rig.drawer->routeButtonLabel(), QStringLiteral("Проверяем..."));
        QVERIFY(!rig.drawer->routeTestReacts());
        // The opened gate lets the held reply through, but it arrives by way of the event loop, so
        // the next line waits for the button to react again before the rows are read.
        rig.backend->gate.open();
        QTRY_VERIFY(rig.drawer->routeTestReacts());

        const QVariantList rows = rig.drawer->routeRows();
        QCOMPARE(rows.size(), 2);
        const QVariantMap first = rows.at(0).toMap();
        QCOMPARE(first.value("ok").toBool(), true);
        QCOMPARE(first.value("target").toString(), QStringLiteral("YouTube"));
        QCOMPARE(first.value("verdict").toString(), QStringLiteral("Работает через VPN"));
        QCOMPARE(first.value("probes").toString(), QStringLiteral("Без VPN: нет ответа • Через VPN: 120 ms"));
        const QVariantMap second = rows.at(1).toMap();
        // A direct answer in 40 ms does not make the row ok when the probe through the VPN has
        // failed.
        QCOMPARE(second.value("ok").toBool(), false);
        QCOMPARE(second.value("probes").toString(), QStringLiteral("Без VPN: 40 ms • Через VPN: нет ответа"));
    }

    // The fill is the download speed over 100, kept within 0 and 1: 50 gives 0.5, while 250 would
    // give 2.5 and is cut to 1.
    void gaugeFraction_data() {
        QTest::addColumn<double>("download");
        QTest::addColumn<double>("fraction");
        QTest::newRow("half") << 50.0 << 0.5;
        QTest::newRow("full at 100") << 100.0 << 1.0;
        QTest::newRow("clamped above") << 250.0 << 1.0;
        QTest::newRow("zero") << 0.0 << 0.0;
        QTest::newRow("clamped below") << -3.0 << 0.0;
    }
    void gaugeFraction() {
        QFETCH(double, download);
        QFETCH(double, fraction);
        QCOMPARE(ControlDrawerModel::gaugeFraction(speed(download, 0, 0)), fraction);
    }

    void gaugesWithoutResults() {
        Rig rig;
        const SpeedGauge direct = rig.drawer->directGauge();
        QCOMPARE(direct.title, QStringLiteral("Без VPN"));
        QCOMPARE(direct.colour, QStringLiteral("#69D9FF"));
        QCOMPARE(direct.downloadText, QStringLiteral("--"));
        QCOMPARE(direct.pingText, QStringLiteral("--"));
        QCOMPARE(direct.uploadText, QStringLiteral("--"));
        // Before any result the gauge has a small resting fill, unlike a measured speed of zero,
        // which gives 0.
        QCOMPARE(direct.fraction, 0.16);
        QCOMPARE(direct.buttonLabel, QStringLiteral("Проверить"));
        QVERIFY(direct.reacts);
    }

    void vpnGaugeIsInertWhileDisconnected() {
        Rig rig;
        const SpeedGauge vpn = rig.drawer->vpnGauge();
        QCOMPARE(vpn.title, QStringLiteral("С VPN"));
        QCOMPARE(vpn.colour, QStringLiteral("#81F0C6"));
        QVERIFY(!vpn.enabled);
        QVERIFY(!vpn.reacts);
        QCOMPARE(vpn.buttonLabel, QStringLiteral("Сначала включите VPN"));
        // The call goes to the model directly, past the button, so the refusal has to be in the
        // model and not just in the inert control.
        rig.drawer->runVpnSpeedTest();
        QVERIFY(!rig.backend->calls.contains(QStringLiteral("speedtest vpn")));
    }

    void gaugesShowTheirResultAndRunningState() {
        Rig rig(true);
        // The backend reports a connection from the start, but the VPN gauge is checked after the
        // controller has been through its own connect().
        runTask(rig.controller->connect());
        rig.backend->speedReply = speed(250, 12.34, 31);
        rig.backend->held.insert(QStringLiteral("speedtest vpn"));
        rig.drawer->runVpnSpeedTest();
        const SpeedGauge running = rig.drawer->vpnGauge();
        QVERIFY(running.enabled);
        QVERIFY(running.running);
        QVERIFY(!running.reacts);
        QCOMPARE(running.buttonLabel, QStringLiteral("Проверяем..."));
        // The two gauges keep separate running states: a VPN test in progress leaves the direct
        // button as it was.
        QCOMPARE(rig.drawer->directGauge().buttonLabel, QStringLiteral("Проверить"));
        rig.backend->gate.open();
        QTRY_VERIFY(rig.drawer->vpnGauge().reacts);

        const SpeedGauge done = rig.drawer->vpnGauge();
        QCOMPARE(done.downloadText, QStringLiteral("250.0"));
        // One decimal is kept, so 12.34 becomes 12.3. The unit stands in the upload text, while
        // the download text is the bare number.
        QCOMPARE(done.uploadText, QStringLiteral("12.3 Мбит/с"));
        QCOMPARE(done.pingText, QStringLiteral("31 ms"));
        QCOMPARE(done.fraction, 1.0);
        QCOMPARE(done.buttonLabel, QStringLiteral("Проверить"));
        // The result belongs to the gauge that was run; the direct one still has none.
        QCOMPARE(rig.drawer->directGauge().downloadText, QStringLiteral("--"));
    }

    // Nothing connects here: unlike the VPN test, the direct one runs while disconnected.
    void directGaugeWorksInAnyState() {
        Rig rig;
        rig.backend->speedReply = speed(42.5, 7, 18);
        rig.drawer->runDirectSpeedTest();
        QTRY_COMPARE(rig.drawer->directGauge().downloadText, QStringLiteral("42.5"));
        QCOMPARE(rig.drawer->directGauge().fraction, 0.425);
    }

    // The limit itself counts as wide enough, and the width may be fractional: 359.5 is not
    // rounded up to 360.
    void gaugesSideBySideFromThreeHundredSixty() {
        QVERIFY(!ControlDrawerModel::gaugesSideBySide(359.5));
        QVERIFY(ControlDrawerModel::gaugesSideBySide(360));
        QVERIFY(ControlDrawerModel::gaugesSideBySide(1200));
    }
};

// The clipboard needs a GUI application object, which this macro creates. The moc file is included
// below because the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_MAIN(ControlDrawerModelTest)
#include "control_drawer_model_test.moc"
