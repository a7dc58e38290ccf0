// The settings sheet's form: domain normalisation and the domain groups, the texts that follow
// the routing mode and the switch, the client's status lines, the runtime button with its
// notices, and the configuration that saving hands back.

#include "controllers/settings_form.h"
#include "fake_backend.h"
#include "run_task.h"

#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Group = SettingsForm::DomainGroup;

AppConfigModel storedConfig() {
    AppConfigModel config;
    config.serverLabel = QStringLiteral("Германия");
    config.vlessLink = QStringLiteral("vless://id@host:443");
    config.routingMode = selectedAppsMode;
    config.modeAllVpnExceptDirectApps = false;
    config.directDomains = {QStringLiteral("direct.ru")};
    config.vpnDomains = {QStringLiteral("vpn.com")};
    config.dpiDomains = {QStringLiteral("dpi.net")};
    config.directApps = {QStringLiteral("a.exe")};
    config.vpnApps = {QStringLiteral("b.exe"), QStringLiteral("c.exe")};
    config.dpiApps = {};
    config.launchAtLogon = true;
    config.connectOnLaunch = false;
    return config;
}

// A controller whose configuration is `storedConfig()`, and a form opened over it.
struct Rig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<VpnController> controller;
    std::unique_ptr<SettingsForm> form;

    Rig() {
        backend->steadyStatus = readyStatus(false);
        backend->configReply = storedConfig();
        controller = std::make_unique<VpnController>(backend, VpnController::Tickers::stopped);
        form = std::make_unique<SettingsForm>(controller.get());
    }
};

} // namespace

