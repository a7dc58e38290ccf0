// The connections view's model over a scripted backend: the mark and texts of a row, the route
// filter and the search, reports followed in place (rows kept, only changed figures announced),
// the poll that runs only while the view is shown and never twice at once, the backend's note
// for an empty list, and a failed poll that keeps the rows without touching the controller.

#include "controllers/connections_view_model.h"
#include "fake_backend.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTimeZone>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;
using namespace std::chrono_literals;

namespace {

// The test's "now": 5 March 2025, 14:00 UTC.
const QDateTime testNow(QDate(2025, 3, 5), QTime(14, 0), QTimeZone::utc());
constexpr qint64 minuteMs = 60 * 1000;
// Short enough for a test to see several polls, long enough for a loaded machine to keep up.
constexpr auto testPollInterval = 20ms;
// Upper limit for the QTRY checks. They return as soon as their condition holds, so a large value
// costs time only in a run that fails.
constexpr int waitMs = 20000;

// Port, traffic and network are the same for each entry, so entries differ only by what the caller
// passes. A test that needs other figures changes them on the returned entry.
ConnectionEntry entry(const QString& host, const QString& program, ConnectionRoute route, qint64 startedMs) {
    return ConnectionEntry{.host = host,
                           .port = 443,
                           .program = program,
                           .route = route,
                           .upload = 100,
                           .download = 1000,
                           .startedMs = startedMs,
                           .network = QStringLiteral("tcp")};
}

// Four connections, newest first.
QList<ConnectionEntry> sampleConnections() {
    // The starts are 14:00, 13:59, 13:58 and 13:57. The mix is what filterAndSearch counts on: two
    // proxied, one direct and one blocked connection, chrome.exe twice, and one entry with no
    // program name. Changing an entry here changes the expected lists and count lines there.
    const qint64 now = testNow.toMSecsSinceEpoch();
    return {
        entry(QStringLiteral("telegram.org"), QStringLiteral("Telegram.exe"), ConnectionRoute::proxy, now),
        entry(QStringLiteral("www.youtube.com"), QStringLiteral("chrome.exe"), ConnectionRoute::direct,
              now - minuteMs),
        entry(QStringLiteral("ads.example.com"), QStringLiteral("chrome.exe"), ConnectionRoute::block,
              now - 2 * minuteMs),
        entry(QStringLiteral("192.0.2.10"), QString(), ConnectionRoute::proxy, now - 3 * minuteMs),
    };
}

ConnectionList report(const QList<ConnectionEntry>& connections, const QString& note = {}) {
    return ConnectionList{.connections = connections, .downloadTotal = 0, .uploadTotal = 0, .note = note};
}

// Reads through the abstract model interface, so it serves both the full rows and the filtered
// ones. The texts come in row order, which lets a test check order and content in one comparison.
QStringList column(const QAbstractItemModel& model, int role) {
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row) {
        texts.append(model.data(model.index(row, 0), role).toString());
    }
    return texts;
}

QStringList hosts(const QAbstractItemModel& model) {
    return column(model, ConnectionRowsModel::HostRole);
}

// Counts the entries named "connections" in the backend's call log. The log keeps growing, so
// tests that go through several steps compare with an earlier count.
int connectionCalls(const FakeBackend& backend) {
    return static_cast<int>(backend.calls.count(QStringLiteral("connections")));
}

// A controller over a fake backend, and the view's model over it with a fixed clock.
struct Rig {
    // The order of the members matters: they are destroyed in reverse, so the view goes before the
    // controller, to which it was given only a raw pointer.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<VpnController> controller;
    std::unique_ptr<ConnectionsViewModel> view;

