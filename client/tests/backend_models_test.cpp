// Decoding of the backend's reply objects into the client's records: defaults, wrong types as
// internal errors, numbers cut toward zero, text lists, the repair rule for garbled text, and
// the member order of the configuration written back.

#include "json_object.h"
#include "models/backend_models.h"
#include "models/json_members.h"

#include <QtTest>

using namespace quorvel;
using quorvel::testing::parseObject;

namespace {

template <typename T> std::optional<ClientFailure> failureOf(const ClientResult<T>& result) {
    return result ? std::nullopt : std::optional<ClientFailure>(result.error());
}

} // namespace

// Raw strings below never hold "//": moc would take it for a comment and lose the class.
class BackendModelsTest : public QObject {
    Q_OBJECT

private slots:
    void emptyStatusTakesEveryDefault() {
        const auto status = BackendStatus::fromJson({});
        QVERIFY(status.has_value());
        QCOMPARE(status->connected, false);
        QCOMPARE(status->ip, QStringLiteral("Недоступно"));
        QCOMPARE(status->country, QStringLiteral("Неизвестно"));
        QCOMPARE(status->city, QStringLiteral("-"));
        QCOMPARE(status->xrayInstalled, false);
        QCOMPARE(status->windowsProxyEnabled, false);
        QCOMPARE(status->routingMode, QStringLiteral("selected_apps"));
        QCOMPARE(status->appRoutingReady, false);
        QCOMPARE(status->appRoutingNote, QStringLiteral("Режим приложений пока готовится"));
        QCOMPARE(status->rxBytes, qint64{0});
        QCOMPARE(status->txBytes, qint64{0});
        QCOMPARE(status->lastRecoveryUnix, qint64{0});
        QCOMPARE(status->lastRecoveryCause, QString());
    }

    void fullStatusIsTakenOver() {
        const auto status = BackendStatus::fromJson(parseObject(
            R"({"app_routing_note":"Готово","app_routing_ready":true,"city":"Амстердам","connected":true,)"
            R"("country":"Нидерланды","ip":" 198.51.100.7 ","mode_all_vpn_except_direct_apps":false,)"
            R"("routing_mode":"proxy_domains","rx_bytes":1234.9,"server_label":"Нидерланды",)"
            R"("tx_bytes":-7.9,"windows_proxy_enabled":true,"xray_installed":true,)"
            R"("last_recovery_unix":1765850000,"last_recovery_cause":"resume"})"));
        QVERIFY(status.has_value());
        QCOMPARE(status->connected, true);
        QCOMPARE(status->ip, QStringLiteral("198.51.100.7"));
        QCOMPARE(status->country, QStringLiteral("Нидерланды"));
        QCOMPARE(status->city, QStringLiteral("Амстердам"));
        QCOMPARE(status->routingMode, QStringLiteral("proxy_domains"));
        QCOMPARE(status->appRoutingReady, true);
        QCOMPARE(status->appRoutingNote, QStringLiteral("Готово"));
        QCOMPARE(status->windowsProxyEnabled, true);
        QCOMPARE(status->xrayInstalled, true);
        QCOMPARE(status->rxBytes, qint64{1234});
        QCOMPARE(status->txBytes, qint64{-7});
        QCOMPARE(status->lastRecoveryUnix, qint64{1765850000});
        QCOMPARE(status->lastRecoveryCause, QStringLiteral("resume"));
    }

