// Decoding of the "connections" reply: every member taken over, defaults for missing ones, an
// empty list with the backend's note, members of the wrong JSON type as internal errors, ports
// out of range, routes this client does not know, and the cut at the most entries shown.

#include "json_object.h"
#include "models/connection_list.h"

#include <QJsonArray>
#include <QtTest>

using namespace quorvel;
using quorvel::testing::parseObject;

// Makes the enum a metatype, so that the table of routeWords can hold it in a column and QFETCH
// can read it back. The macro belongs at global scope, outside the namespace, and before the first
// use of the type as a metatype.
Q_DECLARE_METATYPE(quorvel::ConnectionRoute)

// Raw strings below never hold "//": moc would take it for a comment and lose the class.
class ConnectionListTest : public QObject {
    Q_OBJECT

private slots:
    void fullReplyIsTakenOver() {
        const auto list = ConnectionList::fromReply(
            parseObject(R"({"ok":true,"download_total":5242880,"upload_total":1536.9,"note":"",)"
                        R"("connections":[)"
                        R"({"host":"telegram.org","port":443,"program":"Telegram.exe","route":"proxy",)"
                        R"("upload":1200,"download":35000,"started_ms":1741183392000,"network":"tcp"},)"
                        R"({"host":" 2001:db8::1 ","port":53,"program":"","route":"direct",)"
                        R"("upload":0,"download":0,"started_ms":1741183300000,"network":"udp"}]})"));
        QVERIFY(list.has_value());
        QCOMPARE(list->downloadTotal, qint64{5242880});
        // The reply says 1536.9: the fraction is cut off, not rounded, since rounding would give
        // 1537.
        QCOMPARE(list->uploadTotal, qint64{1536});
        QCOMPARE(list->note, QString());
        QCOMPARE(list->connections.size(), 2);
        const ConnectionEntry expected{.host = QStringLiteral("telegram.org"),
                                       .port = 443,
                                       .program = QStringLiteral("Telegram.exe"),
                                       .route = ConnectionRoute::proxy,
                                       .upload = 1200,
                                       .download = 35000,
                                       .startedMs = 1741183392000,
                                       .network = QStringLiteral("tcp")};
        // Comparing the whole entry covers all eight members at once. The second entry is then
        // checked only for what it adds.
        QCOMPARE(list->connections.at(0), expected);
        // The reply has a blank on either side of this address, so the host is trimmed while
        // decoding. The colons inside it stay, as the port is a member of its own.
        QCOMPARE(list->connections.at(1).host, QStringLiteral("2001:db8::1"));
        QCOMPARE(list->connections.at(1).route, ConnectionRoute::direct);
        QCOMPARE(list->connections.at(1).network, QStringLiteral("udp"));
    }

    void emptyListCarriesTheBackendsNote() {
        const auto list = ConnectionList::fromReply(
            parseObject(R"({"ok":true,"connections":[],"download_total":0,"upload_total":0,)"
                        R"("note":" VPN не подключён "})"));
        QVERIFY(list.has_value());
        QVERIFY(list->connections.isEmpty());
        QCOMPARE(list->note, QStringLiteral("VPN не подключён"));
    }

    void missingMembersTakeTheirDefaults() {
        const auto list = ConnectionList::fromReply(parseObject(R"({"ok":true,"connections":[{}]})"));
        QVERIFY(list.has_value());
        // An empty object is a valid entry, equal to a default-constructed one. The comparison
        // alone would pass with whatever default the struct had, so the next line pins the route
        // to "other".
        QCOMPARE(list->connections, QList<ConnectionEntry>{ConnectionEntry{}});
        QCOMPARE(list->connections.at(0).route, ConnectionRoute::other);
        QCOMPARE(list->downloadTotal, qint64{0});
        QCOMPARE(list->note, QString());
        QVERIFY(ConnectionList::fromReply(parseObject(R"({"ok":true})"))->connections.isEmpty());
        // A null list counts as a missing one and gives an empty list, while an object in its
        // place is an error (first row of wrongShapesAreInternalErrors). This reply also lacks
        // "ok", so decoding does not depend on it.
        QVERIFY(ConnectionList::fromReply(parseObject(R"({"connections":null})"))->connections.isEmpty());
    }

