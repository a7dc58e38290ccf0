// The place beside the address: the looked-up country, city and flag of the last status report,
// the role alone while nothing is known, the flag picture embedded for a code that has one and
// the emoji for a code that has none, and country codes from outside never forming a resource
// path.

#include "models/backend_models.h"
#include "models/server_location.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

Q_DECLARE_METATYPE(quorvel::BackendStatus)

using namespace quorvel;

namespace {

const QString flagFolder = QStringLiteral(":/Quorvel/App/flags");

BackendStatus report(bool connected, const QString& country, const QString& city, const QString& code) {
    BackendStatus status;
    status.connected = connected;
    status.country = country;
    status.city = city;
    status.countryCode = code;
    return status;
}

QJsonObject parseObject(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class ServerLocationTest : public QObject {
    Q_OBJECT

private slots:
    void aLookedUpPlaceShowsItsCountryCityAndFlag_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("caption");
        QTest::newRow("connected") << true << "VPN-сервер";
        QTest::newRow("not connected") << false << "Текущее местоположение";
    }
    void aLookedUpPlaceShowsItsCountryCityAndFlag() {
        QFETCH(bool, connected);
        QFETCH(QString, caption);
        const ServerLocation location =
            ServerLocation::fromStatus(connected, report(connected, QStringLiteral("Germany"),
                                                         QStringLiteral("Frankfurt am Main"), "DE"));
        QCOMPARE(location.name, QStringLiteral("Frankfurt am Main, Germany"));
        QCOMPARE(location.caption, caption);
        QCOMPARE(location.flag, QStringLiteral("🇩🇪"));
        QCOMPARE(location.flagImage, QStringLiteral("qrc:/Quorvel/App/flags/de.png"));
        const QImage picture(location.flagImage.mid(QStringLiteral("qrc").size()));
        QVERIFY(!picture.isNull());
    }

    void aCountryWithoutACityShowsTheCountryAlone() {
        const ServerLocation location = ServerLocation::fromStatus(
            true, report(true, QStringLiteral("Нидерланды"), unknownCity, QStringLiteral("NL")));
        QCOMPARE(location.name, QStringLiteral("Нидерланды"));
        QCOMPARE(location.flagImage, QStringLiteral("qrc:/Quorvel/App/flags/nl.png"));
    }

    void nothingKnownShowsTheRoleAlone_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<BackendStatus>("status");
        QTest::addColumn<ServerLocation>("expected");
        const ServerLocation current = ServerLocation::currentLocation();
        const ServerLocation server = ServerLocation::vpnServer();
        QTest::newRow("before any report") << false << BackendStatus{} << current;
        // The backend's placeholders while disconnected and after a failed lookup name no place.
        QTest::newRow("disconnected report")
            << false << report(false, unknownCountry, QStringLiteral("Novosibirsk"), {}) << current;
        QTest::newRow("failed lookup")
            << true << report(true, unknownCountry, QStringLiteral("Amsterdam"), {}) << server;
        QTest::newRow("a code and a city but no country")
            << true << report(true, unknownCountry, QStringLiteral("Berlin"), QStringLiteral("DE")) << server;
        QTest::newRow("a blank country") << true << report(true, QStringLiteral("  "), {}, {}) << server;
        // While a disconnect runs, the last report still names the VPN server: that is not where
        // the user is.
        QTest::newRow("disconnecting")
            << false
            << report(true, QStringLiteral("Germany"), QStringLiteral("Berlin"), QStringLiteral("DE"))
            << current;
        QTest::newRow("connected before the first connected report")
            << true
            << report(false, QStringLiteral("Germany"), QStringLiteral("Berlin"), QStringLiteral("DE"))
            << server;
    }
    void nothingKnownShowsTheRoleAlone() {
        QFETCH(bool, connected);
        QFETCH(BackendStatus, status);
        QFETCH(ServerLocation, expected);
        QCOMPARE(ServerLocation::fromStatus(connected, status), expected);
        QVERIFY(expected.name.isEmpty());
        QVERIFY(expected.flag.isEmpty());
        QVERIFY(expected.flagImage.isEmpty());
    }

    void theFallbackTexts() {
        QCOMPARE(ServerLocation::currentLocation().caption, QStringLiteral("Текущее местоположение"));
        QCOMPARE(ServerLocation::vpnServer().caption, QStringLiteral("VPN-сервер"));
    }

    void aCodeWithoutAPictureFallsBackToTheEmoji() {
        // Kosovo's code is in use but has no picture in the set.
        QVERIFY(!QFile::exists(flagFolder + QStringLiteral("/xk.png")));
        const ServerLocation location = ServerLocation::fromStatus(
            true, report(true, QStringLiteral("Kosovo"), QStringLiteral("Pristina"), QStringLiteral("XK")));
        QCOMPARE(location.flag, QStringLiteral("🇽🇰"));
        QCOMPARE(location.flagImage, QString());
        QCOMPARE(location.name, QStringLiteral("Pristina, Kosovo"));
    }

    void aLowerCaseCodeIsTheSameCode() {
        QCOMPARE(validCountryCode(QStringLiteral("de")), QStringLiteral("DE"));
        QCOMPARE(flagEmoji(QStringLiteral("dE")), QStringLiteral("🇩🇪"));
        QCOMPARE(flagImageUrl(QStringLiteral("De")), QStringLiteral("qrc:/Quorvel/App/flags/de.png"));
    }