    void wrongMemberTypeIsAnInternalError_data() {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("member");
        QTest::newRow("connected as a string")
            << "status" << QByteArray(R"({"connected":"true"})") << "connected";
        QTest::newRow("ip as a number") << "status" << QByteArray(R"({"ip":1})") << "ip";
        QTest::newRow("rx_bytes as a string") << "status" << QByteArray(R"({"rx_bytes":"5"})") << "rx_bytes";
        QTest::newRow("recovery time as a string")
            << "status" << QByteArray(R"({"last_recovery_unix":"1"})") << "last_recovery_unix";
        QTest::newRow("recovery cause as a number")
            << "status" << QByteArray(R"({"last_recovery_cause":1})") << "last_recovery_cause";
        QTest::newRow("server_label as a bool")
            << "status" << QByteArray(R"({"server_label":true})") << "server_label";
        QTest::newRow("status mode flag as a number")
            << "status" << QByteArray(R"({"mode_all_vpn_except_direct_apps":1})")
            << "mode_all_vpn_except_direct_apps";
        QTest::newRow("vpn_apps as a string") << "config" << QByteArray(R"({"vpn_apps":"a"})") << "vpn_apps";
        QTest::newRow("config flag as a string")
            << "config" << QByteArray(R"({"mode_all_vpn_except_direct_apps":"yes"})")
            << "mode_all_vpn_except_direct_apps";
        QTest::newRow("launch_at_logon as a string")
            << "config" << QByteArray(R"({"launch_at_logon":"true"})") << "launch_at_logon";
        QTest::newRow("connect_on_launch as a number")
            << "config" << QByteArray(R"({"connect_on_launch":1})") << "connect_on_launch";
        QTest::newRow("speed mode as a number") << "speed" << QByteArray(R"({"mode":1})") << "mode";
        QTest::newRow("download as a string")
            << "speed" << QByteArray(R"({"download_mbps":"1"})") << "download_mbps";
        QTest::newRow("direct_ok as a number") << "route" << QByteArray(R"({"direct_ok":1})") << "direct_ok";
        QTest::newRow("target as an array") << "route" << QByteArray(R"({"target":[]})") << "target";
    }

    void wrongMemberTypeIsAnInternalError() {
        QFETCH(QString, record);
        QFETCH(QByteArray, json);
        QFETCH(QString, member);
        const QJsonObject object = parseObject(json);
        std::optional<ClientFailure> failure;
        if (record == u"status") {
            failure = failureOf(BackendStatus::fromJson(object));
        } else if (record == u"config") {
            failure = failureOf(AppConfigModel::fromJson(object));
        } else if (record == u"speed") {
            failure = failureOf(SpeedTestResult::fromJson(object));
        } else {
            failure = failureOf(RouteTestResult::fromJson(object));
        }
        QVERIFY(failure.has_value());
        QVERIFY(failure->isInternal());
        QVERIFY2(failure->message().contains(member), qPrintable(failure->message()));
        QCOMPARE(failure->text(), failure->message());
    }

    void nullMembersTakeTheirDefaults() {
        const auto status = BackendStatus::fromJson(
            parseObject(R"({"connected":null,"ip":null,"rx_bytes":null,"routing_mode":null})"));
        QVERIFY(status.has_value());
        QCOMPARE(status->connected, false);
        QCOMPARE(status->ip, QStringLiteral("Недоступно"));
        QCOMPARE(status->routingMode, QStringLiteral("selected_apps"));
        QCOMPARE(status->rxBytes, qint64{0});
    }

