// The shell around the main window: closing hides to the tray and keeps the controller, Ctrl
// at the close request or "Выход" quits and disposes, the tray menu brings the window back,
// the clocks stop while hidden and the globe clock follows the connection state; the end of the
// user's session disconnects without asking anyone; the tray icon's picture tells the connection
// state; and where the tray icon file is looked for.

#include "app/root_state.h"
#include "tray/tray_icon_path.h"
#include "tray/tray_menu_window.h"
#include "tray/tray_icon_state.h"
#include "app/window_fit.h"
#include "app_rig.h"

#include <QFontDatabase>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using namespace std::chrono_literals;

// A test's own waits: generous, for a loaded machine.
constexpr int testWaitMs = 20000;
// Time for a timer that is due to have fired.
constexpr int shortSettleMs = 500;
// Windows counts its timers in ticks of the system clock (15.6 ms), so a timer may fire up to
// one tick before the precise clock has counted its whole interval.
constexpr int timerTickSlackMs = 16;

int visibleTopLevelWindows() {
    const QWindowList windows = QGuiApplication::topLevelWindows();
    return static_cast<int>(
        std::count_if(windows.begin(), windows.end(), [](QWindow* w) { return w->isVisible(); }));
}

// Chooses the tray menu's item with the key, as a click on it does; false when there is none.
bool chooseMenuItem(DesktopShell& shell, const QString& key) {
    TrayIcon* tray = shell.trayIcon();
    const QList<TrayIcon::MenuItem>& items = tray->menuItems();
    if (std::none_of(items.begin(), items.end(), [&key](const TrayIcon::MenuItem& item) { return item.key == key; })) {
        return false;
    }
    emit tray->menuItemChosen(key);
    return true;
}

// A shell whose tray icon waits for the window's first frame, on a desktop with a tray.
DesktopShell::Settings waitingShellSettings() {
    DesktopShell::Settings settings;
    settings.trayAvailable = [] { return true; };
    settings.heldModifiers = [] { return Qt::NoModifier; };
    settings.trayAfterFirstFrame = true;
    return settings;
}

void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

class ClientShellTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { applyClientTheme(); }

    // The application font names the Windows font and its fallbacks in that order, but only
    // those installed: a missing family would cost a fallback search for every font.
    void theFontNamesOnlyInstalledFamiliesInOrder() {
        const QStringList preferred = {QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                                       QStringLiteral("DejaVu Sans")};
        QStringList expected;
        for (const QString& family : preferred) {
            if (QFontDatabase::hasFamily(family)) {
                expected.append(family);
            }
        }
        if (expected.isEmpty()) {
            QSKIP("none of the client's font families is installed here");
        }
        QCOMPARE(QGuiApplication::font().families(), expected);
    }

    void trayHasTheTooltipAndTheMenuInOrder() {
        AppRig rig;
        DesktopShell& shell = *rig.app->shell();
        QVERIFY(shell.trayReady());
        QCOMPARE(shell.trayIcon()->toolTip(), QStringLiteral("Quorvel VPN"));
        const QList<TrayIcon::MenuItem>& items = shell.trayIcon()->menuItems();
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0].label, QStringLiteral("Открыть Quorvel VPN"));
        QCOMPARE(items[0].key, QStringLiteral("show"));
        QVERIFY(items[1].key.isEmpty());
        QCOMPARE(items[2].label, QStringLiteral("Выход"));
        QCOMPARE(items[2].key, QStringLiteral("exit"));
    }

    void closeHidesAndKeepsTheControllerAlive() {
        AppRig rig;
        QSignalSpy exits(rig.app.get(), &ClientApplication::exitRequested);
        QVERIFY(rig.window().isVisible());

        rig.window().close();

        QVERIFY(!rig.window().isVisible());
        QCOMPARE(exits.count(), 0);
        QVERIFY(rig.app->shell()->trayReady());
        QVERIFY(!rig.app->shell()->exiting());
        QVERIFY(!rig.backend->calls.contains("dispose"));
        // The controller still acts while the window is hidden.
        rig.connect();
        QCOMPARE(rig.controller().status(), VpnController::VpnStatus::Connected);
    }

    // The application's quit closes its windows first and gives up if one refuses: once it
    // is under way, closing no longer hides to the tray.
    void theApplicationsQuitEndsTheCloseToTray() {
        // Seen after the shell's own filter, and kept from the application, which would
        // otherwise end the test program's event loops.
        struct SwallowQuit : QObject {
            bool eventFilter(QObject* /*watched*/, QEvent* event) override { return event->type() == QEvent::Quit; }
        } swallow;
        QCoreApplication::instance()->installEventFilter(&swallow);
        AppRig rig;
        QVERIFY(!rig.app->shell()->exiting());

        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
        QCoreApplication::instance()->removeEventFilter(&swallow);

        QVERIFY(rig.app->shell()->exiting());
        QVERIFY(!rig.app->shell()->trayReady());
        QVERIFY(rig.window().close());
        QVERIFY(!rig.window().isVisible());
    }

    void ctrlAtCloseQuitsAndDisposes() {
        AppRig rig;
        QSignalSpy exits(rig.app.get(), &ClientApplication::exitRequested);
        rig.heldModifiers = Qt::ControlModifier;

        rig.window().close();

        QCOMPARE(exits.count(), 1);
        QVERIFY(!rig.window().isVisible());
        QVERIFY(rig.app->shell()->exiting());
        QVERIFY(!rig.app->shell()->trayReady());
        runTask(rig.app->dispose());
        QCOMPARE(rig.backend->calls.last(), QStringLiteral("dispose"));
    }

    void autostartKeepsTheWindowHiddenWithTheTrayIconShown() {
        AppRig rig(AppRig::Options{.startHidden = true});
        QCoreApplication::processEvents();
        QVERIFY(!rig.window().isVisible());
        QCOMPARE(visibleTopLevelWindows(), 0);
        DesktopShell& shell = *rig.app->shell();
        QVERIFY(shell.trayReady());
        QVERIFY(shell.trayIcon()->isVisible());
        QVERIFY(rig.app->rootState().clocksPaused());
        // The tray's "Открыть Quorvel VPN" is the way to the window.
        QVERIFY(chooseMenuItem(shell, QStringLiteral("show")));
        QTRY_VERIFY(rig.window().isVisible());
        QVERIFY(!rig.app->rootState().clocksPaused());
    }

    void autostartWithoutATrayShowsTheWindow() {
        AppRig rig(AppRig::Options{.trayAvailable = false, .startHidden = true});
        QVERIFY(rig.window().isVisible());
    }

    void withoutATrayCloseQuits() {
        AppRig rig(AppRig::Options{.trayAvailable = false});
        QSignalSpy exits(rig.app.get(), &ClientApplication::exitRequested);
        QVERIFY(!rig.app->shell()->trayReady());

        rig.window().close();

        QCOMPARE(exits.count(), 1);
        QVERIFY(!rig.window().isVisible());
    }

    void showItemRestoresAMinimizedOrHiddenWindow() {
        AppRig rig;
        DesktopShell& shell = *rig.app->shell();
        rig.window().close();
        QVERIFY(!rig.window().isVisible());
        QVERIFY(chooseMenuItem(shell, showMenuKey));
        QVERIFY(rig.window().isVisible());

        rig.window().showMinimized();
        QVERIFY(rig.window().windowStates().testFlag(Qt::WindowMinimized));
        QVERIFY(chooseMenuItem(shell, showMenuKey));
        QVERIFY(!rig.window().windowStates().testFlag(Qt::WindowMinimized));
        QVERIFY(rig.window().isVisible());
    }

    // Minimized from maximized, or hidden to the tray while maximized: it comes back maximized.
    void showItemBringsAMaximizedWindowBackMaximized() {
        AppRig rig;
        DesktopShell& shell = *rig.app->shell();
        rig.window().showMaximized();
        // The system reports each state change as an event of its own.
        QCoreApplication::processEvents();
        rig.window().showMinimized();
        QCoreApplication::processEvents();
        QVERIFY(chooseMenuItem(shell, showMenuKey));
        QCOMPARE(rig.window().windowStates(), Qt::WindowStates(Qt::WindowMaximized));

        rig.window().close();
        QVERIFY(chooseMenuItem(shell, showMenuKey));
        QVERIFY(rig.window().isVisible());
        QCOMPARE(rig.window().windowStates(), Qt::WindowStates(Qt::WindowMaximized));
    }

    // The designed 460×900 does not fit a screen of 768 or 600 pixels: the window shrinks to
    // the free area with room for its frame, and the content scrolls.
    // The session ends (logoff, shutdown, restart): the backend gets its disconnect whatever the
    // window shows, no window or dialog appears, the program does not start its own exit, and a
    // close afterwards still only hides the window to the tray.
    void sessionEndDisconnectsWithoutAskingAnyone_data() {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("disconnected") << false;
    }
    void sessionEndDisconnectsWithoutAskingAnyone() {
        QFETCH(bool, connected);
        AppRig rig;
        if (connected) {
            rig.connect();
        }
        QSignalSpy exits(rig.app.get(), &ClientApplication::exitRequested);
        rig.backend->calls.clear();
        const int windowsBefore = visibleTopLevelWindows();

        QVERIFY(rig.app->_endSession());

        QCOMPARE(rig.backend->calls, QStringList{"disconnect"});
        QCOMPARE(visibleTopLevelWindows(), windowsBefore);
        QCOMPARE(QGuiApplication::modalWindow(), nullptr);
        QCOMPARE(exits.count(), 0);
        QVERIFY(rig.window().isVisible());
        rig.window().close();
        QVERIFY(!rig.window().isVisible());
        QCOMPARE(exits.count(), 0);
        QVERIFY(rig.app->shell()->trayReady());
    }

    // A backend that does not answer keeps the end of the session waiting only its limit.
    void sessionEndWaitsForTheDisconnectOnlyItsLimit() {
        constexpr auto limit = 300ms;
        AppRig rig(AppRig::Options{.held = {QStringLiteral("disconnect")}, .sessionEndLimit = limit});
        QElapsedTimer waited;
        waited.start();

        QVERIFY(!rig.app->_endSession());

        QVERIFY2(waited.elapsed() >= limit.count() - timerTickSlackMs,
                 qPrintable(QStringLiteral("waited %1 ms").arg(waited.elapsed())));
        QCOMPARE(rig.backend->calls.count(QStringLiteral("disconnect")), 1);
    }

    // The restart with administrator rights: a started client ends this one through its usual
    // exit; a refused consent changes nothing; a failed start says why.
    void elevatedRestartOutcomes_data() {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("exits");
        QTest::addColumn<QString>("failure");
        QTest::newRow("started") << static_cast<int>(ElevatedStart::Outcome::Started) << true << QString();
        QTest::newRow("declined") << static_cast<int>(ElevatedStart::Outcome::Declined) << false << QString();
        QTest::newRow("failed") << static_cast<int>(ElevatedStart::Outcome::Failed) << false
                                << QStringLiteral(
                                       "Не удалось перезапустить с правами администратора: причина");
    }

    void elevatedRestartOutcomes() {
        QFETCH(int, outcome);
        QFETCH(bool, exits);
        QFETCH(QString, failure);
        int launches = 0;
        AppRig rig(AppRig::Options{
            .elevated = false, .restartElevated = [&launches, outcome] {
                ++launches;
                return ElevatedStart{static_cast<ElevatedStart::Outcome>(outcome), QStringLiteral("причина")};
            }});
        QSignalSpy exitRequests(rig.app.get(), &ClientApplication::exitRequested);
        ElevatedRestart& restart = rig.app->elevatedRestart();
        QVERIFY(restart.offered());

        restart.restart();

        QCOMPARE(launches, 1);
        QCOMPARE(exitRequests.size(), exits ? 1 : 0);
        QCOMPARE(restart.failure(), failure);
    }

    void elevatedRestartIsOfferedOnlyWithoutTheRightsAndWithALauncher() {
        const ElevatedRestart::Launcher launcher = [] { return ElevatedStart{}; };
        QVERIFY(ElevatedRestart(false, launcher).offered());
        QVERIFY(!ElevatedRestart(true, launcher).offered());
        QVERIFY(!ElevatedRestart(false, ElevatedRestart::Launcher()).offered());
        ElevatedRestart notOffered(true, [] {
            qFatal("a restart that is not offered must not start anything");
            return ElevatedStart{};
        });
        notOffered.restart();
    }

    void windowFitsTheScreen() {
        AppRig rig;
        const QRect available = rig.window().screen()->availableGeometry();
        QVERIFY(rig.window().frameGeometry().height() <= available.height() ||
                rig.window().frameMargins().isNull());
        const QRect withAssumedFrame = rig.window().geometry().marginsAdded(
            rig.window().frameMargins().isNull() ? assumedWindowFrame : rig.window().frameMargins());
        QVERIFY2(available.contains(withAssumedFrame), qPrintable(QStringLiteral("%1x%2 in %3x%4")
                                                                      .arg(withAssumedFrame.width())
                                                                      .arg(withAssumedFrame.height())
                                                                      .arg(available.width())
                                                                      .arg(available.height())));
        QCOMPARE(rig.window().width(), 460);
        // Shorter than the content at its most compact, the page scrolls instead of cutting it.
        constexpr int belowTheMostCompact = 400;
        rig.window().resize(460, belowTheMostCompact);
        rig.settle();
        QQuickItem* scroll = rig.item("contentScroll");
        QVERIFY2(scroll->property("contentHeight").toDouble() > scroll->height(),
                 qPrintable(QStringLiteral("%1 in %2")
                                .arg(scroll->property("contentHeight").toDouble())
                                .arg(scroll->height())));
    }

    void fittedWindowGeometry_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("geometry");
        // 1366×768 with a 40-pixel task bar at the bottom.
        QTest::newRow("1366x768") << QRect(0, 0, 1366, 728) << QRect(453, 31, 460, 689);
        // 1920×1080 at 125 %: 1536×864 logical pixels, task bar 48 physical pixels.
        QTest::newRow("1920x1080 at 125 %") << QRect(0, 0, 1536, 826) << QRect(538, 31, 460, 787);
        QTest::newRow("room enough") << QRect(0, 0, 1920, 1040) << QRect(730, 81, 460, 900);
        QTest::newRow("second screen") << QRect(1920, 0, 1366, 728) << QRect(2373, 31, 460, 689);
    }

    void fittedWindowGeometry() {
        QFETCH(QRect, available);
        QFETCH(QRect, geometry);
        QCOMPARE(quorvel::fittedWindowGeometry(QSize(460, 900), available, QMargins(8, 31, 8, 8)), geometry);
    }

    void exitItemQuitsAndUnknownKeysDoNothing() {
        AppRig rig;
        DesktopShell& shell = *rig.app->shell();
        QSignalSpy exits(rig.app.get(), &ClientApplication::exitRequested);

        shell._onMenuItem(QStringLiteral("settings"));
        QCOMPARE(exits.count(), 0);
        QVERIFY(rig.window().isVisible());

        QVERIFY(chooseMenuItem(shell, exitMenuKey));
        QCOMPARE(exits.count(), 1);
        QVERIFY(!rig.window().isVisible());
        QVERIFY(shell.exiting());
        QCOMPARE(shell.trayIcon(), nullptr);
        // A later close request is no longer turned into hiding.
        rig.window().show();
        rig.window().close();
        QVERIFY(!rig.window().isVisible());
    }

    // The shown window is not kept waiting for the tray icon: it comes with the first frame, or
    // at once when the window is closed before that, or after the wait limit when no frame comes.
    void theTrayIconWaitsForTheFirstFrame_data() {
        QTest::addColumn<QString>("event");
        QTest::newRow("first frame") << QStringLiteral("frame");
        QTest::newRow("close before the first frame") << QStringLiteral("close");
        QTest::newRow("no frame within the limit") << QStringLiteral("none");
    }
    void theTrayIconWaitsForTheFirstFrame() {
        QFETCH(QString, event);
        QQuickWindow window;
        DesktopShell shell(&window, waitingShellSettings());
        QSignalSpy exitSpy(&shell, &DesktopShell::exitRequested);
        QVERIFY(!shell.trayReady());
        if (event == QStringLiteral("frame")) {
            QSignalSpy frames(&window, &QQuickWindow::frameSwapped);
            window.show();
            QVERIFY(frames.wait(testWaitMs));
            QVERIFY(shell.trayReady());
        } else if (event == QStringLiteral("close")) {
            // Shown, but its first frame is drawn only once the event loop runs.
            window.show();
            QVERIFY(!shell.trayReady());
            window.close();
            QVERIFY(shell.trayReady());
            QVERIFY(!window.isVisible());
            QCOMPARE(exitSpy.count(), 0);
        } else {
            QTest::qWait(static_cast<int>(DesktopShell::trayIconWaitLimit.count() / 2));
            QVERIFY(!shell.trayReady());
            QTRY_VERIFY_WITH_TIMEOUT(shell.trayReady(), testWaitMs);
        }
        QVERIFY(shell.trayIcon()->isVisible());
        QCOMPARE(shell.trayIcon()->toolTip(), QStringLiteral("Quorvel VPN"));
    }

    void aShellDisposedBeforeTheFirstFrameSetsUpNoTrayIcon() {
        QQuickWindow window;
        DesktopShell shell(&window, waitingShellSettings());
        shell.dispose();
        QSignalSpy frames(&window, &QQuickWindow::frameSwapped);
        window.show();
        QVERIFY(frames.wait(testWaitMs));
        QTest::qWait(static_cast<int>(DesktopShell::trayIconWaitLimit.count()) + shortSettleMs);
        QVERIFY(!shell.trayReady());
    }

    // A left click opens the menu, and so does a right click where the platform does not open
    // its own menu on it (Windows does); a double click does nothing.
    void leftAndRightClicksOnTheTrayPopUpTheMenu_data() {
        QTest::addColumn<TrayIcon::Click>("click");
        QTest::addColumn<bool>("opensUnlessPlatformDoes");
        QTest::addColumn<bool>("opens");
        QTest::newRow("left click") << TrayIcon::Click::Left << false << true;
        QTest::newRow("right click") << TrayIcon::Click::Right << true << true;
        QTest::newRow("double click") << TrayIcon::Click::Double << false << false;
    }
    void leftAndRightClicksOnTheTrayPopUpTheMenu() {
        QFETCH(TrayIcon::Click, click);
        QFETCH(bool, opensUnlessPlatformDoes);
        QFETCH(bool, opens);
        AppRig rig;
        TrayIcon& tray = *rig.app->shell()->trayIcon();
        int opened = 0;
        tray.setMenuOpener([&opened](const QPoint& /*globalPos*/) { ++opened; });
        emit tray.clicked(click);
        const bool platformOpens = opensUnlessPlatformDoes && tray.platformOpensMenuOnRightClick();
        if (platformOpens) {
            qInfo("the platform opens its own menu on a right click here");
        }
        QCOMPARE(opened, opens && !platformOpens ? 1 : 0);
    }

    // The program's own menu window, where the platform has no menu: a click on a row chooses
    // its item and closes the menu, the separator chooses nothing, Escape closes it.
    void theOwnMenuWindowChoosesByRowAndClosesOnEscape() {
        TrayMenuWindow menu({{.key = QStringLiteral("show"), .label = QStringLiteral("Открыть Quorvel VPN")},
                             {},
                             {.key = QStringLiteral("exit"), .label = QStringLiteral("Выход")}});
        QSignalSpy chosen(&menu, &TrayMenuWindow::chosen);
        menu.popUp(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        QCOMPARE(menu.itemAt(menu.itemRect(1).center()), -1);
        QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, menu.itemRect(1).center());
        QCOMPARE(chosen.count(), 0);
        QVERIFY(menu.isVisible());
        QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, menu.itemRect(2).center());
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.front().front().toString(), QStringLiteral("exit"));
        QVERIFY(!menu.isVisible());
        menu.popUp(QPoint(10, 10));
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        QTest::keyClick(&menu, Qt::Key_Escape);
        QVERIFY(!menu.isVisible());
        QCOMPARE(chosen.count(), 1);
    }

    void clocksPauseWhileHiddenAndResumeWhenShown() {
        AppRig rig;
        RootState& state = rig.app->rootState();
        QVERIFY(!state.clocksPaused());
        QCOMPARE(state.ambientAnimation().state(), QAbstractAnimation::Running);

        rig.window().close();
        QVERIFY(state.clocksPaused());
        QCOMPARE(state.ambientAnimation().state(), QAbstractAnimation::Paused);
        const double ambient = state.ambient();
        QTest::qWait(100);
        QCOMPARE(state.ambient(), ambient);
        // A state change while hidden moves the globe clock only once the window is back.
        rig.holdConnecting();
        QCOMPARE(state.globeAnimation().state(), QAbstractAnimation::Paused);

        rig.app->shell()->_showWindow();
        QVERIFY(!state.clocksPaused());
        QCOMPARE(state.ambientAnimation().state(), QAbstractAnimation::Running);
        QCOMPARE(state.globeAnimation().state(), QAbstractAnimation::Running);
    }

    void ambientClockRunsFourSecondsForEver() {
        AppRig rig;
        const AmbientClock& ambient = rig.app->rootState().ambientAnimation();
        QCOMPARE(ambient.period(), std::chrono::milliseconds(4000));
        QCOMPARE(ambient.state(), QAbstractAnimation::Running);
        // It wraps round from just under 1 to 0 and goes on.
        double highest = 0;
        bool wrapped = false;
        QObject::connect(&ambient, &AmbientClock::valueChanged, [&](double value) {
            wrapped = wrapped || value < highest;
            highest = std::max(highest, value);
            QVERIFY(value >= 0.0 && value < 1.0);
        });
        QTRY_VERIFY_WITH_TIMEOUT(wrapped, 6000);
        QVERIFY(highest > 0.9);
    }

    void globeClockEasesToTheTargetOfEachState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<double>("target");
        QTest::addColumn<int>("duration");
        QTest::newRow("connecting") << "connecting" << 0.72 << 500;
        QTest::newRow("disconnecting") << "disconnecting" << 0.18 << 450;
        QTest::newRow("connected") << "connected" << 1.0 << 420;
        QTest::newRow("disconnected after a connection") << "disconnected" << 0.0 << 420;
    }
    void globeClockEasesToTheTargetOfEachState() {
        QFETCH(QString, state);
        QFETCH(double, target);
        QFETCH(int, duration);
        AppRig rig;
        if (state == "connecting") {
            rig.holdConnecting();
        } else if (state == "disconnecting") {
            rig.holdDisconnecting();
        } else if (state == "connected") {
            rig.connect();
        } else {
            rig.connect();
            QTRY_COMPARE(rig.app->rootState().globe(), 1.0);
            rig.backend->steadyStatus = readyStatus(false);
            runTask(rig.controller().disconnect());
        }
        const QVariantAnimation& globe = rig.app->rootState().globeAnimation();
        QCOMPARE(globe.endValue().toDouble(), target);
        QCOMPARE(globe.duration(), duration);
        QCOMPARE(globe.easingCurve().type(), QEasingCurve::OutCubic);
        QTRY_COMPARE(rig.app->rootState().globe(), target);
    }

    void trayIconStateOfEachStatus_data() {
        QTest::addColumn<VpnController::VpnStatus>("status");
        QTest::addColumn<TrayIconState>("state");
        using VpnStatus = VpnController::VpnStatus;
        QTest::newRow("disconnected") << VpnStatus::Disconnected << TrayIconState::Disconnected;
        QTest::newRow("connecting") << VpnStatus::Connecting << TrayIconState::Connecting;
        QTest::newRow("disconnecting") << VpnStatus::Disconnecting << TrayIconState::Connecting;
        QTest::newRow("connected") << VpnStatus::Connected << TrayIconState::Connected;
    }
    void trayIconStateOfEachStatus() {
        QFETCH(VpnController::VpnStatus, status);
        QFETCH(TrayIconState, state);
        QCOMPARE(trayIconStateFor(status), state);
    }

    // Each state has a picture of its own inside the program, which the platform can read.
    void eachTrayIconStateHasItsOwnPicture() {
        const QList<TrayIconState> states = {TrayIconState::Disconnected, TrayIconState::Connecting,
                                             TrayIconState::Connected};
        QSet<QString> resources;
        QSet<QByteArray> pictures;
        for (const TrayIconState state : states) {
            const QString resource = trayIconResource(state);
            QVERIFY2(QFileInfo::exists(resource), qPrintable(resource));
            const QImage picture = QIcon(resource).pixmap(QSize(32, 32)).toImage();
            QVERIFY2(!picture.isNull(), qPrintable(resource));
            resources.insert(resource);
            pictures.insert(QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                                       static_cast<qsizetype>(picture.sizeInBytes())));
        }
        QCOMPARE(resources.size(), states.size());
        QCOMPARE(pictures.size(), states.size());
    }

    // The shell follows the controller: a new picture for each state, the tooltip unchanged.
    void trayIconFollowsTheConnection_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<TrayIconState>("shown");
        QTest::newRow("connecting") << "connecting" << TrayIconState::Connecting;
        QTest::newRow("disconnecting") << "disconnecting" << TrayIconState::Connecting;
        QTest::newRow("connected") << "connected" << TrayIconState::Connected;
        QTest::newRow("disconnected after a connection") << "disconnected" << TrayIconState::Disconnected;
    }
    void trayIconFollowsTheConnection() {
        QFETCH(QString, state);
        QFETCH(TrayIconState, shown);
        AppRig rig;
        DesktopShell& shell = *rig.app->shell();
        QCOMPARE(shell.trayIconState(), TrayIconState::Disconnected);
        QCOMPARE(shell.trayIconSource(), trayIconResource(TrayIconState::Disconnected));
        qint64 lastPicture = shell.trayIcon()->icon().cacheKey();
        // Every change of state sets a new picture.
        int pictureChanges = 0;
        QObject::connect(&rig.controller(), &VpnController::changed, &shell, [&] {
            if (shell.trayIcon()->icon().cacheKey() != lastPicture) {
                lastPicture = shell.trayIcon()->icon().cacheKey();
                ++pictureChanges;
            }
        });
        if (state == "connecting") {
            rig.holdConnecting();
        } else if (state == "disconnecting") {
            rig.holdDisconnecting();
        } else if (state == "connected") {
            rig.connect();
        } else {
            rig.connect();
            rig.backend->steadyStatus = readyStatus(false);
            runTask(rig.controller().disconnect());
        }
        QCOMPARE(shell.trayIconState(), shown);
        QCOMPARE(shell.trayIconSource(), trayIconResource(shown));
        QVERIFY(pictureChanges > 0);
        QCOMPARE(shell.trayIcon()->toolTip(), QStringLiteral("Quorvel VPN"));
    }

    void trayIconIsTheFirstCandidateThatExists() {
        QTemporaryDir executable;
        QTemporaryDir working;
        const QStringList candidates = trayIconCandidates(executable.path(), working.path());
        QCOMPARE(candidates, (QStringList{executable.path() + "/data/ui_assets/assets/icons/app_icon.ico",
                                          executable.path() + "/ui_assets/assets/icons/app_icon.ico",
                                          working.path() + "/assets/icons/app_icon.ico"}));
        // None exists: the first is used anyway.
        QCOMPARE(_resolveTrayIconPath(executable.path(), working.path()), candidates[0]);
        touch(candidates[2]);
        QCOMPARE(_resolveTrayIconPath(executable.path(), working.path()), candidates[2]);
        touch(candidates[1]);
        QCOMPARE(_resolveTrayIconPath(executable.path(), working.path()), candidates[1]);
        touch(candidates[0]);
        QCOMPARE(_resolveTrayIconPath(executable.path(), working.path()), candidates[0]);
    }
};

QTEST_MAIN(ClientShellTest)
#include "client_shell_test.moc"