    explicit Rig(const QList<ConnectionEntry>& connections = sampleConnections()) {
        // Both answers are in place before the controller exists, so whatever it asks for while
        // initialising already finds them.
        backend->steadyStatus = readyStatus(true);
        backend->connectionsReply = report(connections);
        controller = std::make_unique<VpnController>(backend, VpnController::Tickers::stopped);
        QTRY_VERIFY(!controller->initializing());
        view = std::make_unique<ConnectionsViewModel>(controller.get());
        // The interval and the clock are replaced before the view is first shown, so the first
        // poll already runs with the test's values.
        view->_setPollInterval(testPollInterval);
        view->_setClock([] { return testNow; });
    }

    // Shows the view and waits for its first report.
    void show() {
        view->setShown(true);
        // Loading ends with the first answer, whether it is a report or a failure. That is why
        // failedPollKeepsTheRowsAndShowsItsFailure can use this helper with a failing backend.
        QTRY_VERIFY_WITH_TIMEOUT(!view->loading(), waitMs);
    }

    // Lets the next report in and waits until it has been applied.
    void nextReport(const ConnectionList& next) {
        backend->connectionsReply = next;
        // Taken right before the tick, because the view's own timer may have polled since the last
        // step. The count going up by exactly one shows that this tick really asked: a tick
        // skipped because another poll was out would leave it unchanged.
        const int before = connectionCalls(*backend);
        QCoro::waitFor(view->_pollTick());
        QCOMPARE(connectionCalls(*backend), before + 1);
    }
};

} // namespace

Q_DECLARE_METATYPE(quorvel::ConnectionRoute)

class ConnectionsViewModelTest : public QObject {
    Q_OBJECT

private slots:
    void markOfEachRoute_data() {
        QTest::addColumn<ConnectionRoute>("route");
        QTest::addColumn<QString>("mark");
        QTest::addColumn<bool>("viaVpn");
        QTest::newRow("through the tunnel") << ConnectionRoute::proxy << "VPN" << true;
        QTest::newRow("around it") << ConnectionRoute::direct << "Напрямую" << false;
        QTest::newRow("refused") << ConnectionRoute::block << "Заблокировано" << false;
        QTest::newRow("unknown") << ConnectionRoute::other << "Неизвестно" << false;
    }

    void markOfEachRoute() {
        QFETCH(ConnectionRoute, route);
        QFETCH(QString, mark);
        QFETCH(bool, viaVpn);
        ConnectionRowsModel rows;
        // The rows model is filled directly, without a view model or a controller, since a row's
        // texts depend only on the entry and the given time.
        rows.setConnections({entry(QStringLiteral("a.example"), {}, route, 1)}, testNow);
        const QModelIndex row = rows.index(0);
        QCOMPARE(rows.data(row, ConnectionRowsModel::MarkRole).toString(), mark);
        QCOMPARE(rows.data(row, ConnectionRowsModel::ViaVpnRole).toBool(), viaVpn);
        // Each route has a colour of its own.
        QSet<QString> colours;
        // A set drops duplicates, so its size is 4 only if no two routes share a colour.
        for (ConnectionRoute each : {ConnectionRoute::proxy, ConnectionRoute::direct, ConnectionRoute::block,
                                     ConnectionRoute::other}) {
            colours.insert(ConnectionRowsModel::markColour(each));
        }
        QCOMPARE(colours.size(), 4);
    }