    void aCodeFromOutsideNeverFormsAResourcePath_data() {
        QTest::addColumn<QString>("code");
        QTest::newRow("path climb") << "../x";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("line feed after") << "nl\n";
        QTest::newRow("letter and line feed") << "n\n";
        QTest::newRow("space before") << " nl";
        QTest::newRow("slash") << "n/";
        QTest::newRow("colon") << "n:";
        QTest::newRow("three letters") << "NLD";
        QTest::newRow("one letter") << "N";
        QTest::newRow("empty") << "";
        QTest::newRow("digits") << "49";
        QTest::newRow("nul") << QString(QStringLiteral("n") + QChar(u'\0'));
        QTest::newRow("letter outside ASCII") << "NÜ";
        QTest::newRow("full-width letters") << "ＤＥ";
        QTest::newRow("the licence file's name") << "COPYRIGHT.txt";
    }
    void aCodeFromOutsideNeverFormsAResourcePath() {
        QFETCH(QString, code);
        QCOMPARE(validCountryCode(code), QString());
        QCOMPARE(flagEmoji(code), QString());
        QCOMPARE(flagImageUrl(code), QString());
        const ServerLocation location = ServerLocation::fromStatus(
            true, report(true, QStringLiteral("Germany"), QStringLiteral("Berlin"), code));
        QCOMPARE(location.name, QStringLiteral("Berlin, Germany"));
        QCOMPARE(location.flag, QString());
        QCOMPARE(location.flagImage, QString());

        // The decoder drops it before it gets that far.
        QJsonObject status;
        status.insert(QStringLiteral("country_code"), code);
        const auto decoded = BackendStatus::fromJson(status);
        QVERIFY(decoded.has_value());
        QCOMPARE(decoded->countryCode, QString());
    }

    void theDecoderReadsTheCode() {
        const auto status = BackendStatus::fromJson(
            parseObject(R"({"connected":true,"country":"Germany","country_code":"de","city":"Berlin"})"));
        QVERIFY(status.has_value());
        QCOMPARE(status->countryCode, QStringLiteral("DE"));
        // An older backend sends none.
        QCOMPARE(BackendStatus::fromJson({})->countryCode, QString());
        QCOMPARE(BackendStatus::fromJson(parseObject(R"({"country_code":null})"))->countryCode, QString());
        // A member of another type is an internal error, as for every other member.
        QVERIFY(!BackendStatus::fromJson(parseObject(R"({"country_code":49})")).has_value());
    }

    // The direct address's reply places the user: country, city and flag in the role of the
    // current location; the role alone when the service named no country.
    void theDirectAddressPlacesTheUser_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("flagImage");
        QTest::newRow("found") << QByteArray(R"({"ok":true,"ip":"198.51.100.23","country":"Russia",)"
                                             R"("city":"Novosibirsk","country_code":"ru"})")
                               << "198.51.100.23"
                               << "Novosibirsk, Russia"
                               << "qrc:/Quorvel/App/flags/ru.png";
        QTest::newRow("no country") << QByteArray(R"({"ok":true,"ip":"198.51.100.23","country_code":""})")
                                    << "198.51.100.23"
                                    << ""
                                    << "";
        QTest::newRow("nothing") << QByteArray(R"({"ok":true})") << unavailableIp << ""
                                 << "";
    }
    void theDirectAddressPlacesTheUser() {
        QFETCH(QByteArray, reply);
        QFETCH(QString, ip);
        QFETCH(QString, name);
        QFETCH(QString, flagImage);
        const auto address = DirectAddress::fromJson(QJsonDocument::fromJson(reply).object());
        QVERIFY(address.has_value());
        QCOMPARE(address->ip, ip);
        const ServerLocation location = ServerLocation::fromDirectAddress(*address);
        QCOMPARE(location.name, name);
        QCOMPARE(location.caption, ServerLocation::currentLocation().caption);
        QCOMPARE(location.flagImage, flagImage);
        // A member of another type is an internal error, as in every reply.
        QVERIFY(!DirectAddress::fromJson(parseObject(R"({"ok":true,"ip":7})")).has_value());
    }

    // Every picture is small, named by a two-letter code, and the licence travels with them.
    void theEmbeddedPictures() {
        const QDir folder(flagFolder);
        const QStringList pictures = folder.entryList({QStringLiteral("*.png")}, QDir::Files);
        QVERIFY2(pictures.size() > 200, qPrintable(QString::number(pictures.size())));
        static const QRegularExpression name(QStringLiteral("^[a-z]{2}\\.png$"));
        for (const QString& picture : pictures) {
            QVERIFY2(name.match(picture).hasMatch(), qPrintable(picture));
            const QImage image(folder.filePath(picture));
            QCOMPARE(image.size(), QSize(46, 32));
        }
        QFile copyright(folder.filePath(QStringLiteral("COPYRIGHT.txt")));
        QVERIFY(copyright.open(QIODevice::ReadOnly));
        QVERIFY(copyright.readAll().contains("public-domain"));
    }
};

QTEST_GUILESS_MAIN(ServerLocationTest)
#include "server_location_test.moc"
