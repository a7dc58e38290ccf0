// The control drawer, the settings sheet, the application picker and the connections view as the
// user meets them:
// each screen loaded from the application's QML module over a controller with a scripted
// backend, driven by mouse and keyboard in an offscreen window.

#include "app/client_application.h"
#include "controllers/vpn_controller.h"
#include "elevation/elevated_restart.h"
#include "fake_backend.h"
#include "quick_items.h"
#include "run_task.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// A window holding one screen, over a controller whose backend answers from the test's script.
class Stage {
public:
    explicit Stage(const QByteArray& windowContent, int width = 460, int height = 820) {
        backend->steadyStatus = readyStatus(false);
        backend->appsReply = QStringList{QStringLiteral("Telegram.exe"), QStringLiteral("Google_Chrome.exe")};
        controller = std::make_unique<VpnController>(backend, VpnController::Tickers::stopped);
        const QByteArray qml =
            "import QtQuick\nimport QtQuick.Controls\nimport Quorvel.App\n"
            "ApplicationWindow {\n id: stage\n required property VpnController controller\n"
            " visible: true\n" +
            windowContent + "\n}\n";
        // Where the statically linked module keeps its qmldir.
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/stage/Stage.qml")));
        if (!component.isReady()) {
            qWarning().noquote() << component.errorString();
            return;
        }
        QObject* created = component.createWithInitialProperties(
            {{QStringLiteral("controller"), QVariant::fromValue(controller.get())}});
        if (created == nullptr) {
            qWarning().noquote() << component.errorString();
        }
        root.reset(created);
        window = qobject_cast<QQuickWindow*>(created);
        if (window != nullptr) {
            window->resize(width, height);
        }
    }

    bool ready() const { return window != nullptr && QTest::qWaitForWindowExposed(window); }

    // Items of the window by their visual tree, so that list delegates and popups' items (which
    // live in the window's overlay) are found too.
    template <typename T = QQuickItem> T* find(const QString& name) const {
        QQuickItem* item = findItem(window->contentItem(), name);
        return item != nullptr ? qobject_cast<T*>(item) : window->findChild<T*>(name);
    }

    static QQuickItem* findItem(QQuickItem* under, const QString& name) {
        return testing::findItem(under, name);
    }

    QObject* popup(const QString& name) const {
        QObject* popup = root->findChild<QObject*>(name);
        return popup != nullptr ? popup : window->findChild<QObject*>(name);
    }

    // Scrolls the item's list or page, if it has one, until the whole item is in view.
    static void scrollIntoView(QQuickItem* item) {
        QQuickItem* flickable = item->parentItem();
        while (flickable != nullptr && !flickable->inherits("QQuickFlickable")) {
            flickable = flickable->parentItem();
        }
        if (flickable == nullptr) {
            return;
        }
        QQuickItem* content = flickable->property("contentItem").value<QQuickItem*>();
        const double top = item->mapToItem(content, QPointF(0, 0)).y();
        const double maxY =
            std::max(0.0, flickable->property("contentHeight").toDouble() - flickable->height());
        flickable->setProperty("contentY", std::clamp(top + item->height() - flickable->height(), 0.0, maxY));
    }

    void click(QQuickItem* item) const {
        QVERIFY2(item != nullptr, "no such item");
        scrollIntoView(item);
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    void clickNamed(const QString& name) const { click(find(name)); }

    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<VpnController> controller;
    QQmlEngine engine;
    std::unique_ptr<QObject> root;
    QQuickWindow* window = nullptr;
};

const QByteArray drawerStage = R"(
    signal appListsOpened()
    signal settingsOpened()
    signal editOpened()
    ControlDrawer {
        objectName: "drawer"
        controller: stage.controller
        onAppListsRequested: stage.appListsOpened()
        onSettingsRequested: stage.settingsOpened()
        onEditKeyRequested: stage.editOpened()
    }
)";

// Opens the drawer and waits until it has slid in completely.
void openDrawer(const Stage& stage) {
    QObject* drawer = stage.popup(QStringLiteral("drawer"));
    QVERIFY(drawer != nullptr);
    QMetaObject::invokeMethod(drawer, "open");
    QTRY_COMPARE(drawer->property("opened").toBool(), true);
}

