// The home screen over a scripted backend: the texts of each connection state, the connection
// controls inert while busy, the error card, the recovery notice, the elapsed time, the route
// pill, long addresses cut with an ellipsis, the user's own address while disconnected, and every
// row at a glance in a short window.

#include "app_rig.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// The QML module is linked statically, so its plugin has to be referenced from the executable.
// Otherwise the linker may drop it and the engine would not find the module's types.
Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

using namespace quorvel;
using namespace quorvel::testing;

using namespace std::chrono_literals;

namespace {

// The usual laptop screen at 150 % leaves the window about 680 pixels; every row fits down to this.
constexpr int shortestWindow = 640;

// The colour the window shows now at `point` of `item` (in the item's coordinates).
QColor colourAt(AppRig& rig, const QQuickItem& item, QPointF point) {
    // Scene coordinates are logical while the grabbed image is in device pixels. At a ratio of 1.5
    // the scene point (100, 40) is read at pixel (150, 60).
    const QPointF pixel = item.mapToScene(point) * rig.window().devicePixelRatio();
    // A new frame is grabbed at each call, so a property changed just before the call is already
    // in the picture.
    return rig.window().grabWindow().pixelColor(pixel.toPoint());
}

} // namespace

// Each test builds its own AppRig, so scripted replies and held commands do not leak into the next
// one. A test sets what the backend reports through steadyStatus, stops a command halfway by
// putting its name in held, drives the controller directly or by clicks, and then reads the items
// by name.
class HomeScreenTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so the theme is in place before any rig
    // creates its window.
    void initTestCase() { applyClientTheme(); }

    void labelsAndBadgeFollowTheState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<bool>("highlighted");
        QTest::addColumn<QString>("location");
        QTest::newRow("starting up") << "initializing"
                                     << "ПОДКЛЮЧИТЬ"
                                     << "Проверяем состояние..." << false << "Текущее местоположение";
        QTest::newRow("disconnected") << "disconnected"
                                      << "ПОДКЛЮЧИТЬ"
                                      << "Не защищено" << false << "Текущее местоположение";
        QTest::newRow("connecting") << "connecting"
                                    << "ПОДКЛЮЧЕНИЕ..."
                                    << "Подключаемся..." << false << "Текущее местоположение";
        QTest::newRow("disconnecting") << "disconnecting"
                                       << "ОТКЛЮЧЕНИЕ..."
                                       << "Отключаемся..." << false << "Текущее местоположение";
        QTest::newRow("connected") << "connected"
                                   << "ОТКЛЮЧИТЬ"
                                   << "Безопасное подключение" << true << "VPN-сервер";
    }
    void labelsAndBadgeFollowTheState() {
        QFETCH(QString, state);
        QFETCH(QString, label);
        QFETCH(QString, badge);
        QFETCH(bool, highlighted);
        QFETCH(QString, location);
        AppRig::Options options;
        if (state == "initializing") {
            // Holding the configuration request keeps the start-up from finishing. It goes into
            // the options because the start-up begins with the rig, and a hold added afterwards
            // could come too late.
            options.held = {QStringLiteral("get-config")};
        }
        AppRig rig(options);
        if (state == "connecting") {
            // The transitional states last only while a backend command is unanswered, so the rig
            // holds that command and the texts can be read without a race.
            rig.holdConnecting();
        } else if (state == "disconnecting") {
            rig.holdDisconnecting();
        } else if (state == "connected") {
            rig.connect();
        }

        QCOMPARE(rig.text("heroLabel"), label);
        QCOMPARE(rig.text("actionButton"), label);
        QCOMPARE(rig.text("statusBadgeText"), badge);
        QCOMPARE(rig.item("statusBadge")->property("highlighted").toBool(), highlighted);
        QCOMPARE(rig.text("stripLocation"), location);
        // The planet and the power icon are checked against opposite conditions, so exactly one of
        // them is visible in any row.
        QCOMPARE(rig.item("connectedPlanet")->isVisible(), state == "connected");
        QCOMPARE(rig.item("powerIcon")->isVisible(), state != "connected");
        QCOMPARE(rig.item("scannerProgress")->isVisible(), state == "connecting");
        if (state == "initializing") {
            QCOMPARE(rig.text("stripIp"), QStringLiteral("Недоступно"));
        }
    }

    void connectionControlsAreInertWhileBusy_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("control");
        QTest::newRow("hero while connecting") << "connecting"
                                               << "heroButton";
        QTest::newRow("button while connecting") << "connecting"
                                                 << "actionButton";
        QTest::newRow("hero while disconnecting") << "disconnecting"
                                                  << "heroButton";
        QTest::newRow("button while disconnecting") << "disconnecting"
                                                    << "actionButton";
    }
    void connectionControlsAreInertWhileBusy() {
        QFETCH(QString, state);
        QFETCH(QString, control);
        AppRig rig;
        state == "connecting" ? rig.holdConnecting() : rig.holdDisconnecting();
        // Both snapshots are taken after the transition has begun. The command in progress is
        // therefore already in callsBefore, and a difference later can only come from the click.
        const VpnController::VpnStatus before = rig.controller().status();
        const QStringList callsBefore = rig.backend->calls;
        rig.settle();

        // A mouse area's own "enabled", which is not the item's.
        QVERIFY(!rig.item(control.toLatin1().constData())->property("enabled").toBool());
        // The click is made although the property says disabled: the property and the actual
        // effect of a click are checked separately.
        rig.click(control.toLatin1().constData());

        QCOMPARE(rig.controller().status(), before);
        QCOMPARE(rig.backend->calls, callsBefore);
    }

    void bothControlsConnectAndDisconnect_data() {
        QTest::addColumn<QString>("control");
        QTest::newRow("hero") << "heroButton";
        QTest::newRow("action button") << "actionButton";
    }
    void bothControlsConnectAndDisconnect() {
        QFETCH(QString, control);
        AppRig rig;
        // The controller believes a connect only when the reported status confirms it, so the
        // status is scripted before the click. The same goes for the disconnect below, with false.
        rig.backend->steadyStatus = readyStatus(true);
        rig.settle();
        rig.click(control.toLatin1().constData());
        QTRY_COMPARE(rig.controller().status(), VpnController::VpnStatus::Connected);
        rig.backend->steadyStatus = readyStatus(false);
        rig.settle();
        rig.click(control.toLatin1().constData());
        QTRY_COMPARE(rig.controller().status(), VpnController::VpnStatus::Disconnected);
        QVERIFY(rig.backend->calls.contains("connect"));
        QVERIFY(rig.backend->calls.contains("disconnect"));
    }

    void errorCardShowsOnlyAMessage() {
        AppRig rig;
        QVERIFY(!rig.item("errorCard")->isVisible());

        // A progress text travels through the same card as a failure.
        BackendStatus missing = readyStatus(false);
        missing.xrayInstalled = false;
        rig.backend->steadyStatus = missing;
        // The held installation never answers, which keeps the progress text on the card long
        // enough to be read.
        rig.backend->held.insert(QStringLiteral("install-runtime"));
        // Not run through runTask(), which would wait for an end that cannot come while the
        // installation is held. The task is kept in pending so that it stays alive until the gate
        // opens.
        rig.pending.push_back(rig.controller().initialize());
        QVERIFY(rig.item("errorCard")->isVisible());
        QCOMPARE(rig.text("errorText"), QStringLiteral("Первый запуск: подготавливаем sing-box..."));

        // The hold and the status are changed before the gate opens, so the resumed start-up finds
        // the runtime installed and is not stopped again.
        rig.backend->held.clear();
        rig.backend->steadyStatus = readyStatus(false);
        rig.backend->gate.open();
        QTRY_VERIFY(!rig.controller().initializing());
        QVERIFY(!rig.item("errorCard")->isVisible());

        // The backend still reports a disconnected status after the command, so connect() ends
        // with the failure text checked below.
        runTask(rig.controller().connect());
        QVERIFY(rig.item("errorCard")->isVisible());
        QCOMPARE(rig.text("errorText"), QStringLiteral("Exception: VPN не подтвердил подключение"));
    }

    void aRecoveryShowsItsNoticeOnce() {
        AppRig rig;
        rig.connect();
        QVERIFY(!rig.item("recoveryNotice")->isVisible());
        BackendStatus recovered = readyStatus(true);
        // The recovery is recognised by this time and described by the cause: "resume" becomes the
        // text about sleep.
        recovered.lastRecoveryUnix = 1765850000;
        recovered.lastRecoveryCause = QStringLiteral("resume");
        rig.backend->steadyStatus = recovered;

        // The tick is called directly, so the test does not have to wait for the polling timer.
        runTask(rig.controller()._pollStatusTick());
        QVERIFY(rig.item("recoveryNotice")->isVisible());
        QCOMPARE(rig.text("recoveryNotice"), QStringLiteral("Подключение восстановлено после сна"));

        // Hides the notice, then polls the same status again. Its recovery time has not changed,
        // so it counts as already shown and the notice must stay hidden.
        rig.controller()._clearRecoveryNotice();
        runTask(rig.controller()._pollStatusTick());
        QVERIFY(!rig.item("recoveryNotice")->isVisible());
    }

    void elapsedTimeIsHoursMinutesSeconds() {
        AppRig rig;
        QCOMPARE(rig.text("elapsedText"), QStringLiteral("00:00:00"));
        rig.connect();
        // Each tick adds one second, so two calls give 00:00:02 without waiting for the timer.
        rig.controller()._elapsedTick();
        rig.controller()._elapsedTick();
        QCOMPARE(rig.text("elapsedText"), QStringLiteral("00:00:02"));

        // Hours neither wrap at 24 nor turn into days, and they may take more than two digits: 100
        // hours stay 100:00:00.
        QCOMPARE(VpnController::_formatElapsed(100h), QStringLiteral("100:00:00"));
        QCOMPARE(VpnController::_formatElapsed(1h + 2min + 3s), QStringLiteral("01:02:03"));
        // The last value before the hour turns over: minutes and seconds are both at 59 and the
        // hour is still padded to 00.
        QCOMPARE(VpnController::_formatElapsed(59min + 59s), QStringLiteral("00:59:59"));
    }

    void routePillDotAndTitle_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("appRoutingReady");
        QTest::addColumn<bool>("allExceptDirect");
        QTest::addColumn<bool>("green");
        QTest::addColumn<QString>("title");
        // For applications the title depends on allExceptDirect: true gives the ordinary VPN with
        // exceptions, false gives applications through TUN.
        QTest::newRow("applications, ready")
            << "selected_apps" << true << true << true << "Обычный VPN + исключения";
        QTest::newRow("applications, not ready")
            << "selected_apps" << false << false << false << "Приложения через TUN";
        // The dot is green although application routing is not ready: readiness matters for the
        // applications mode, not for sites.
        QTest::newRow("sites, not ready") << "proxy_domains" << false << true << true << "Сайты + proxy";
    }
    void routePillDotAndTitle() {
        QFETCH(QString, mode);
        QFETCH(bool, appRoutingReady);
        QFETCH(bool, allExceptDirect);
        QFETCH(bool, green);
        QFETCH(QString, title);
        AppRig rig;
        AppConfigModel config;
        // The pill draws on two replies: this flag comes from the configuration, the mode and the
        // readiness from the status. Both are scripted before initialize() reads them.
        config.modeAllVpnExceptDirectApps = allExceptDirect;
        rig.backend->configReply = config;
        BackendStatus status = readyStatus(false);
        status.routingMode = mode;
        status.appRoutingReady = appRoutingReady;
        rig.backend->steadyStatus = status;
        runTask(rig.controller().initialize());

        QCOMPARE(rig.text("routeTitle"), title);
        const QColor dot = rig.item("routeDot")->property("color").value<QColor>();
        // Compared as a yes or no, so a row that is not green accepts any other colour.
        QCOMPARE(dot == QColor("#3DDC84"), green);
    }

    void metricsShowTrafficAndPing() {
        AppRig rig;
        BackendStatus counting = readyStatus(true);
        // 1536 / 1024 is shown as 1.50 and 10240 / 1024 as 10.0: two decimals for the value below
        // ten, one for the value of ten.
        counting.rxBytes = 1536;
        counting.txBytes = 10240;
        rig.backend->steadyStatus = counting;
        runTask(rig.controller().connect());
        // The three cards use the same name for their value item, so the search starts from the
        // card and not from the window.
        const auto value = [&](const char* card) {
            return rig.item(card)->findChild<QQuickItem*>("metricValue")->property("text").toString();
        };
        QCOMPARE(value("receivedCard"), QStringLiteral("1.50 КБ"));
        QCOMPARE(value("sentCard"), QStringLiteral("10.0 КБ"));
        QCOMPARE(value("pingCard"), QStringLiteral("96 ms"));
        QCOMPARE(rig.text("actionPing"), QStringLiteral("96 ms"));
        QCOMPARE(rig.text("actionCaption"), QStringLiteral("VPN-сервер"));
    }

    void theLookedUpLocationWithItsFlag_data() {
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("city");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("strip");
        QTest::addColumn<QString>("flag");
        QTest::newRow("a picture") << "Germany"
                                   << "Frankfurt am Main"
                                   << "DE"
                                   << "Frankfurt am Main, Germany"
                                   << "VPN-сервер"
                                   << "Frankfurt am Main, Germany • VPN-сервер"
                                   << "qrc:/Quorvel/App/flags/de.png";
        // Without a picture the title carries the flag as an emoji, while the strip has the plain
        // name in both cases.
        QTest::newRow("no picture: the emoji") << "Kosovo"
                                               << "Pristina"
                                               << "XK"
                                               << "Pristina, Kosovo 🇽🇰"
                                               << "VPN-сервер"
                                               << "Pristina, Kosovo • VPN-сервер"
                                               << "";
        // With an empty code there is nothing to derive a flag from, so neither a picture nor an
        // emoji appears and the place name stands alone.
        QTest::newRow("no code") << "Germany"
                                 << "Berlin"
                                 << ""
                                 << "Berlin, Germany"
                                 << "VPN-сервер"
                                 << "Berlin, Germany • VPN-сервер"
                                 << "";
        // The card shows the caption alone, without an empty title line.
        QTest::newRow("nothing known") << unknownCountry << "Amsterdam"
                                       << ""
                                       << ""
                                       << "VPN-сервер"
                                       << "VPN-сервер"
                                       << "";
    }
    void theLookedUpLocationWithItsFlag() {
        QFETCH(QString, country);
        QFETCH(QString, city);
        QFETCH(QString, code);
        QFETCH(QString, title);
        QFETCH(QString, caption);
        QFETCH(QString, strip);
        QFETCH(QString, flag);
        AppRig rig;
        BackendStatus located = readyStatus(true);
        located.country = country;
        located.city = city;
        located.countryCode = code;
        rig.backend->steadyStatus = located;
        runTask(rig.controller().connect());
        rig.settle();

        QCOMPARE(rig.text("actionLocation"), title);
        // An empty title must also hide its item. In the row with an unknown country the city is
        // known, yet it is not shown on its own.
        QCOMPARE(rig.item("actionLocation")->isVisible(), !title.isEmpty());
        QCOMPARE(rig.text("actionCaption"), caption);
        QCOMPARE(rig.text("stripLocation"), strip);
        QQuickItem* picture = rig.item("actionFlag");
        // The code is upper case in the data and the file name lower case: DE leads to de.png. An
        // empty expected flag compares equal to an empty source.
        QCOMPARE(picture->property("source").toUrl(), QUrl(flag));
        QCOMPARE(picture->isVisible(), !flag.isEmpty());
        if (!flag.isEmpty()) {
            // The image may still be loading at this point, and its size and place mean nothing
            // before it is ready. The second settle lets the layout take in the loaded picture.
            QTRY_COMPARE(picture->property("status").toInt(), 1); // Image.Ready
            rig.settle();
            // Drawn at half its size: the pictures are made for high-density screens.
            QCOMPARE(picture->width(), 23.0);
            QCOMPARE(picture->height(), 16.0);
            // Drawn right after the name, inside the card.
            QQuickItem* name = rig.item("actionLocation");
            // Both edges are mapped to the scene, because x values of items with different parents
            // cannot be compared directly.
            QVERIFY(picture->mapToScene({0, 0}).x() >= name->mapToScene({name->width(), 0}).x());
        }
    }

    void aLongPlaceNameIsCutButItsFlagStaysInTheCard() {
        AppRig rig;
        BackendStatus located = readyStatus(true);
        located.country = QStringLiteral("Germany");
        // 200 wide letters cannot fit on the card, so the name has to give way. The flag beside it
        // must not be pushed out.
        located.city = QString(200, u'W');
        // Lower case here, unlike the rows of the table above: the flag has to be found for either
        // spelling.
        located.countryCode = QStringLiteral("de");
        rig.backend->steadyStatus = located;
        runTask(rig.controller().connect());
        rig.settle();

        QQuickItem* name = rig.item("actionLocation");
        QVERIFY(name->property("truncated").toBool());
        QQuickItem* picture = rig.item("actionFlag");
        QVERIFY(picture->isVisible());
        QQuickItem* card = rig.item("actionCard");
        // In the card's own coordinates the limits are simply 0 and the card's width, wherever the
        // card lies in the window.
        const QRectF inCard = picture->mapRectToItem(card, QRectF(0, 0, picture->width(), picture->height()));
        QVERIFY(inCard.left() > 0);
        QVERIFY(inCard.right() < card->width());
    }

    void aVeryLongAddressIsCutInBothPlaces() {
        AppRig rig;
        BackendStatus status = readyStatus(false);
        // One unbroken run of 300 digits. It is not a real address, which does not matter, since
        // the screen shows the text as it receives it.
        status.ip = QString(300, u'9');
        rig.backend->steadyStatus = status;
        runTask(rig.controller().initialize());
        rig.settle();

        for (const char* name : {"stripIp", "actionIp"}) {
            QQuickItem* text = rig.item(name);
            // Cutting affects the drawing alone: the text property keeps all 300 characters, so
            // the cut is checked through truncated, and lineCount shows that the text was not
            // wrapped instead.
            QCOMPARE(text->property("text").toString(), status.ip);
            QVERIFY2(text->property("truncated").toBool(), name);
            QCOMPARE(text->property("lineCount").toInt(), 1);
        }
        // The column stays within the window and at most 430 wide.
        QVERIFY(rig.item("contentColumn")->width() <= 430);
    }

    void contentColumnIsAtMost430WideAndScrolls() {
        AppRig rig;
        // 900 is far wider than the column's limit, so the width of 430 comes from the limit and
        // not from the window. The height of 400 is too little for the rows and forces scrolling.
        rig.window().resize(900, 400);
        rig.settle();
        QCOMPARE(rig.item("contentColumn")->width(), 430.0);
        QQuickItem* scroll = rig.item("contentScroll");
        QVERIFY(scroll->property("contentHeight").toDouble() > scroll->height());
    }

    // On a window as short as a laptop's at 150 % every row, the three metric cards included,
    // lies inside it without scrolling, in each state that adds a row.
    void everythingFitsAShortWindow_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("disconnected") << "disconnected";
        QTest::newRow("connecting") << "connecting";
        QTest::newRow("connected") << "connected";
        QTest::newRow("a failure shown") << "failed";
        QTest::newRow("installing while connecting") << "installing";
    }
    void everythingFitsAShortWindow() {
        QFETCH(QString, state);
        AppRig rig;
        if (state == "connecting") {
            rig.holdConnecting();
        } else if (state == "connected") {
            rig.connect();
        } else if (state == "failed") {
            // Nothing scripts a connected status here, so the attempt ends in a failure and leaves
            // the error card on the screen.
            runTask(rig.controller().connect());
        } else if (state == "installing") {
            BackendStatus missing = readyStatus(false);
            missing.xrayInstalled = false;
            rig.backend->steadyStatus = missing;
            // Runs to its end while the installation is still free to answer. The hold is added
            // afterwards, so that it catches the installation started by connect(). Added earlier,
            // it would keep this runTask() from returning.
            runTask(rig.controller().initialize());
            rig.backend->held.insert(QStringLiteral("install-runtime"));
            rig.pending.push_back(rig.controller().connect());
        }
        rig.window().resize(rig.window().width(), shortestWindow);
        rig.settle();
        // Makes sure that the window really took the height. If a minimum size had kept it taller,
        // the checks below would pass without showing anything.
        QCOMPARE(rig.window().height(), shortestWindow);

        QQuickItem* scroll = rig.item("contentScroll");
        QVERIFY2(scroll->property("contentHeight").toDouble() <= scroll->height(),
                 qPrintable(QString::number(scroll->property("contentHeight").toDouble())));
        // The rows are measured in the scene, so the page must not be scrolled: an offset would
        // shift their positions.
        QCOMPARE(scroll->property("contentY").toDouble(), 0.0);
        // The handle's parent is the bar itself, which has to disappear when there is nothing to
        // scroll.
        QVERIFY(!rig.item("scrollHandle")->parentItem()->isVisible());
        // These rows are present in each state. The error card is added for a failure and for an
        // installation, the progress line for the two connecting states, so "installing" checks
        // both and is the fullest case.
        QStringList rows = {"menuButton",  "stripIp",      "heroButton",   "heroLabel",
                            "elapsedText", "statusBadge",  "actionButton", "actionCard",
                            "routeTitle",  "receivedCard", "sentCard",     "pingCard"};
        if (state == "failed" || state == "installing") {
            QVERIFY(rig.item("errorCard")->isVisible());
            rows.append(QStringLiteral("errorCard"));
        }
        if (state == "connecting" || state == "installing") {
            rows.append(QStringLiteral("scannerProgress"));
        }
        for (const QString& name : rows) {
            QQuickItem* row = rig.item(name.toLatin1().constData());
            QVERIFY2(row->isVisible(), qPrintable(name));
            // Mapping the whole rectangle takes scaling into account, so a row drawn smaller is
            // measured as it appears and not by its nominal size.
            const QRectF shown = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            QVERIFY2(shown.top() >= 0 && shown.bottom() <= shortestWindow,
                     qPrintable(QStringLiteral("%1: %2..%3").arg(name).arg(shown.top()).arg(shown.bottom())));
        }
    }

    // A window as tall as the designed column, or taller, shows it as designed: the rows lie where
    // they lie in a much taller window, and the hero is its full size.
    void aTallWindowShrinksNothing() {
        // A height with room to spare, at which the column has no cause to shrink. The positions
        // measured there are the reference for the second measurement.
        constexpr int muchTaller = 1200;
        AppRig rig;
        const auto rowsShown = [&] {
            QList<QRectF> rects;
            // Children come in a stable order, so the two lists can be compared entry by entry.
            for (QQuickItem* row : rig.item("contentColumn")->childItems()) {
                rects.append(row->mapRectToScene(QRectF(0, 0, row->width(), row->height())));
            }
            return rects;
        };
        rig.window().resize(rig.window().width(), muchTaller);
        rig.settle();
        const QList<QRectF> designed = rowsShown();
        QCOMPARE(rig.item("heroButton")->width(), 230.0);
        QCOMPARE(rig.item("heroDrawing")->scale(), 1.0);
        QCOMPARE(rig.item("contentColumn")->property("spacing").toDouble(), 14.0);

        QQuickItem* scroll = rig.item("contentScroll");
        // Rounded up because window heights are whole pixels: for a content of 800.4 a window of
        // 800 would be a fraction too short and could set off the shrinking.
        const int designedHeight = qCeil(scroll->property("contentHeight").toDouble());
        // Shows that the designed column is taller than the short window, so the test of the short
        // window really depends on shrinking.
        QVERIFY(designedHeight > shortestWindow);
        rig.window().resize(rig.window().width(), designedHeight);
        rig.settle();
        QCOMPARE(rowsShown(), designed);
    }

    // While disconnected the screen shows where the user is, by the lookup of the direct address,
    // so that the change is seen on connecting; "Недоступно" and the role alone when the lookup
    // failed.
    void theUsersOwnAddressWhileDisconnected_data() {
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("strip");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("flag");
        QTest::newRow("looked up") << true << "198.51.100.23"
                                   << "Novosibirsk, Russia • Текущее местоположение"
                                   << "Novosibirsk, Russia"
                                   << "qrc:/Quorvel/App/flags/ru.png";
        QTest::newRow("lookup failed") << false << "Недоступно"
                                       << "Текущее местоположение"
                                       << ""
                                       << "";
    }
    void theUsersOwnAddressWhileDisconnected() {
        QFETCH(bool, found);
        QFETCH(QString, ip);
        QFETCH(QString, strip);
        QFETCH(QString, title);
        QFETCH(QString, flag);
        AppRig rig;
        // The start-up's lookup, with the fake's failure.
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 1);
        // Set after the start-up's lookup has been made, so the answer goes to the second request.
        // In the other row the fake keeps failing and the placeholder stays.
        if (found) {
            rig.backend->directAddressReply = userAddress();
        }
        // Lookups are kept apart by a minimum interval. Without setting it to zero, the request
        // right after the start-up's one could be held off and the count would not reach 2.
        rig.controller()._setDirectAddressSpacing(0ms);
        rig.controller()._requestDirectAddress();
        QTRY_COMPARE(rig.backend->directAddressCalls.size(), 2);
        rig.settle();

        QCOMPARE(rig.text("stripIp"), ip);
        QCOMPARE(rig.text("actionIp"), ip);
        QCOMPARE(rig.text("stripLocation"), strip);
        QCOMPARE(rig.text("actionLocation"), title);
        QCOMPARE(rig.item("actionLocation")->isVisible(), !title.isEmpty());
        QCOMPARE(rig.text("actionCaption"), QStringLiteral("Текущее местоположение"));
        QCOMPARE(rig.item("actionFlag")->property("source").toUrl(), QUrl(flag));
        QCOMPARE(rig.item("actionFlag")->isVisible(), !flag.isEmpty());
        // A failed lookup shows in the address alone and must not raise the error card.
        QCOMPARE(rig.item("errorCard")->isVisible(), false);

        // The second half connects with another place, to show that the tunnel's address, location
        // and flag replace the user's own.
        BackendStatus tunnel = readyStatus(true);
        tunnel.ip = QStringLiteral("203.0.113.40");
        tunnel.country = QStringLiteral("Germany");
        tunnel.city = QStringLiteral("Frankfurt am Main");
        tunnel.countryCode = QStringLiteral("DE");
        rig.backend->steadyStatus = tunnel;
        runTask(rig.controller().connect());
        rig.settle();
        QCOMPARE(rig.text("stripIp"), QStringLiteral("203.0.113.40"));
        QCOMPARE(rig.text("stripLocation"), QStringLiteral("Frankfurt am Main, Germany • VPN-сервер"));
        QCOMPARE(rig.item("actionFlag")->property("source").toUrl(), QUrl("qrc:/Quorvel/App/flags/de.png"));
    }

    // Dragging the bar at the right edge to the bottom scrolls the page to its end.
    void scrollBarDragsThePage() {
        // Below the height at which all rows still fit, so the page overflows and the bar appears.
        constexpr int shortWindow = 400;
        AppRig rig;
        rig.window().resize(rig.window().width(), shortWindow);
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        rig.settle();
        QQuickItem* scroll = rig.item("contentScroll");
        QQuickItem* handle = rig.item("scrollHandle");
        QVERIFY(handle->parentItem()->isVisible());
        const QPoint grab = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
        // The last pixel row inside the window, 399. The handle is held by its middle and cannot
        // follow that far down, so the drag has to stop at the end of its range.
        const QPoint bottom(grab.x(), shortWindow - 1);
        QTest::mousePress(&rig.window(), Qt::LeftButton, Qt::NoModifier, grab);
        QTest::mouseMove(&rig.window(), bottom);
        QTest::mouseRelease(&rig.window(), Qt::LeftButton, Qt::NoModifier, bottom);
        // The largest scroll offset: a content of 640 in a view of 400 would end at 240. Equality
        // also shows that the drag did not run past the end.
        const double end = scroll->property("contentHeight").toDouble() - scroll->height();
        QTRY_COMPARE(scroll->property("contentY").toDouble(), end);
    }

    // Resting the pointer on the menu button shows its name over the card under it.
    void menuButtonNamesItselfOnHover() {
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        QQuickItem* button = rig.item("menuButton");
        QQuickItem* tip = rig.item("menuTip");
        QVERIFY(!tip->isVisible());
        QTest::mouseMove(&rig.window(),
                         button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        // Waits for the tip, since it does not have to appear in the same moment as the pointer
        // arrives.
        QTRY_VERIFY(tip->isVisible());
        QCOMPARE(tip->property("text").toString(), QStringLiteral("Меню"));
        // The header is drawn over the card that follows it in the column.
        const QList<QQuickItem*> rows = rig.item("contentColumn")->childItems();
        QCOMPARE(rows.at(0), button->parentItem());
        // Siblings with equal z are painted in order, the later one on top. The header is the
        // first row, so without a higher z its tip would be hidden by the card below.
        QVERIFY(rows.at(0)->z() > rows.at(1)->z());
    }

    // The disc is painted: beside the power icon it shows its blue, not the window's near black.
    void discIsPainted() {
        // Distance to the left of the disc's centre, enough to miss the icon and still land on the
        // disc.
        constexpr qreal besideTheIcon = 30;
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        QQuickItem* disc = rig.item("heroDisc");
        const QColor colour =
            colourAt(rig, *disc, QPointF(disc->width() / 2 - besideTheIcon, disc->height() / 2));
        // Two conditions, so that a dark background cannot pass: with red 10 and blue 18 both
        // fail, with red 20 and blue 90 both hold.
        QVERIFY2(colour.blue() > colour.red() + 40 && colour.blue() > 60, qPrintable(colour.name()));
    }

    // The disc's picture is painted again when its state changes, and only then: the connected
    // disc is lighter at the same spot, and going back gives the first picture again.
    void discIsRepaintedForItsState() {
        constexpr qreal besideTheIcon = 30;
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        QQuickItem* disc = rig.item("heroDisc");
        const QPointF spot(disc->width() / 2 - besideTheIcon, disc->height() / 2);
        const auto colourAtSpot = [&] { return colourAt(rig, *disc, spot); };
        const QColor disconnected = colourAtSpot();
        // Set on the disc itself while the controller stays disconnected, so the painting is
        // tested apart from the connection logic.
        disc->setProperty("connected", true);
        const QColor connected = colourAtSpot();
        // Lightness runs from 0 to 255. The margin of 10 keeps a rounding difference from passing
        // as a repaint.
        QVERIFY2(connected.lightness() > disconnected.lightness() + 10,
                 qPrintable(connected.name() + u' ' + disconnected.name()));
        disc->setProperty("connected", false);
        // Exact equality: nothing of the connected picture may remain.
        QCOMPARE(colourAtSpot(), disconnected);
    }

    // The disc's glow is painted around it, behind it: just outside the disc's edge the glow
    // brightens the window, and more so when connected. (The halos are hidden: one could pass
    // through the spot.)
    void discGlowsAroundItsEdge() {
        constexpr qreal outsideTheEdge = 6;
        constexpr int clearlyBrighter = 20;
        AppRig rig;
        QVERIFY(QTest::qWaitForWindowExposed(&rig.window()));
        for (const char* halo : {"pulseWave0", "pulseWave1", "pulseWave2"}) {
            rig.item(halo)->setVisible(false);
        }
        QQuickItem* disc = rig.item("heroDisc");
        auto* glow = disc->findChild<QQuickItem*>(QStringLiteral("discGlow"));
        QVERIFY(glow != nullptr);
        // A negative y lies above the item: the spot is 6 units over the top edge, at the middle
        // of the width.
        const QPointF spot(disc->width() / 2, -outsideTheEdge);
        const auto blueAtSpot = [&] { return colourAt(rig, *disc, spot).blue(); };
        const int glowing = blueAtSpot();
        // With the glow hidden the same spot gives the bare window, the baseline against which the
        // glow is measured.
        glow->setVisible(false);
        const int bare = blueAtSpot();
        QVERIFY2(glowing > bare + clearlyBrighter,
                 qPrintable(QStringLiteral("%1 %2").arg(glowing).arg(bare)));
        // The glow has to be back before the connected state is measured, otherwise the bare
        // window would be read a second time.
        glow->setVisible(true);
        disc->setProperty("connected", true);
        const int connected = blueAtSpot();
        // Half the margin is enough here because the spot is already lit: with a bare value of 20
        // and a glow of 50, the connected one must exceed 60.
        QVERIFY2(connected > glowing + clearlyBrighter / 2,
                 qPrintable(QStringLiteral("%1 %2").arg(connected).arg(glowing)));
    }
};

// The tests open windows and grab their contents, so they need a GUI application, unlike tests of
// plain logic.
QTEST_MAIN(HomeScreenTest)
#include "home_screen_test.moc"
