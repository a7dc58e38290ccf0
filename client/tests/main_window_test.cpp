// The screens the main window opens over the home screen (the control drawer, the settings sheet
// and the application picker), reached as the user reaches them: none exists until it is first
// opened, and each then shows the controller's state at once. The first window is made without
// the controls library, which the first screen opened over it loads.

#include "drawing/first_window_fonts.h"
#include "app_rig.h"
#include "quick_items.h"

#include <QFontMetricsF>
#include <QtQml/qqml.h>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const QString savedServer = QStringLiteral("Германия");
const QString savedLink =
    QStringLiteral("vless://11111111-2222-3333-4444-555555555555@example.com:443?security=tls#DE");

// A rig whose backend holds a saved server name and link from the start.
std::unique_ptr<AppRig> rigWithSavedConfig() {
    auto rig = std::make_unique<AppRig>();
    AppConfigModel config;
    config.serverLabel = savedServer;
    config.vlessLink = savedLink;
    if (!runTask(rig->controller().saveConfig(config)).has_value()) {
        qFatal("the configuration was not saved");
    }
    return rig;
}

// The modules the first window leaves to the screens opened later: each registers its types with
// its first import, so a type of each tells whether it has been loaded into the process.
struct LaterModule {
    const char* uri;
    const char* type;
};
constexpr LaterModule controlsTemplates{"QtQuick.Templates", "Button"};
constexpr LaterModule layouts{"QtQuick.Layouts", "ColumnLayout"};

bool loaded(const LaterModule& module) {
    constexpr int major = 6;
    constexpr int minor = 0;
    return qmlTypeId(module.uri, major, minor, module.type) != -1;
}

QObject* find(AppRig& rig, const char* name) {
    const QString objectName = QString::fromLatin1(name);
    QObject* found = rig.window().findChild<QObject*>(objectName);
    return found != nullptr ? found : findItem(rig.window().contentItem(), objectName);
}