    void rowTexts_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("program");
        QTest::addColumn<qint64>("startedMs");
        QTest::addColumn<QString>("hostText");
        QTest::addColumn<QString>("programText");
        QTest::addColumn<QString>("timeText");
        const qint64 now = testNow.toMSecsSinceEpoch();
        // 3 minutes and 12 seconds before 14:00:00 is 13:56:48. A start on the same day as "now"
        // is shown with seconds and without a date. The expected times are in UTC, the zone of
        // testNow.
        QTest::newRow("a name and a port, today")
            << "telegram.org" << 443 << "Telegram.exe" << now - 3 * minuteMs - 12000 << "telegram.org:443"
            << "Telegram.exe"
            << "13:56:48";
        // 14 hours and 1 minute before 14:00 on 5 March is 23:59 on 4 March, so the date appears
        // and the seconds go. The brackets keep the port apart from the address's own colons, and
        // an empty program name gets a placeholder text.
        QTest::newRow("an IPv6 address, the day before")
            << "2001:db8::1" << 53 << "" << now - 14 * 60 * minuteMs - minuteMs << "[2001:db8::1]:53"
            << "Неизвестная программа"
            << "04.03 23:59";
        // Zero stands for "not known" in both fields: the host is shown without ":0", and the
        // start is a dash and not a time in 1970.
        QTest::newRow("no port, no start") << "192.0.2.1" << 0 << "svc.exe" << qint64{0} << "192.0.2.1"
                                           << "svc.exe"
                                           << "—";
    }

    void rowTexts() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, program);
        QFETCH(qint64, startedMs);
        QFETCH(QString, hostText);
        QFETCH(QString, programText);
        QFETCH(QString, timeText);
        ConnectionEntry connection = entry(host, program, ConnectionRoute::proxy, startedMs);
        connection.port = port;
        // Units are steps of 1024: 1536 / 1024 = 1.50, and 10 * 1024 * 1024 bytes are 10.0 of the
        // next unit but one. The number of decimals shrinks as the figure grows. Upload stands
        // first in a row.
        connection.upload = 1536;
        connection.download = 10 * 1024 * 1024;
        ConnectionRowsModel rows;
        rows.setConnections({connection}, testNow);
        const QModelIndex row = rows.index(0);
        QCOMPARE(rows.data(row, ConnectionRowsModel::HostRole).toString(), hostText);
        QCOMPARE(rows.data(row, ConnectionRowsModel::ProgramRole).toString(), programText);
        QCOMPARE(rows.data(row, ConnectionRowsModel::TimeRole).toString(), timeText);
        QCOMPARE(rows.data(row, ConnectionRowsModel::TrafficRole).toString(),
                 QStringLiteral("↑ 1.50 КБ  ↓ 10.0 МБ"));
        QCOMPARE(rows.data(row, ConnectionRowsModel::NetworkRole).toString(), QStringLiteral("TCP"));
    }

    void filterAndSearch_data() {
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("countLine");
        const QString telegram = QStringLiteral("telegram.org:443");
        const QString youtube = QStringLiteral("www.youtube.com:443");
        const QString ads = QStringLiteral("ads.example.com:443");
        const QString address = QStringLiteral("192.0.2.10:443");
        // The count line has two forms: the plain total when all rows are listed, and "shown n of
        // N" once the filter or the search hides some. N stays the full count of 4.
        QTest::newRow("all") << int(ConnectionsViewModel::allSegment) << ""
                             << QStringList{telegram, youtube, ads, address} << "Соединений: 4";
        QTest::newRow("through VPN only") << int(ConnectionsViewModel::vpnSegment) << ""
                                          << QStringList{telegram, address} << "Показано 2 из 4";
        // The blocked connection belongs to neither segment, so the two filters together list 2 +
        // 1 = 3 of the 4 rows.
        QTest::newRow("direct only, a refusal is neither")
            << int(ConnectionsViewModel::directSegment) << "" << QStringList{youtube} << "Показано 1 из 4";
        QTest::newRow("by program") << int(ConnectionsViewModel::allSegment) << "chrome"
                                    << QStringList{youtube, ads} << "Показано 2 из 4";
        QTest::newRow("by host, letter case and blanks aside")
            << int(ConnectionsViewModel::allSegment) << "  TELEGRAM.org " << QStringList{telegram}
            << "Показано 1 из 4";
        QTest::newRow("by address") << int(ConnectionsViewModel::allSegment) << "192.0.2"
                                    << QStringList{address} << "Показано 1 из 4";
        // Both conditions must hold: "chrome" alone finds two rows, and the direct filter leaves
        // one of them.
        QTest::newRow("filter and search together") << int(ConnectionsViewModel::directSegment) << "chrome"
                                                    << QStringList{youtube} << "Показано 1 из 4";
        QTest::newRow("nothing matches")
            << int(ConnectionsViewModel::vpnSegment) << "chrome" << QStringList{} << "Показано 0 из 4";
    }

    void filterAndSearch() {
        QFETCH(int, segment);
        QFETCH(QString, query);
        QFETCH(QStringList, listed);
        QFETCH(QString, countLine);
        Rig rig;
        // Attached before the first report, so the tester checks the filtered model's signals and
        // indexes through the first fill and every change of filter and query below. A broken
        // model contract is reported as a test failure.
        QAbstractItemModelTester tester(rig.view->rows(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        rig.show();
        rig.view->setFilter(segment);
        rig.view->setQuery(query);
        QCOMPARE(hosts(*rig.view->rows()), listed);
        QCOMPARE(rig.view->countLine(), countLine);
        QCOMPARE(rig.view->listEmpty(), listed.isEmpty());
        // Rows exist here and are only hidden, so the text speaks of a search without result, not
        // of having no connections.
        if (listed.isEmpty()) {
            QCOMPARE(rig.view->emptyText(), QStringLiteral("Ничего не найдено"));
        }
        // Back to everything.
        rig.view->setFilter(ConnectionsViewModel::allSegment);
        rig.view->setQuery(QString());
        // The filter and the query only hide rows: all four are back without waiting for another
        // report.
        QCOMPARE(rig.view->rows()->rowCount(), 4);
    }

    void reportsChangeRowsInPlace() {
        Rig rig;
        // The spies watch the full rows beneath the filter, where reports are applied. A reset
        // there would pass for correct content, but would make an attached view drop its
        // selection, hence the separate spy for it.
        ConnectionRowsModel& rows = rig.view->allRows();
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removals(&rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moves(&rows, &QAbstractItemModel::rowsMoved);
        QSignalSpy changes(&rows, &QAbstractItemModel::dataChanged);
        QSignalSpy announced(rig.view.get(), &ConnectionsViewModel::changed);
        rig.show();
        // One signal covers all four rows: the first report is inserted as a single range, not row
        // by row.
        QCOMPARE(inserts.size(), 1);
        QCOMPARE(rows.rowCount(), 4);

        // The same report again: nothing at all happens.
        inserts.clear();
        announced.clear();
        // The view's own timer may poll in between as well. It brings the same report, which must
        // be just as silent, so extra polls do not disturb the counts.
        rig.nextReport(report(sampleConnections()));
        QCOMPARE(inserts.size() + removals.size() + moves.size() + changes.size() + resets.size(), 0);
        QCOMPARE(announced.size(), 0);

        // One connection moved bytes: its row alone says so, for its figures alone.
        QList<ConnectionEntry> next = sampleConnections();
        next[1].download += 5000;
        rig.nextReport(report(next));
        QCOMPARE(changes.size(), 1);
        // Arguments of dataChanged are the top left index, the bottom right index and the list of
        // roles. Empty roles would mean "anything may have changed", so the exact list is
        // compared.
        QCOMPARE(changes.at(0).at(0).value<QModelIndex>().row(), 1);
        QCOMPARE(changes.at(0).at(2).value<QList<int>>(), QList<int>{ConnectionRowsModel::TrafficRole});
        QCOMPARE(inserts.size() + removals.size() + moves.size() + resets.size(), 0);

        // A new one opened and the oldest closed: one row in at the top, one out at the bottom.
        changes.clear();
        // Starts a minute after testNow, which makes it the newest, in keeping with the order of
        // the sample.
        next.prepend(entry(QStringLiteral("chatgpt.com"), QStringLiteral("ChatGPT.exe"),
                           ConnectionRoute::proxy, testNow.toMSecsSinceEpoch() + minuteMs));
        next.removeLast();
        rig.nextReport(report(next));
        QCOMPARE(inserts.size(), 1);
        QCOMPARE(inserts.at(0).at(1).toInt(), 0);
        QCOMPARE(removals.size(), 1);
        // The closed connection was at row 3 of the old list. Had the new row gone in first, it
        // would have been at row 4, so this also pins the order: removals before insertions. The
        // rows between shift by themselves and need no move signals.
        QCOMPARE(removals.at(0).at(1).toInt(), 3);
        QCOMPARE(resets.size() + moves.size() + changes.size(), 0);
        QCOMPARE(hosts(rows), (QStringList{"chatgpt.com:443", "telegram.org:443", "www.youtube.com:443",
                                           "ads.example.com:443"}));

        // A report in another order moves rows rather than making them again.
        std::reverse(next.begin(), next.end());
        inserts.clear();
        removals.clear();
        rig.nextReport(report(next));
        QCOMPARE(inserts.size() + removals.size() + resets.size(), 0);
        QCOMPARE(hosts(rows), (QStringList{"ads.example.com:443", "www.youtube.com:443", "telegram.org:443",
                                           "chatgpt.com:443"}));
    }

    void twoConnectionsAlikeKeepTwoRows() {
        const ConnectionEntry same =
            entry(QStringLiteral("dns.example"), QStringLiteral("svc.exe"), ConnectionRoute::direct, 1);
        // The two entries are equal in every member, so nothing tells them apart. Matching a
        // report to the rows must pair them one to one: merging equals would show one row at
        // first, and letting one reported entry match both would leave two rows at the end.
        Rig rig({same, same});
        rig.show();
        QCOMPARE(rig.view->allRows().rowCount(), 2);
        rig.nextReport(report({same}));
        QCOMPARE(rig.view->allRows().rowCount(), 1);
    }

    void pollingRunsOnlyWhileShown() {
        Rig rig;
        // Building the view model asks nothing: the first request comes with setShown(true).
        QCOMPARE(connectionCalls(*rig.backend), 0);
        QVERIFY(!rig.view->polling());

        rig.view->setShown(true);
        QCOMPARE(connectionCalls(*rig.backend), 1); // at once, not after the first interval
        QVERIFY(rig.view->polling());
        // At least three, not exactly three, because the timer keeps running between two checks of
        // the condition.
        QTRY_VERIFY_WITH_TIMEOUT(connectionCalls(*rig.backend) >= 3, waitMs);

        rig.view->setShown(false);
        QVERIFY(!rig.view->polling());
        const int whenHidden = connectionCalls(*rig.backend);
        // Ten intervals, 200 ms, with the event loop running: a timer left on would have asked
        // several times by then.
        QTest::qWait(static_cast<int>(10 * testPollInterval.count()));
        QCOMPARE(connectionCalls(*rig.backend), whenHidden);

        // Shown again: asks at once again.
        rig.view->setShown(true);
        // Checked with no turn of the event loop in between, so the request must come from
        // setShown itself and not from the timer.
        QCOMPARE(connectionCalls(*rig.backend), whenHidden + 1);
    }

    void aSlowReplyIsNotAskedAgainWhileOut() {
        Rig rig;
        // The backend holds back its answer to this call until the gate opens, which keeps the
        // first poll out for as long as the test needs.
        rig.backend->held.insert(QStringLiteral("connections"));
        rig.view->setShown(true);
        QTest::qWait(static_cast<int>(10 * testPollInterval.count()));
        // Ten intervals have passed and there is still one call: ticks that find a poll out are
        // skipped.
        QCOMPARE(connectionCalls(*rig.backend), 1);
        QVERIFY(rig.view->pollInFlight());
        // The name is taken off the held set before the gate opens, so the polls that follow the
        // released one are answered at once.
        rig.backend->held.clear();
        rig.backend->gate.open();
        QTRY_VERIFY_WITH_TIMEOUT(!rig.view->loading(), waitMs);
        // A second call shows that the skipped ticks did not stop the timer: polling goes on once
        // the slow answer is in.
        QTRY_VERIFY_WITH_TIMEOUT(connectionCalls(*rig.backend) >= 2, waitMs);
    }

    void emptyListShowsTheBackendsNote() {
        Rig rig(QList<ConnectionEntry>{});
        const QString note = QStringLiteral("VPN не подключён: соединений нет");
        rig.backend->connectionsReply = report({}, note);
        // Before the first answer the loading text wins, as the view cannot yet tell an empty list
        // from an unknown one.
        QCOMPARE(rig.view->emptyText(), QStringLiteral("Загружаем соединения..."));
        rig.show();
        QVERIFY(rig.view->listEmpty());
        QCOMPARE(rig.view->note(), note);
        QCOMPARE(rig.view->emptyText(), note);
        QCOMPARE(rig.view->failure(), QString());
        // A note is not a failure: the home screen's message stays empty.
        QCOMPARE(rig.controller->message(), QString());

        // Without a note an empty list says only that there is nothing.
        rig.nextReport(report({}));
        // The note belongs to its report: the next one, without a note, brings back the general
        // text.
        QCOMPARE(rig.view->emptyText(), QStringLiteral("Соединений пока нет"));
    }

    void failedPollKeepsTheRowsAndShowsItsFailure() {
        Rig rig;
        rig.show();
        // The tick is run directly because nextReport takes only a list, not a failure.
        rig.backend->connectionsReply = failWith(ClientFailure::ordinary(QStringLiteral("Нет связи")));
        QCoro::waitFor(rig.view->_pollTick());
        // The message reaches the view with "Exception: " in front of the backend's own words.
        QCOMPARE(rig.view->failure(), QStringLiteral("Exception: Нет связи"));
        QCOMPARE(rig.view->rows()->rowCount(), 4);
        QCOMPARE(rig.controller->message(), QString());
        rig.nextReport(report(sampleConnections()));
        // The next good report clears the failure, so the view does not go on showing a problem
        // that has passed.
        QCOMPARE(rig.view->failure(), QString());

        // With nothing listed, the empty list does not claim there is nothing open.
        Rig fresh(QList<ConnectionEntry>{});
        // Set after the Rig has started up and before the view is shown, so the very first poll
        // fails and there are no earlier rows to keep.
        fresh.backend->connectionsReply = failWith(ClientFailure::ordinary(QStringLiteral("Нет связи")));
        fresh.show();
        QCOMPARE(fresh.view->emptyText(), QStringLiteral("Список соединений недоступен"));
    }

    void totalsLineUsesTheTrafficFormat() {
        Rig rig;
        ConnectionList withTotals = report(sampleConnections());
        // These totals are the reply's own figures. The four rows add up to 4000 bytes down and
        // 400 up, so summing the rows would give another line. Download stands first here, the
        // other way round from a row's traffic text.
        withTotals.downloadTotal = 10 * 1024 * 1024;
        withTotals.uploadTotal = 1536;
        rig.backend->connectionsReply = withTotals;
        rig.show();
        QCOMPARE(rig.view->totalsLine(), QStringLiteral("Всего: ↓ 10.0 МБ • ↑ 1.50 КБ"));
    }

    void viewGoneWhileAskingIsSafe() {
        Rig rig;
        rig.backend->held.insert(QStringLiteral("connections"));
        rig.view->setShown(true);
        QCOMPARE(connectionCalls(*rig.backend), 1);
        // Destroys the view while its request is still out. The controller and the backend live
        // on, so the held answer is released with no view left to take it.
        rig.view.reset();
        rig.backend->held.clear();
        rig.backend->gate.open();
        // Runs the event loop so that the released answer is delivered before the Rig goes. There
        // is nothing to compare afterwards: the test passes if this runs through without a crash.
        QTest::qWait(20);
    }
};

QTEST_GUILESS_MAIN(ConnectionsViewModelTest)
#include "connections_view_model_test.moc"