const QByteArray sheetStage = R"(
    property int saves: 0
    SettingsSheet {
        objectName: "sheet"
        controller: stage.controller
        onSaved: config => {
            stage.saves += 1;
            stage.controller.requestSaveConfig(config);
        }
    }
)";

const QByteArray pickerStage = R"(
    property int finishes: 0
    property int dismissals: 0
    AppSelectionScreen {
        objectName: "picker"
        anchors.fill: parent
        controller: stage.controller
        onFinished: stage.finishes += 1
        onDismissed: stage.dismissals += 1
    }
)";

// A window with the main window's hooks and page stack, and the navigation over them.
const QByteArray navigationStage = R"(
    property alias pageStack: pages
    signal drawerRequested()
    signal settingsRequested()
    signal appListsRequested()
    signal connectionsRequested()
    function _openSettings() { settingsRequested() }
    function _openAppLists() { appListsRequested() }
    function _openConnections() { connectionsRequested() }
    PageStack {
        id: pages
        objectName: "pages"
        anchors.fill: parent
        Item {}
    }
    ScreenNavigation {
        objectName: "navigation"
        window: stage
    }
)";

void openPopup(const Stage& stage, const QString& name) {
    QObject* popup = stage.popup(name);
    QVERIFY(popup != nullptr);
    QMetaObject::invokeMethod(popup, "open");
    QTRY_COMPARE(popup->property("opened").toBool(), true);
}

// Opens the sheet of `sheetStage` while the tunnel modes are not ready.
void openSheetWhileTheTunnelIsNotReady(const Stage& stage) {
    BackendStatus notReady = readyStatus(false);
    notReady.appRoutingReady = false;
    stage.controller->_applyStatus(notReady);
    openPopup(stage, QStringLiteral("sheet"));
}

// Opens the picker of `pickerStage` with empty lists, which fetches the installed programs.
void openPicker(const Stage& stage) {
    QObject* picker = stage.find<QObject>(QStringLiteral("picker"))->property("model").value<QObject*>();
    QMetaObject::invokeMethod(picker, "open", Q_ARG(QStringList, {}), Q_ARG(QStringList, {}),
                              Q_ARG(QStringList, {}), Q_ARG(bool, false));
}

// Types into a field after giving it the focus by a click.
void typeInto(const Stage& stage, QQuickItem* field, const QString& text) {
    QVERIFY(field != nullptr);
    stage.click(field);
    QTRY_VERIFY(field->hasActiveFocus());
    for (const QChar c : text) {
        QTest::keyClick(stage.window, c.toLatin1());
    }
}

// Drags from the item's centre straight down by a good part of the window, step by step.
void dragDown(const Stage& stage, QQuickItem* item) {
    QVERIFY(item != nullptr);
    constexpr int steps = 20;
    constexpr int stepPixels = 15;
    QPoint point = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mousePress(stage.window, Qt::LeftButton, Qt::NoModifier, point);
    for (int i = 0; i < steps; ++i) {
        point.ry() += stepPixels;
        QTest::mouseMove(stage.window, point);
    }
    QTest::mouseRelease(stage.window, Qt::LeftButton, Qt::NoModifier, point);
}

QString textOf(const QQuickItem* item) {
    return item != nullptr ? item->property("text").toString() : QStringLiteral("<missing>");
}

// Two open connections, one through the tunnel and one around it.
ConnectionList twoConnections() {
    const auto open = [](const QString& host, ConnectionRoute route) {
        ConnectionEntry entry;
        entry.host = host;
        entry.port = 443;
        entry.route = route;
        return entry;
    };
    ConnectionList list;
    list.connections = {open(QStringLiteral("telegram.org"), ConnectionRoute::proxy),
                        open(QStringLiteral("www.youtube.com"), ConnectionRoute::direct)};
    return list;
}

int connectionCalls(const FakeBackend& backend) {
    return static_cast<int>(backend.calls.count(QStringLiteral("connections")));
}

} // namespace

class ScreensUiTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QGuiApplication::clipboard()->clear();
        QVERIFY(loadIconFont());
    }

    // Every icon of the drawer, the sheet and the picker is a glyph the embedded Material font
    // has, not a stand-in from whatever system font there is.
    void iconsComeFromTheMaterialFont_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("popup");
        QTest::newRow("drawer") << drawerStage << "drawer";
        QTest::newRow("sheet") << sheetStage << "sheet";
        QTest::newRow("picker") << pickerStage << "";
    }

    void iconsComeFromTheMaterialFont() {
        QFETCH(QByteArray, content);
        QFETCH(QString, popup);
        Stage stage(content);
        QVERIFY(stage.ready());
        if (!popup.isEmpty()) {
            openPopup(stage, popup);
        } else {
            openPicker(stage);
        }
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_Telegram.exe")) != nullptr || !popup.isEmpty());
        const QList<QQuickItem*> glyphs = iconGlyphs(stage.window->contentItem());
        for (const QQuickItem* item : glyphs) {
            const QFont font = item->property("font").value<QFont>();
            QCOMPARE(font.family(), iconFontFamily);
            const QString text = item->property("text").toString();
            QCOMPARE(text.size(), 1);
            QVERIFY2(QFontMetricsF(font).inFont(text.front()), qPrintable(item->property("name").toString()));
        }
        QVERIFY(glyphs.size() >= 3);
    }

    // The picker's icons by their rows: the font's game controller, bank and shopping bag, which
    // the system font only approximated.
    void pickerIconKeysAreDrawn() {
        Stage stage(pickerStage);
        stage.backend->appsReply =
            QStringList{QStringLiteral("steam.exe"), QStringLiteral("S_ber.exe"),
                        QStringLiteral("gosuslugi.lnk"), QStringLiteral("GooglePlay.exe")};
        QVERIFY(stage.ready());
        openPicker(stage);
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_steam.exe")) != nullptr);
        const QHash<QString, QChar> expected = {
            {QStringLiteral("appRow_steam.exe"), QChar(0xea28)},
            {QStringLiteral("appRow_S_ber.exe"), QChar(0xe84f)},
            {QStringLiteral("appRow_GooglePlay.exe"), QChar(0xf1cc)},
        };
        for (auto it = expected.begin(); it != expected.end(); ++it) {
            QQuickItem* row = stage.find(it.key());
            QVERIFY2(row != nullptr, qPrintable(it.key()));
            const QList<QQuickItem*> items = allItems(row);
            const bool drawn = std::any_of(items.begin(), items.end(), [&](QQuickItem* item) {
                return item->property("symbols").isValid() &&
                       item->property("text").toString() == QString(it.value());
            });
            QVERIFY2(drawn, qPrintable(it.key()));
        }
    }

    void pickerShowsAnEmptyStateWhenNoProgramsAreListed() {
        Stage stage(pickerStage);
        stage.backend->appsReply = QStringList();
        QVERIFY(stage.ready());
        openPicker(stage);
        QQuickItem* empty = stage.find(QStringLiteral("pickerEmptyState"));
        QTRY_VERIFY(empty->isVisible());
        QVERIFY(!stage.find(QStringLiteral("pickerSpinner"))->isVisible());
        typeInto(stage, stage.find(QStringLiteral("pickerSearch")), QStringLiteral("My Tool"));
        QQuickItem* manual = stage.find(QStringLiteral("manualAddButton"));
        QTRY_VERIFY(manual->isVisible());
        stage.click(manual);
        QTRY_VERIFY(!empty->isVisible());

        Stage listed(pickerStage);
        QVERIFY(listed.ready());
        openPicker(listed);
        QTRY_VERIFY(listed.find(QStringLiteral("appRow_Telegram.exe")) != nullptr);
        QVERIFY(!listed.find(QStringLiteral("pickerEmptyState"))->isVisible());
    }

    void vpnGaugeIsInertWhileDisconnected() {
        Stage stage(drawerStage);
        QVERIFY(stage.ready());
        openDrawer(stage);
        QQuickItem* vpnButton =
            Stage::findItem(stage.find(QStringLiteral("vpnGauge")), QStringLiteral("gaugeButton"));
        QCOMPARE(textOf(vpnButton), QStringLiteral("Сначала включите VPN"));
        QVERIFY(!vpnButton->isEnabled());
        stage.click(vpnButton);
        QQuickItem* directButton =
            Stage::findItem(stage.find(QStringLiteral("directGauge")), QStringLiteral("gaugeButton"));
        QCOMPARE(textOf(directButton), QStringLiteral("Проверить"));
        stage.click(directButton);
        QTRY_VERIFY(stage.backend->calls.contains(QStringLiteral("speedtest direct")));
        QVERIFY(!stage.backend->calls.contains(QStringLiteral("speedtest vpn")));
    }

    void copyPutsTheWholeLinkOnTheClipboard() {
        Stage stage(drawerStage);
        AppConfigModel config;
        config.vlessLink =
            QStringLiteral("vless://0123456789abcdef0123456789abcdef@example.net:443?security=tls#Home");
        QVERIFY(runTask(stage.controller->saveConfig(config)).has_value());
        QVERIFY(stage.ready());
        openDrawer(stage);
        QVERIFY(textOf(stage.find(QStringLiteral("accessKeyPreview")))
                    .startsWith(QStringLiteral("Ключ добавлен: ")));
        stage.clickNamed(QStringLiteral("copyKeyButton"));
        QCOMPARE(QGuiApplication::clipboard()->text(), config.vlessLink);
        QQuickItem* notice = stage.find(QStringLiteral("drawerNotice"));
        QCOMPARE(notice->property("text").toString(), QStringLiteral("Ключ скопирован"));
        QVERIFY(notice->isVisible());
    }

    void editKeepsTheDrawerOpenWhileSettingsClosesIt() {
        Stage stage(drawerStage);
        QVERIFY(stage.ready());
        openDrawer(stage);
        QObject* drawer = stage.popup(QStringLiteral("drawer"));
        QSignalSpy edit(stage.root.get(), SIGNAL(editOpened()));
        QSignalSpy settings(stage.root.get(), SIGNAL(settingsOpened()));
        stage.clickNamed(QStringLiteral("editKeyButton"));
        QCOMPARE(edit.size(), 1);
        QCOMPARE(drawer->property("opened").toBool(), true);
        stage.clickNamed(QStringLiteral("settingsButton"));
        QCOMPARE(settings.size(), 1);
        QTRY_COMPARE(drawer->property("visible").toBool(), false);
    }

    void narrowWindowStacksTheGauges_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::newRow("wide") << 600 << 2;
        QTest::newRow("narrow") << 380 << 1;
    }
    void narrowWindowStacksTheGauges() {
        QFETCH(int, width);
        QFETCH(int, columns);
        Stage stage(drawerStage, width);
        QVERIFY(stage.ready());
        openDrawer(stage);
        QQuickItem* grid = stage.find(QStringLiteral("gaugeGrid"));
        QCOMPARE(grid->property("columns").toInt(), columns);
        const QQuickItem* direct = stage.find(QStringLiteral("directGauge"));
        const QQuickItem* vpn = stage.find(QStringLiteral("vpnGauge"));
        QCOMPARE(vpn->y() > direct->y(), columns == 1);
    }

    void dismissingTheSheetSavesNothingEvenAfterPickingApps_data() {
        QTest::addColumn<QString>("dismissal");
        QTest::newRow("escape") << "escape";
        QTest::newRow("click outside") << "click";
        QTest::newRow("drag down") << "drag";
    }
    void dismissingTheSheetSavesNothingEvenAfterPickingApps() {
        QFETCH(QString, dismissal);
        Stage stage(sheetStage);
        QVERIFY(stage.ready());
        openPopup(stage, QStringLiteral("sheet"));
        stage.clickNamed(QStringLiteral("chooseAppsButton"));
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_Telegram.exe")) != nullptr);
        stage.clickNamed(QStringLiteral("appRow_Telegram.exe"));
        stage.clickNamed(QStringLiteral("pickerDone"));
        QObject* sheet = stage.popup(QStringLiteral("sheet"));
        QTRY_COMPARE(textOf(stage.find(QStringLiteral("appsCountLine"))),
                     QStringLiteral("Исключения (Без VPN): 1"));
        if (dismissal == QStringLiteral("escape")) {
            QTest::keyClick(stage.window, Qt::Key_Escape);
        } else if (dismissal == QStringLiteral("click")) {
            QTest::mouseClick(stage.window, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
        } else {
            dragDown(stage, stage.find(QStringLiteral("sheetHandle")));
        }
        QTRY_COMPARE(sheet->property("visible").toBool(), false);
        QCOMPARE(stage.root->property("saves").toInt(), 0);
        QCOMPARE(stage.backend->calls.filter(QStringLiteral("save-config")).size(), 0);
        QCOMPARE(stage.controller->config().directApps, QStringList());
    }

    void escapeInThePickerOverTheSheetLeavesTheSheetOpen() {
        Stage stage(sheetStage);
        QVERIFY(stage.ready());
        openPopup(stage, QStringLiteral("sheet"));
        stage.clickNamed(QStringLiteral("chooseAppsButton"));
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_Telegram.exe")) != nullptr);
        stage.clickNamed(QStringLiteral("appRow_Telegram.exe"));
        QTest::keyClick(stage.window, Qt::Key_Escape);
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_Telegram.exe")) == nullptr);
        QCOMPARE(stage.popup(QStringLiteral("sheet"))->property("opened").toBool(), true);
        QCOMPARE(textOf(stage.find(QStringLiteral("appsCountLine"))),
                 QStringLiteral("Исключения (Без VPN): 0"));
    }

    void saveHandsBackTheEditedConfiguration() {
        Stage stage(sheetStage);
        AppConfigModel config;
        config.serverLabel = QStringLiteral("Германия");
        QVERIFY(runTask(stage.controller->saveConfig(config)).has_value());
        stage.backend->calls.clear();
        QVERIFY(stage.ready());
        openPopup(stage, QStringLiteral("sheet"));
        QQuickItem* vpnGroup = stage.find(QStringLiteral("vpnDomainGroup"));
        QQuickItem* field = Stage::findItem(vpnGroup, QStringLiteral("domainField"));
        typeInto(stage, field, QStringLiteral("HTTPS://www.Example.com/watch?v=1"));
        QTest::keyClick(stage.window, Qt::Key_Return);
        QTRY_COMPARE(field->property("text").toString(), QString());
        typeInto(stage, field, QStringLiteral("intranet"));
        stage.click(Stage::findItem(vpnGroup, QStringLiteral("domainAddButton")));
        QCOMPARE(field->property("text").toString(), QStringLiteral("intranet"));
        QQuickItem* name =
            Stage::findItem(stage.find(QStringLiteral("serverNameCard")), QStringLiteral("fieldLine"));
        // The sheet shows the configuration of its opening, stored after the sheet was made.
        QCOMPARE(textOf(name), QStringLiteral("Германия"));
        name->setProperty("text", QString());
        QMetaObject::invokeMethod(name, "textEdited");
        stage.click(Stage::findItem(stage.find(QStringLiteral("modeSelector")), QStringLiteral("segment0")));
        QTRY_VERIFY(!stage.find(QStringLiteral("everythingSwitchRow"))->isVisible());
        stage.clickNamed(QStringLiteral("saveButton"));
        QTRY_COMPARE(stage.root->property("saves").toInt(), 1);
        QTRY_COMPARE(stage.controller->config().vpnDomains, QStringList{"example.com"});
        const AppConfigModel saved = stage.controller->config();
        QCOMPARE(saved.serverLabel, QStringLiteral("Германия"));
        QCOMPARE(saved.routingMode, proxyDomainsMode);
        QCOMPARE(saved.modeAllVpnExceptDirectApps, true);
    }

    void startUpSwitchesShowTheStoredValuesAndSaveWhatWasToggled() {
        Stage stage(sheetStage);
        const AppConfigModel stored =
            AppConfigModel().copyWith({.launchAtLogon = true, .connectOnLaunch = false});
        QVERIFY(runTask(stage.controller->saveConfig(stored)).has_value());
        QVERIFY(stage.ready());
        openPopup(stage, QStringLiteral("sheet"));
        QQuickItem* launch = stage.find(QStringLiteral("launchAtLogonSwitch"));
        QQuickItem* connect = stage.find(QStringLiteral("connectOnLaunchSwitch"));
        QCOMPARE(launch->property("checked").toBool(), true);
        QCOMPARE(connect->property("checked").toBool(), false);
        stage.click(launch);
        stage.click(connect);
        QTRY_COMPARE(connect->property("checked").toBool(), true);
        QCOMPARE(launch->property("checked").toBool(), false);
        stage.clickNamed(QStringLiteral("saveButton"));
        QTRY_COMPARE(stage.root->property("saves").toInt(), 1);
        QTRY_COMPARE(stage.controller->config().connectOnLaunch, true);
        QCOMPARE(stage.controller->config().launchAtLogon, false);
        // What goes to the backend carries both.
        QVERIFY(stage.controller->config().toJson().endsWith(
            R"("launch_at_logon":false,"connect_on_launch":true})"));
    }

    // "Перезапустить с правами администратора" shows beside the note while the tunnel modes are not
    // ready and this client lacks the rights; a failed start shows why, and the offer goes once
    // the tunnel is ready.
    void elevatedRestartIsOfferedWhileTheTunnelIsNotReady() {
        int launches = 0;
        ElevatedRestart restart(false, [&launches] {
            ++launches;
            return ElevatedStart{ElevatedStart::Outcome::Failed, QStringLiteral("нет доступа")};
        });
        restart.install();
        Stage stage(sheetStage);
        QVERIFY(stage.ready());
        openSheetWhileTheTunnelIsNotReady(stage);
        QQuickItem* button = stage.find(QStringLiteral("elevatedRestartButton"));
        QVERIFY(button != nullptr);
        QTRY_VERIFY(button->isVisible());
        QCOMPARE(textOf(button), QStringLiteral("Перезапустить с правами администратора"));

        stage.click(button);
        QCOMPARE(launches, 1);
        QTRY_COMPARE(textOf(stage.find(QStringLiteral("elevatedRestartFailure"))),
                     QStringLiteral("Не удалось перезапустить с правами администратора: нет доступа"));

        stage.controller->_applyStatus(readyStatus(false));
        QTRY_VERIFY(!button->isVisible());
    }

    void elevatedRestartIsNotOfferedToAClientWithTheRights() {
        ElevatedRestart restart(true, [] {
            return ElevatedStart{ElevatedStart::Outcome::Started, QString()};
        });
        restart.install();
        Stage stage(sheetStage);
        QVERIFY(stage.ready());
        openSheetWhileTheTunnelIsNotReady(stage);
        QVERIFY(!stage.find(QStringLiteral("elevatedRestartButton"))->isVisible());
    }

    void runtimeButtonSpinsWhileItsDownloadRuns() {
        Stage stage(sheetStage);
        stage.backend->held.insert(QStringLiteral("update-runtime"));
        QVERIFY(stage.ready());
        openPopup(stage, QStringLiteral("sheet"));
        QQuickItem* button = stage.find(QStringLiteral("runtimeButton"));
        QCOMPARE(textOf(button), QStringLiteral("Обновить sing-box"));
        stage.click(button);
        QTRY_COMPARE(textOf(button), QStringLiteral("Обновляем runtime..."));
        QVERIFY(!button->isEnabled());
        QVERIFY(Stage::findItem(button, QStringLiteral("buttonSpinner"))->isVisible());
        stage.backend->gate.open();
        QTRY_COMPARE(textOf(button), QStringLiteral("Обновить sing-box"));
        QCOMPARE(textOf(stage.find(QStringLiteral("sheetNotice"))),
                 QStringLiteral("sing-box обновлён до 1.13.2"));
    }

    void failedAppListLeavesAnEmptyListWithoutSpinnerAndManualEntriesWork() {
        Stage stage(pickerStage);
        stage.backend->appsReply = failWith(ClientFailure::ordinary(QStringLiteral("list-apps failed")));
        QVERIFY(stage.ready());
        QObject* picker = stage.find<QObject>(QStringLiteral("picker"))->property("model").value<QObject*>();
        QMetaObject::invokeMethod(picker, "open", Q_ARG(QStringList, {}), Q_ARG(QStringList, {}),
                                  Q_ARG(QStringList, {}), Q_ARG(bool, false));
        QQuickItem* spinner = stage.find(QStringLiteral("pickerSpinner"));
        QTRY_VERIFY(!spinner->isVisible());
        QQuickItem* list = stage.find(QStringLiteral("offeredList"));
        QCOMPARE(list->property("count").toInt(), 0);
        typeInto(stage, stage.find(QStringLiteral("pickerSearch")), QStringLiteral("My Tool"));
        QQuickItem* manual = stage.find(QStringLiteral("manualAddButton"));
        QTRY_VERIFY(manual->isVisible());
        QCOMPARE(textOf(manual), QStringLiteral("Добавить \"My Tool\" вручную"));
        stage.click(manual);
        QTRY_COMPARE(list->property("count").toInt(), 1);
        QCOMPARE(textOf(stage.find(QStringLiteral("currentCount"))), QStringLiteral("В списке: 1"));
        QVERIFY(!manual->isVisible());
    }

    void pickerOpenedFromTheRootSavesItsAnswerOnTheConfigurationOfItsOpening() {
        Stage stage(navigationStage);
        AppConfigModel opened;
        opened.serverLabel = QStringLiteral("При открытии");
        opened.modeAllVpnExceptDirectApps = false;
        QVERIFY(runTask(stage.controller->saveConfig(opened)).has_value());
        QVERIFY(stage.ready());
        QMetaObject::invokeMethod(stage.root.get(), "_openAppLists");
        // The page stack takes no input while a page slides in.
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("busy").toBool(), false);
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_Telegram.exe")) != nullptr);
        stage.click(Stage::findItem(stage.find(QStringLiteral("listSelector")), QStringLiteral("segment1")));
        stage.clickNamed(QStringLiteral("appRow_Telegram.exe"));
        QVERIFY(
            runTask(stage.controller->saveConfig(opened.copyWith({.serverLabel = QStringLiteral("Позже")})))
                .has_value());
        stage.backend->calls.clear();
        stage.clickNamed(QStringLiteral("pickerDone"));
        QTRY_COMPARE(stage.backend->calls.filter(QStringLiteral("save-config")).size(), 1);
        QCOMPARE(stage.controller->config().serverLabel, QStringLiteral("При открытии"));
        QCOMPARE(stage.controller->config().vpnApps, QStringList{"Telegram.exe"});
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("depth").toInt(), 1);
    }

    void editOpensTheSheetOverTheOpenDrawer() {
        Stage stage(navigationStage);
        QVERIFY(stage.ready());
        QMetaObject::invokeMethod(stage.root.get(), "drawerRequested");
        QObject* drawer = stage.popup(QStringLiteral("controlDrawer"));
        QTRY_COMPARE(drawer->property("opened").toBool(), true);
        stage.clickNamed(QStringLiteral("editKeyButton"));
        QTRY_VERIFY(stage.popup(QStringLiteral("settingsSheet")) != nullptr);
        QObject* sheet = stage.popup(QStringLiteral("settingsSheet"));
        QTRY_COMPARE(sheet->property("opened").toBool(), true);
        QCOMPARE(drawer->property("opened").toBool(), true);
        stage.clickNamed(QStringLiteral("saveButton"));
        QTRY_COMPARE(stage.backend->calls.filter(QStringLiteral("save-config")).size(), 1);
        QCOMPARE(drawer->property("opened").toBool(), true);
    }

    void connectionsViewOpensFromTheDrawerAndAsksOnlyWhileOnScreen() {
        Stage stage(navigationStage);
        stage.backend->connectionsReply = twoConnections();
        QVERIFY(stage.ready());
        QMetaObject::invokeMethod(stage.root.get(), "drawerRequested");
        QObject* drawer = stage.popup(QStringLiteral("controlDrawer"));
        QTRY_COMPARE(drawer->property("opened").toBool(), true);
        // Neither the first page nor the drawer asks for connections.
        QCOMPARE(connectionCalls(*stage.backend), 0);
        stage.clickNamed(QStringLiteral("connectionsButton"));
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("depth").toInt(), 2);
        QTRY_COMPARE(drawer->property("opened").toBool(), false);
        QTRY_VERIFY(stage.find(QStringLiteral("connectionRow_telegram.org:443")) != nullptr);
        QCOMPARE(connectionCalls(*stage.backend), 1);
        const auto markOf = [&stage](const char* row) {
            return textOf(
                Stage::findItem(stage.find(QString::fromLatin1(row)), QStringLiteral("connectionMarkText")));
        };
        QCOMPARE(markOf("connectionRow_telegram.org:443"), QStringLiteral("VPN"));
        QCOMPARE(markOf("connectionRow_www.youtube.com:443"), QStringLiteral("Напрямую"));

        // The filter's "Через VPN" leaves the tunnel's row alone.
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("busy").toBool(), false);
        stage.click(
            Stage::findItem(stage.find(QStringLiteral("connectionsFilter")), QStringLiteral("segment1")));
        QTRY_VERIFY(stage.find(QStringLiteral("connectionRow_www.youtube.com:443")) == nullptr);
        QVERIFY(stage.find(QStringLiteral("connectionRow_telegram.org:443")) != nullptr);

        // A hidden window stops the asking; shown again, it asks at once.
        QObject* model =
            stage.find<QObject>(QStringLiteral("connectionsScreen"))->property("model").value<QObject*>();
        QCOMPARE(model->property("shown").toBool(), true);
        stage.window->hide();
        QTRY_COMPARE(model->property("shown").toBool(), false);
        const int whileHidden = connectionCalls(*stage.backend);
        stage.window->show();
        QTRY_COMPARE(model->property("shown").toBool(), true);
        QCOMPARE(connectionCalls(*stage.backend), whileHidden + 1);

        // Back: the page stops asking as it slides away, and goes.
        stage.clickNamed(QStringLiteral("connectionsBack"));
        QCOMPARE(model->property("shown").toBool(), false);
        const int left = connectionCalls(*stage.backend);
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("depth").toInt(), 1);
        QTRY_VERIFY(stage.find(QStringLiteral("connectionsScreen")) == nullptr);
        QCOMPARE(connectionCalls(*stage.backend), left);
    }

    void connectionsViewShowsTheBackendsNoteForAnEmptyList() {
        Stage stage(navigationStage);
        const QString note = QStringLiteral("VPN не подключён");
        ConnectionList empty;
        empty.note = note;
        stage.backend->connectionsReply = empty;
        QVERIFY(stage.ready());
        QMetaObject::invokeMethod(stage.root.get(), "_openConnections");
        QTRY_VERIFY(stage.find(QStringLiteral("connectionsEmptyText")) != nullptr);
        QTRY_COMPARE(textOf(stage.find(QStringLiteral("connectionsEmptyText"))), note);
        QTRY_VERIFY(stage.find(QStringLiteral("connectionsEmptyState"))->isVisible());
        QVERIFY(!stage.find(QStringLiteral("connectionsFailure"))->isVisible());
        QVERIFY(!stage.find(QStringLiteral("connectionsSpinner"))->isVisible());
        QCOMPARE(stage.controller->message(), QString());
    }

    void pickerLeftByBackSavesNothing() {
        Stage stage(navigationStage);
        QVERIFY(stage.ready());
        QMetaObject::invokeMethod(stage.root.get(), "_openAppLists");
        // The page stack takes no input while a page slides in.
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("busy").toBool(), false);
        QTRY_VERIFY(stage.find(QStringLiteral("appRow_Telegram.exe")) != nullptr);
        stage.clickNamed(QStringLiteral("appRow_Telegram.exe"));
        stage.backend->calls.clear();
        stage.clickNamed(QStringLiteral("pickerBack"));
        QTRY_COMPARE(stage.find(QStringLiteral("pages"))->property("depth").toInt(), 1);
        QCOMPARE(stage.backend->calls.filter(QStringLiteral("save-config")).size(), 0);
    }
};

QTEST_MAIN(ScreensUiTest)
#include "screens_ui_test.moc"