void openDrawer(AppRig& rig) {
    QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
    rig.click("menuButton");
    QTRY_VERIFY(find(rig, "controlDrawer") != nullptr);
    QTRY_COMPARE(find(rig, "controlDrawer")->property("opened").toBool(), true);
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { applyClientTheme(); }

    // The first case of the program, while nothing has loaded the controls or the layouts yet.
    void screensAreNotMadeBeforeTheyAreOpened() {
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        QVERIFY(rig.item("homeScreen") != nullptr);
        for (const char* screen : {"controlDrawer", "settingsSheet", "appSelectionScreen"}) {
            QVERIFY2(find(rig, screen) == nullptr, screen);
        }
        for (const LaterModule& module : {controlsTemplates, layouts}) {
            QVERIFY2(!loaded(module), module.uri);
        }
        openDrawer(rig);
        // The drawer uses both, so the checks above cannot pass by accident.
        for (const LaterModule& module : {controlsTemplates, layouts}) {
            QVERIFY2(loaded(module), module.uri);
        }
    }

    // The fonts loaded ahead of the window are those of its texts, shown or not: a style missing
    // from the list is loaded while the window is created, a style left over is loaded for nothing.
    void fontsLoadedAheadAreThoseOfTheFirstWindow() {
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        const QStringList applicationFamilies = QGuiApplication::font().families();
        QList<TextStyle> used;
        int texts = 0;
        for (QQuickItem* item : allItems(rig.window().contentItem())) {
            const auto font = item->property("font").value<QFont>();
            if (!item->inherits("QQuickText") || font.families() != applicationFamilies) {
                continue;
            }
            ++texts;
            const TextStyle style{font.pixelSize(), font.weight()};
            if (!used.contains(style)) {
                used.append(style);
            }
        }
        // The home screen's texts were found, so the comparisons below cannot pass by accident.
        constexpr int fewestTexts = 20;
        QVERIFY2(texts >= fewestTexts, qPrintable(QString::number(texts)));
        const std::span<const TextStyle> listed = firstWindowTextStyles();
        const auto name = [](const TextStyle& style) {
            return QStringLiteral("%1 px, weight %2").arg(style.pixelSize).arg(style.weight);
        };
        for (const TextStyle& style : used) {
            QVERIFY2(std::ranges::find(listed, style) != listed.end(), qPrintable("not listed: " + name(style)));
        }
        for (const TextStyle& style : listed) {
            QVERIFY2(used.contains(style), qPrintable("listed, not used: " + name(style)));
        }
    }

    void menuButtonOpensTheDrawerWithTheKeyboard_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("space") << int(Qt::Key_Space);
        QTest::newRow("enter") << int(Qt::Key_Return);
    }
    void menuButtonOpensTheDrawerWithTheKeyboard() {
        QFETCH(int, key);
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        rig.item("menuButton")->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(&rig.window(), static_cast<Qt::Key>(key));
        QTRY_VERIFY(find(rig, "controlDrawer") != nullptr);
        QTRY_COMPARE(find(rig, "controlDrawer")->property("opened").toBool(), true);
    }

    void menuButtonOpensTheDrawerAcrossTheWindowWithTheKey() {
        const std::unique_ptr<AppRig> rig = rigWithSavedConfig();
        openDrawer(*rig);
        const auto* drawer = find(*rig, "controlDrawer");
        QCOMPARE(drawer->property("width").toDouble(), static_cast<double>(rig->window().width()));
        QVERIFY(rig->item("copyKeyButton")->isEnabled());
        QVERIFY(rig->text("accessKeyPreview").startsWith(QStringLiteral("Ключ добавлен: vless://")));
        rig->click("drawerCloseButton");
        QTRY_COMPARE(drawer->property("visible").toBool(), false);
        // Opened again, it is the same drawer.
        openDrawer(*rig);
        QCOMPARE(find(*rig, "controlDrawer"), drawer);
    }

    // The icon font is registered by the first screen that draws from it, not at start.
    void drawerIconsComeFromTheEmbeddedFont() {
        AppRig rig;
        openDrawer(rig);
        const QList<QQuickItem*> glyphs = iconGlyphs(rig.window().contentItem());
        for (const QQuickItem* item : glyphs) {
            const QFont font = item->property("font").value<QFont>();
            QCOMPARE(font.family(), iconFontFamily);
            const QString text = item->property("text").toString();
            QVERIFY2(QFontMetricsF(font).inFont(text.front()), qPrintable(item->property("name").toString()));
        }
        QVERIFY(glyphs.size() >= 3);
    }

    void settingsOpenedTheFirstTimeShowTheSavedConfiguration() {
        const std::unique_ptr<AppRig> rig = rigWithSavedConfig();
        openDrawer(*rig);
        rig->click("settingsButton");
        QTRY_VERIFY(find(*rig, "settingsSheet") != nullptr);
        QObject* sheet = find(*rig, "settingsSheet");
        QTRY_COMPARE(sheet->property("opened").toBool(), true);
        const auto* serverCard = rig->item("serverNameCard");
        QCOMPARE(serverCard->findChild<QQuickItem*>(QStringLiteral("fieldLine"))->property("text").toString(),
                 savedServer);
        QCOMPARE(rig->item("vlessLinkCard")
                     ->findChild<QQuickItem*>(QStringLiteral("fieldArea"))
                     ->property("text")
                     .toString(),
                 savedLink);

        // Closed, it goes; opened again, it shows the configuration afresh.
        QTest::keyClick(&rig->window(), Qt::Key_Escape);
        QTRY_VERIFY(find(*rig, "settingsSheet") == nullptr);
        QMetaObject::invokeMethod(&rig->window(), "_openSettings");
        QTRY_VERIFY(find(*rig, "settingsSheet") != nullptr);
        QTRY_COMPARE(find(*rig, "settingsSheet")->property("opened").toBool(), true);
        QCOMPARE(rig->item("serverNameCard")
                     ->findChild<QQuickItem*>(QStringLiteral("fieldLine"))
                     ->property("text")
                     .toString(),
                 savedServer);
    }

    void appListsOpenFromTheDrawerWithTheInstalledPrograms() {
        AppRig rig;
        rig.backend->appsReply = QStringList{QStringLiteral("Telegram.exe")};
        openDrawer(rig);
        rig.click("appListsButton");
        QTRY_VERIFY(find(rig, "appSelectionScreen") != nullptr);
        QObject* pages = find(rig, "pageStack");
        QTRY_COMPARE(pages->property("busy").toBool(), false);
        QCOMPARE(pages->property("depth").toInt(), 2);
        QTRY_VERIFY(find(rig, "appRow_Telegram.exe") != nullptr);
        // The home screen under the picker is hidden once the picker covers it.
        QCOMPARE(rig.item("homeScreen")->isVisible(), false);
        rig.click("pickerBack");
        QTRY_COMPARE(pages->property("depth").toInt(), 1);
        QTRY_VERIFY(find(rig, "appSelectionScreen") == nullptr);
        QVERIFY(rig.item("homeScreen")->isVisible());
    }

    // The picker takes the keyboard when it is pushed: Escape leaves it without saving.
    void appListsLeftWithEscape() {
        AppRig rig;
        openDrawer(rig);
        rig.click("appListsButton");
        QTRY_VERIFY(find(rig, "appSelectionScreen") != nullptr);
        QObject* pages = find(rig, "pageStack");
        QTRY_COMPARE(pages->property("busy").toBool(), false);
        rig.backend->calls.clear();
        QTest::keyClick(&rig.window(), Qt::Key_Escape);
        QTRY_COMPARE(pages->property("depth").toInt(), 1);
        QTRY_VERIFY(find(rig, "appSelectionScreen") == nullptr);
        QCOMPARE(rig.backend->calls.filter(QStringLiteral("save-config")).size(), 0);
    }
};

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