    void sanitizeText_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        const QString fallback = QStringLiteral("FALLBACK");
        QTest::newRow("Нидерланды passes") << "Нидерланды"
                                           << "Нидерланды";
        QTest::newRow("Москва passes") << "Москва"
                                       << "Москва";
        // Russian names that begin with Р or С, as the backend reports places.
        QTest::newRow("Россия passes") << "Россия"
                                       << "Россия";
        QTest::newRow("Санкт-Петербург passes") << "Санкт-Петербург"
                                                << "Санкт-Петербург";
        QTest::newRow("Рига and Сербия pass") << "Рига, Сербия"
                                              << "Рига, Сербия";
        QTest::newRow("capital Р before a Latin letter passes") << "xРa"
                                                                << "xРa";
        // Ё and ё are read from continuation bytes too: the rare word is the price.
        QTest::newRow("capital С before ё") << "Сё" << fallback;
        QTest::newRow("capital Р before a digit passes") << "Р1"
                                                         << "Р1";
        QTest::newRow("capital Р at the end passes") << "Дом Р"
                                                     << "Дом Р";
        QTest::newRow("small р and с pass") << "рыба с луком"
                                            << "рыба с луком";
        QTest::newRow("replacement character") << QStringLiteral("Amster\uFFFDdam") << fallback;
        QTest::newRow("вЂ from a dash") << "Amsterdam вЂ” NL" << fallback;
        QTest::newRow("Нидерланды read as Windows-1251 (и turns into Рё)")
            << "РќРёРґРµСЂР»Р°РЅРґС‹" << fallback;
        QTest::newRow("Москва read as Windows-1251") << "РњРѕСЃРєРІР°" << fallback;
        // Р followed by a no-break space, from р's second byte 0xA0.
        QTest::newRow("Россия read as Windows-1251") << QStringLiteral("Р\u00A0РѕСЃСЃРёСЏ") << fallback;
        QTest::newRow("blank") << "  \t " << fallback;
        QTest::newRow("empty") << "" << fallback;
        QTest::newRow("trimmed") << "  Amsterdam \n"
                                 << "Amsterdam";
    }

    void sanitizeText() {
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(_sanitizeText(value, QStringLiteral("FALLBACK")), expected);
    }

    void garbledTextsTakeTheirFieldFallbacks() {
        const auto status = BackendStatus::fromJson(
            parseObject(R"({"country":"Р\u00a0РѕСЃСЃРёСЏ","city":"РњРѕСЃРєРІР°","ip":"   ",)"
                        R"("app_routing_note":"РќРёРґРµСЂР»Р°РЅРґС‹"})"));
        QVERIFY(status.has_value());
        QCOMPARE(status->country, QStringLiteral("Неизвестно"));
        QCOMPARE(status->city, QStringLiteral("-"));
        QCOMPARE(status->ip, QStringLiteral("Недоступно"));
        QCOMPARE(status->appRoutingNote, QStringLiteral("Режим приложений пока готовится"));
        const auto route = RouteTestResult::fromJson(parseObject(R"({"verdict":"РўРёРї"})"));
        QCOMPARE(route->verdict, QStringLiteral("Нет результата"));
        const auto config = AppConfigModel::fromJson(parseObject(R"({"server_label":"РЎРµСЂРІРµСЂ"})"));
        QCOMPARE(config->serverLabel, QStringLiteral("Нидерланды"));
    }

    void configDefaultsAndTextLists() {
        const auto config =
            AppConfigModel::fromJson(parseObject(R"({"vpn_apps":["a.exe",7,7.5,7.0,null,true]})"));
        QVERIFY(config.has_value());
        QCOMPARE(config->serverLabel, QStringLiteral("Нидерланды"));
        QCOMPARE(config->vlessLink, QString());
        QCOMPARE(config->routingMode, QStringLiteral("selected_apps"));
        QCOMPARE(config->modeAllVpnExceptDirectApps, true);
        QCOMPARE(config->vpnApps, (QStringList{"a.exe", "7", "7.5", "7", "null", "true"}));
        QVERIFY(config->directApps.isEmpty());
        QVERIFY(config->vpnDomains.isEmpty());
        // A backend older than the start-up switches leaves them out: both off.
        QCOMPARE(config->launchAtLogon, false);
        QCOMPARE(config->connectOnLaunch, false);
        QCOMPARE(*config, AppConfigModel().copyWith({.vpnApps = config->vpnApps}));
    }

    void toJsonWritesAllTwelveMembersInOrder() {
        const auto config = AppConfigModel::fromJson(parseObject(
            "{\"vless_link\":\" vless://x \",\"routing_mode\":\"proxy_domains\",\"dpi_apps\":[\"b\"],"
            "\"connect_on_launch\":true}"));
        QVERIFY(config.has_value());
        QCOMPARE(
            config->toJson(),
            QByteArray(
                "{\"server_label\":\"Нидерланды\",\"vless_link\":\" vless://x \","
                R"("routing_mode":"proxy_domains","mode_all_vpn_except_direct_apps":true,)"
                R"("vpn_domains":[],"direct_domains":[],"dpi_domains":[],"vpn_apps":[],)"
                R"("direct_apps":[],"dpi_apps":["b"],"launch_at_logon":false,"connect_on_launch":true})"));
    }

    void toJsonEscapesTexts() {
        const AppConfigModel config = AppConfigModel().copyWith({.vlessLink = QStringLiteral("a\"b\\c\nd")});
        const auto back = AppConfigModel::fromJson(parseObject(config.toJson()));
        QCOMPARE(back->vlessLink, QStringLiteral("a\"b\\c\nd"));
    }

    void copyWithReplacesOnlyGivenFields() {
        const AppConfigModel base = AppConfigModel().copyWith({.vpnDomains = QStringList{"a.example"}});
        const AppConfigModel next = base.copyWith(
            {.routingMode = QStringLiteral("proxy_domains"), .modeAllVpnExceptDirectApps = false});
        QCOMPARE(next.routingMode, QStringLiteral("proxy_domains"));
        QCOMPARE(next.modeAllVpnExceptDirectApps, false);
        QCOMPARE(next.vpnDomains, QStringList{"a.example"});
        QCOMPARE(next.serverLabel, base.serverLabel);
        QCOMPARE(base.routingMode, QStringLiteral("selected_apps"));
    }

    void speedTestResult() {
        const auto empty = SpeedTestResult::fromJson({});
        QCOMPARE(*empty, SpeedTestResult{});
        const auto full = SpeedTestResult::fromJson(
            parseObject(R"({"download_mbps":93.25,"upload_mbps":12,"ping_ms":41.99,"mode":"vpn"})"));
        QCOMPARE(full->downloadMbps, 93.25);
        QCOMPARE(full->uploadMbps, 12.0);
        QCOMPARE(full->pingMs, qint64{41});
    }

    void runtimeUpdate_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("decoded");
        QTest::addColumn<bool>("updated");
        QTest::addColumn<QString>("version");
        QTest::newRow("replaced") << QByteArray(
                                         R"({"ok":true,"runtime":{"sing_box_installed":true,)"
                                         R"("xray_installed":true},"updated":true,"version":"1.13.2"})")
                                  << true << true << "1.13.2";
        QTest::newRow("already the latest")
            << QByteArray(
                   R"({"ok":true,"runtime":{"sing_box_installed":true},"updated":false,"version":"1.12.4"})")
            << true << false << "1.12.4";
        QTest::newRow("no runtime") << QByteArray(R"({"ok":true,"updated":true,"version":"1.13.2"})") << false
                                    << false << "";
        QTest::newRow("updated not a boolean")
            << QByteArray(R"({"ok":true,"runtime":{},"updated":"yes","version":"1.13.2"})") << false << false
            << "";
        QTest::newRow("version not a text")
            << QByteArray(R"({"ok":true,"runtime":{},"updated":true,"version":1})") << false << false << "";
    }

    void runtimeUpdate() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, decoded);
        QFETCH(bool, updated);
        QFETCH(QString, version);
        const auto update = RuntimeUpdate::fromJson(parseObject(reply));
        QCOMPARE(update.has_value(), decoded);
        if (!decoded) {
            QVERIFY(update.error().isInternal());
            return;
        }
        QCOMPARE(update->updated, updated);
        QCOMPARE(update->version, version);
        QVERIFY(update->runtime.singBoxInstalled);
    }

    void routeTestResultDefaults() {
        const auto route = RouteTestResult::fromJson({});
        QCOMPARE(route->target, QStringLiteral("Маршрут"));
        QCOMPARE(route->verdict, QStringLiteral("Нет результата"));
        QCOMPARE(route->directOk, false);
        QCOMPARE(route->vpnMs, qint64{0});
        const auto full = RouteTestResult::fromJson(parseObject(
            R"({"target":"  Сайт ","direct_ok":true,"direct_ms":12.7,"vpn_ok":true,"vpn_ms":30,"verdict":"Работает"})"));
        // The target is taken without repair; the verdict is trimmed, and passes.
        QCOMPARE(full->target, QStringLiteral("  Сайт "));
        QCOMPARE(full->directMs, qint64{12});
        QCOMPARE(full->verdict, QStringLiteral("Работает"));
    }

    void textFormOfJsonValues() {
        QCOMPARE(jsonTextForm(QJsonValue(QStringLiteral("x"))), QStringLiteral("x"));
        QCOMPARE(jsonTextForm(QJsonValue(7)), QStringLiteral("7"));
        QCOMPARE(jsonTextForm(QJsonValue(false)), QStringLiteral("false"));
        QCOMPARE(jsonTextForm(QJsonValue()), QStringLiteral("null"));
        QCOMPARE(jsonTextForm(parseObject(R"({"a":[1]})").value("a")), QStringLiteral("[1]"));
    }

    void failureTextForms() {
        QCOMPARE(ClientFailure::ordinary(QStringLiteral("m")).text(), QStringLiteral("Exception: m"));
        QCOMPARE(ClientFailure::internal(QStringLiteral("m")).text(), QStringLiteral("m"));
    }
};

QTEST_GUILESS_MAIN(BackendModelsTest)
#include "backend_models_test.moc"