class SettingsFormTest : public QObject {
    Q_OBJECT

private slots:
    void normalizeDomain_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("domain"); // empty: no domain
        QTest::newRow("plain") << "youtube.com"
                               << "youtube.com";
        QTest::newRow("scheme, www, case, path and query") << "  HTTPS://www.YouTube.com/watch?v=1 "
                                                           << "youtube.com";
        QTest::newRow("plain http") << "http://Example.org"
                                    << "example.org";
        QTest::newRow("port kept, path dropped") << "example.com:8080/a/b"
                                                 << "example.com:8080";
        QTest::newRow("only one www") << "www.www.site.io"
                                      << "www.site.io";
        QTest::newRow("scheme after www is not removed") << "www.https://x.io"
                                                         << "";
        QTest::newRow("other scheme") << "ftp://files.example.com"
                                      << "";
        QTest::newRow("no dot") << "localhost"
                                << "";
        QTest::newRow("space inside") << "my site.com"
                                      << "";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("blanks") << "   "
                                << "";
        QTest::newRow("nothing after the scheme") << "https://www."
                                                  << "";
    }
    void normalizeDomain() {
        QFETCH(QString, text);
        QFETCH(QString, domain);
        const auto normalized = SettingsForm::_normalizeDomain(text);
        QCOMPARE(normalized.value_or(QString()), domain);
        QCOMPARE(normalized.has_value(), !domain.isEmpty());
    }

    void formStartsFromTheControllersConfiguration() {
        Rig rig;
        const SettingsForm& form = *rig.form;
        QCOMPARE(form.serverText(), QStringLiteral("Германия"));
        QCOMPARE(form.vlessText(), QStringLiteral("vless://id@host:443"));
        QCOMPARE(form.routingMode(), selectedAppsMode);
        QCOMPARE(form.everythingThroughVpn(), false);
        QCOMPARE(form.domains(Group::Direct), QStringList{"direct.ru"});
        QCOMPARE(form.domains(Group::Vpn), QStringList{"vpn.com"});
        QCOMPARE(form.domains(Group::Dpi), QStringList{"dpi.net"});
        QCOMPARE(form.vpnApps(), (QStringList{"b.exe", "c.exe"}));
        QCOMPARE(form.launchAtLogon(), true);
        QCOMPARE(form.connectOnLaunch(), false);
    }

    void startUpSwitchesAreSavedAsToggledAndAnnounced() {
        Rig rig;
        QSignalSpy changes(rig.form.get(), &SettingsForm::changed);
        rig.form->setLaunchAtLogon(false);
        rig.form->setConnectOnLaunch(true);
        QCOMPARE(changes.size(), 2);
        rig.form->setConnectOnLaunch(true);
        QCOMPARE(changes.size(), 2);
        const AppConfigModel saved = rig.form->_save();
        QCOMPARE(saved.launchAtLogon, false);
        QCOMPARE(saved.connectOnLaunch, true);
        // Opening the sheet again drops the unsaved toggles.
        rig.form->load();
        QCOMPARE(rig.form->launchAtLogon(), true);
        QCOMPARE(rig.form->connectOnLaunch(), false);
    }

    void addDomain_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("clearsField");
        QTest::addColumn<QStringList>("list");
        QTest::newRow("new domain at the end")
            << "https://www.News.org/x" << true << QStringList{"vpn.com", "news.org"};
        QTest::newRow("duplicate clears the field only") << "VPN.com" << true << QStringList{"vpn.com"};
        QTest::newRow("no dot keeps the text") << "intranet" << false << QStringList{"vpn.com"};
        QTest::newRow("space keeps the text") << "a b.com" << false << QStringList{"vpn.com"};
        QTest::newRow("empty field") << "" << false << QStringList{"vpn.com"};
    }
    void addDomain() {
        QFETCH(QString, text);
        QFETCH(bool, clearsField);
        QFETCH(QStringList, list);
        Rig rig;
        QCOMPARE(rig.form->_addDomain(Group::Vpn, text), clearsField);
        QCOMPARE(rig.form->vpnDomains(), list);
        QCOMPARE(rig.form->directDomains(), QStringList{"direct.ru"});
    }

    void removeDomainTakesTheFirstOccurrence() {
        Rig rig;
        QVERIFY(rig.form->_addDomain(Group::Dpi, QStringLiteral("x.io")));
        rig.form->_removeDomain(Group::Dpi, QStringLiteral("dpi.net"));
        QCOMPARE(rig.form->dpiDomains(), QStringList{"x.io"});
        rig.form->_removeDomain(Group::Dpi, QStringLiteral("absent.io"));
        QCOMPARE(rig.form->dpiDomains(), QStringList{"x.io"});
    }

    void textsFollowTheModeAndTheSwitch_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("everythingThroughVpn");
        QTest::addColumn<bool>("switchVisible");
        QTest::addColumn<QString>("routingStart");
        QTest::addColumn<QString>("appsStart");
        QTest::addColumn<QString>("countLine");
        QTest::newRow("full tunnel") << selectedAppsMode << true << true << "Быстрый режим как в обычных VPN"
                                     << "Режим \"Обычный VPN\": весь трафик через VPN."
                                     << "Исключения (Без VPN): 1";
        QTest::newRow("selected apps") << selectedAppsMode << false << true << "Ручной режим: только список"
                                       << "Режим \"Приложения\": выбранные программы"
                                       << "Без VPN: 1 • Через VPN: 2 • Через DPI: 0";
        QTest::newRow("sites, switch on") << proxyDomainsMode << true << false << "Запасной режим:"
                                          << "В режиме \"Сайты\" эти списки сохраняются"
                                          << "Исключения (Без VPN): 1";
        QTest::newRow("sites, switch off") << proxyDomainsMode << false << false << "Запасной режим:"
                                           << "В режиме \"Сайты\" эти списки сохраняются"
                                           << "Без VPN: 1 • Через VPN: 2 • Через DPI: 0";
    }
    void textsFollowTheModeAndTheSwitch() {
        QFETCH(QString, mode);
        QFETCH(bool, everythingThroughVpn);
        QFETCH(bool, switchVisible);
        QFETCH(QString, routingStart);
        QFETCH(QString, appsStart);
        QFETCH(QString, countLine);
        Rig rig;
        rig.form->setRoutingMode(mode);
        rig.form->setEverythingThroughVpn(everythingThroughVpn);
        QCOMPARE(rig.form->switchVisible(), switchVisible);
        QVERIFY2(rig.form->routingDescription().startsWith(routingStart),
                 qPrintable(rig.form->routingDescription()));
        QVERIFY2(rig.form->appsDescription().startsWith(appsStart), qPrintable(rig.form->appsDescription()));
        QCOMPARE(rig.form->appsCountLine(), countLine);
    }

    void statusLinesShowTheControllersView() {
        Rig rig;
        BackendStatus status = readyStatus(false);
        status.windowsProxyEnabled = true;
        status.appRoutingReady = false;
        status.ip = QStringLiteral("198.51.100.7");
        status.country = QStringLiteral("Нидерланды");
        status.city = QStringLiteral("Амстердам");
        rig.controller->_applyStatus(status);
        const QVariantList lines = rig.form->statusLines();
        QCOMPARE(lines.size(), 5);
        const auto line = [&](int i) {
            const QVariantMap map = lines.at(i).toMap();
            return map.value("label").toString() + u'|' + map.value("value").toString() + u'|' +
                   (map.value("good").toBool() ? u'+' : u'-');
        };
        QCOMPARE(line(0), QStringLiteral("sing-box|готов|+"));
        QCOMPARE(line(1), QStringLiteral("Proxy Windows|включён|+"));
        QCOMPARE(line(2), QStringLiteral("Режим приложений|подготовка|-"));
        QCOMPARE(line(3), QStringLiteral("IP сейчас|198.51.100.7|+"));
        QCOMPARE(line(4), QStringLiteral("Гео|Нидерланды, Амстердам|+"));

        rig.controller->_applyStatus(BackendStatus());
        const QVariantList unknown = rig.form->statusLines();
        QCOMPARE(unknown.at(0).toMap().value("value").toString(), QStringLiteral("не найден"));
        QCOMPARE(unknown.at(1).toMap().value("value").toString(), QStringLiteral("выключен"));
        QCOMPARE(unknown.at(3).toMap().value("good").toBool(), false);
        QCOMPARE(unknown.at(4).toMap().value("value").toString(), QStringLiteral("Неизвестно, -"));
        QCOMPARE(unknown.at(4).toMap().value("good").toBool(), false);
        QCOMPARE(rig.form->runtimeButtonLabel(), QStringLiteral("Скачать sing-box"));
    }

    void saveReplacesEveryFieldAndKeepsTheLabelWhenNameIsEmpty() {
        Rig rig;
        rig.form->setServerText(QStringLiteral("   "));
        rig.form->setVlessText(QStringLiteral("  "));
        rig.form->setRoutingMode(proxyDomainsMode);
        rig.form->setEverythingThroughVpn(true);
        rig.form->_addDomain(Group::Direct, QStringLiteral("new.ru"));
        rig.form->takeAppLists({{"x.exe"}, {}, {"y.exe"}});
        // The label comes from the controller's configuration at the moment of saving.
        const AppConfigModel changed = storedConfig().copyWith(
            {.serverLabel = QStringLiteral("Финляндия"), .launchAtLogon = false, .connectOnLaunch = true});
        QVERIFY(runTask(rig.controller->saveConfig(changed)).has_value());

        const AppConfigModel saved = rig.form->_save();
        QCOMPARE(saved.serverLabel, QStringLiteral("Финляндия"));
        QCOMPARE(saved.vlessLink, QString());
        QCOMPARE(saved.routingMode, proxyDomainsMode);
        QCOMPARE(saved.modeAllVpnExceptDirectApps, true);
        QCOMPARE(saved.directDomains, (QStringList{"direct.ru", "new.ru"}));
        QCOMPARE(saved.vpnDomains, QStringList{"vpn.com"});
        QCOMPARE(saved.dpiDomains, QStringList{"dpi.net"});
        QCOMPARE(saved.directApps, QStringList{"x.exe"});
        QCOMPARE(saved.vpnApps, QStringList());
        QCOMPARE(saved.dpiApps, QStringList{"y.exe"});
        // The switches as the form shows them, not as the controller's configuration has them now.
        QCOMPARE(saved.launchAtLogon, true);
        QCOMPARE(saved.connectOnLaunch, false);
    }

    void saveTrimsNameAndLink() {
        Rig rig;
        rig.form->setServerText(QStringLiteral("  Швеция "));
        rig.form->setVlessText(QStringLiteral(" vless://new@host:8443 \n"));
        const AppConfigModel saved = rig.form->_save();
        QCOMPARE(saved.serverLabel, QStringLiteral("Швеция"));
        QCOMPARE(saved.vlessLink, QStringLiteral("vless://new@host:8443"));
    }

    void formIgnoresLaterConfigurationChangesUntilLoadedAgain() {
        Rig rig;
        rig.form->setServerText(QStringLiteral("editing"));
        QVERIFY(runTask(rig.controller->saveConfig(AppConfigModel())).has_value());
        QCOMPARE(rig.form->serverText(), QStringLiteral("editing"));
        QCOMPARE(rig.form->vpnApps(), (QStringList{"b.exe", "c.exe"}));
        rig.form->load();
        QCOMPARE(rig.form->serverText(), defaultServerLabel);
        QCOMPARE(rig.form->vpnApps(), QStringList());
    }

    // The button asks for an update, which replaces the core only when the release is newer; the
    // notice tells which of the three outcomes it was, and the status is read afterwards.
    void runtimeButtonUpdatesAndTellsTheOutcome_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<bool>("updated");
        QTest::addColumn<QString>("notice");
        QTest::newRow("updated") << true << true << "sing-box обновлён до 1.13.2";
        QTest::newRow("already the latest")
            << true << false << "Установлена последняя версия sing-box (1.13.2)";
        QTest::newRow("failed") << false << false << "Не удалось обновить runtime: Exception: no release";
    }
    void runtimeButtonUpdatesAndTellsTheOutcome() {
        QFETCH(bool, succeeds);
        QFETCH(bool, updated);
        QFETCH(QString, notice);
        Rig rig;
        QTRY_VERIFY(!rig.controller->initializing());
        rig.backend->updateReply->updated = updated;
        if (!succeeds) {
            rig.backend->updateReply = failWith(ClientFailure::ordinary(QStringLiteral("no release")));
        }
        rig.backend->calls.clear();
        QCOMPARE(rig.form->runtimeButtonLabel(), QStringLiteral("Обновить sing-box"));
        rig.backend->held.insert(QStringLiteral("update-runtime"));
        rig.form->updateRuntime();
        QVERIFY(rig.form->installing());
        QCOMPARE(rig.form->runtimeButtonLabel(), QStringLiteral("Обновляем runtime..."));
        rig.form->updateRuntime();
        QCOMPARE(rig.backend->calls.count(QStringLiteral("update-runtime")), 1);
        rig.backend->gate.open();
        QTRY_VERIFY(!rig.form->installing());
        QCOMPARE(rig.form->notice(), notice);
        // Never the download that does nothing when a core is present.
        QVERIFY(!rig.backend->calls.contains(QStringLiteral("install-runtime")));
        const QStringList expected =
            succeeds ? QStringList{"update-runtime", "status"} : QStringList{"update-runtime"};
        QCOMPARE(rig.backend->calls, expected);
    }

    void closedFormIgnoresTheEndOfItsDownload() {
        Rig rig;
        rig.backend->held.insert(QStringLiteral("update-runtime"));
        rig.form->updateRuntime();
        rig.form.reset();
        rig.backend->gate.open();
        QTRY_COMPARE(rig.backend->calls.back(), QStringLiteral("status"));
    }
};

QTEST_GUILESS_MAIN(SettingsFormTest)
#include "settings_form_test.moc"