    void routeWords_data() {
        QTest::addColumn<QString>("word");
        QTest::addColumn<ConnectionRoute>("route");
        QTest::newRow("through the tunnel") << "proxy" << ConnectionRoute::proxy;
        QTest::newRow("around it") << "direct" << ConnectionRoute::direct;
        QTest::newRow("refused") << "block" << ConnectionRoute::block;
        // A string that is not a known word still decodes, as "other". Only a route that is not a
        // string at all fails the reply.
        QTest::newRow("unknown word") << "reject" << ConnectionRoute::other;
        QTest::newRow("letter case counts") << "Proxy" << ConnectionRoute::other;
    }

    void routeWords() {
        QFETCH(QString, word);
        QFETCH(ConnectionRoute, route);
        // An entry with nothing but a route is enough here, because its other members take their
        // defaults.
        const QJsonObject reply{{"connections", QJsonArray{QJsonObject{{"route", word}}}}};
        QCOMPARE(ConnectionList::fromReply(reply)->connections.at(0).route, route);
    }

    void wrongShapesAreInternalErrors_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("list not an array") << QByteArray(R"({"connections":{}})");
        QTest::newRow("entry not an object") << QByteArray(R"({"connections":["telegram.org"]})");
        QTest::newRow("host a number") << QByteArray(R"({"connections":[{"host":1}]})");
        QTest::newRow("port a string") << QByteArray(R"({"connections":[{"port":"443"}]})");
        // 65536 and -1 lie just outside 0 to 65535, the range of a port number. Both are integers,
        // so it is the range check and not the type check that has to reject them.
        QTest::newRow("port above the range") << QByteArray(R"({"connections":[{"port":65536}]})");
        QTest::newRow("port below it") << QByteArray(R"({"connections":[{"port":-1}]})");
        QTest::newRow("program a boolean") << QByteArray(R"({"connections":[{"program":true}]})");
        QTest::newRow("route a number") << QByteArray(R"({"connections":[{"route":1}]})");
        QTest::newRow("upload a string") << QByteArray(R"({"connections":[{"upload":"5"}]})");
        QTest::newRow("download an array") << QByteArray(R"({"connections":[{"download":[]}]})");
        QTest::newRow("start a string") << QByteArray(R"({"connections":[{"started_ms":"1"}]})");
        QTest::newRow("network a number") << QByteArray(R"({"connections":[{"network":6}]})");
        QTest::newRow("download total a string") << QByteArray(R"({"download_total":"1"})");
        QTest::newRow("upload total a boolean") << QByteArray(R"({"upload_total":false})");
        QTest::newRow("note a number") << QByteArray(R"({"note":7})");
        // One bad entry fails the whole reply: the two good ones before it are not handed over as
        // a shorter list.
        QTest::newRow("a bad entry after good ones")
            << QByteArray(R"({"connections":[{"host":"a"},{"host":"b"},{"upload":"x"}]})");
    }

    void wrongShapesAreInternalErrors() {
        QFETCH(QByteArray, json);
        const auto list = ConnectionList::fromReply(parseObject(json));
        // This check comes first because error() may only be read when there is no value; QVERIFY
        // leaves the test if it fails.
        QVERIFY(!list.has_value());
        QVERIFY(list.error().isInternal());
    }

    void noMoreThanTheMostEntriesAreKept() {
        QJsonArray connections;
        for (qsizetype i = 0; i < ConnectionList::maxEntries + 5; ++i) {
            connections.append(QJsonObject{{"host", QStringLiteral("h%1.example").arg(i)}});
        }
        const auto list = ConnectionList::fromReply({{"connections", connections}});
        QCOMPARE(list->connections.size(), ConnectionList::maxEntries);
        // The hosts are numbered from 0, so the last one kept is maxEntries - 1. This shows that
        // the cut drops the tail: dropping the first five instead would keep the same number of
        // entries but end at maxEntries + 4.
        QCOMPARE(list->connections.last().host,
                 QStringLiteral("h%1.example").arg(ConnectionList::maxEntries - 1));
    }
};

// The guiless main creates a QCoreApplication, so the test needs no display. The .moc include
// after it is required because a class with Q_OBJECT is defined in a .cpp.
QTEST_GUILESS_MAIN(ConnectionListTest)
#include "connection_list_test.moc"
