// One client per user: a later start with the same server name hands over to the running client,
// which shows its window, and is told to end; a socket left by a crashed client does not block
// the next start; other names (other users) never meet; only the same account may connect; a
// connection that does not ask properly shows nothing. A later start with a link passes the link
// on, and the running client opens it in its settings sheet without saving it.

#include "app_rig.h"
#include "instance/single_instance.h"
#include "links/link_argument.h"

#include <QLocalSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <future>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Generous for a loaded machine and Wine: the later start's own limits bound each exchange.
constexpr int exchangeLimitMs = 30000;

// A name no other test or user shares: a socket file in the test's own folder where names are
// files, a pipe with a fresh name on Windows.
QString uniqueServerName(const QTemporaryDir& folder) {
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    return QStringLiteral("quorvel-unified-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
#else
    return folder.filePath(QStringLiteral("instance"));
#endif
}

// A later start runs in a process of its own, blocked in `claim`; a thread stands in for it, so
// that the first client's event loop keeps running here.
std::future<SingleInstance::Role> startLater(const QString& name, const QString& link = QString(),
                                             bool* confirmed = nullptr) {
    return std::async(std::launch::async, [name, link, confirmed] {
        SingleInstance later(name);
        const SingleInstance::Role role = later.claim(link);
        if (confirmed != nullptr) {
            *confirmed = later.handOverConfirmed();
        }
        return role;
    });
}

const QString serverLink =
    QStringLiteral("vless://00000000-0000-0000-0000-000000000000@203.0.113.7:443?pbk=key#Нидерланды");

// Keeps this client's event loop running until the later start or the stranger is done.
template <typename T> bool finishes(std::future<T>& running) {
    return QTest::qWaitFor(
        [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        exchangeLimitMs);
}

// Sends raw bytes as a stranger would and returns what came back before the connection closed.
std::future<QByteArray> sendRaw(const QString& name, QByteArray bytes) {
    return std::async(std::launch::async, [name, bytes] {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (!socket.waitForConnected(exchangeLimitMs)) {
            return QByteArrayLiteral("<no connection>");
        }
        socket.write(bytes);
        socket.waitForBytesWritten(exchangeLimitMs);
        QByteArray reply;
        while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(exchangeLimitMs)) {
            reply += socket.readAll();
        }
        return reply + socket.readAll();
    });
}

} // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { applyClientTheme(); }

    void laterStartHandsOverAndIsToldToEnd() {
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QSignalSpy shows(&first, &SingleInstance::showRequested);
        QCOMPARE(first.claim(), SingleInstance::Role::First);
        QVERIFY(first.isListening());

        std::future<SingleInstance::Role> later = startLater(first.serverName());
        QVERIFY(finishes(later));
        QCOMPARE(later.get(), SingleInstance::Role::HandedOver);
        QCOMPARE(shows.count(), 1);

        // And again: the first client keeps listening after serving one.
        later = startLater(first.serverName());
        QVERIFY(finishes(later));
        QCOMPARE(later.get(), SingleInstance::Role::HandedOver);
        QCOMPARE(shows.count(), 2);
    }

    // Hidden to the tray, or minimized: the request brings the window back the way the tray's
    // "Открыть Quorvel VPN" does, and the running client's tunnel is left alone.
    void laterStartBringsTheWindowBack_data() {
        QTest::addColumn<bool>("minimized");
        QTest::newRow("hidden to the tray") << false;
        QTest::newRow("minimized") << true;
    }
    void laterStartBringsTheWindowBack() {
        QFETCH(bool, minimized);
        AppRig rig;
        rig.connect();
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QCOMPARE(first.claim(), SingleInstance::Role::First);
        QObject::connect(&first, &SingleInstance::showRequested, rig.app->shell(),
                         &DesktopShell::_showWindow);
        if (minimized) {
            rig.window().showMinimized();
            QVERIFY(rig.window().windowStates().testFlag(Qt::WindowMinimized));
        } else {
            rig.window().close();
            QVERIFY(!rig.window().isVisible());
        }
        rig.backend->calls.clear();

        std::future<SingleInstance::Role> later = startLater(first.serverName());
        QVERIFY(finishes(later));
        QCOMPARE(later.get(), SingleInstance::Role::HandedOver);

        QTRY_VERIFY(rig.window().isVisible());
        QVERIFY(!rig.window().windowStates().testFlag(Qt::WindowMinimized));
        QVERIFY(!rig.backend->calls.contains(QStringLiteral("disconnect")));
        QCOMPARE(rig.controller().status(), VpnController::VpnStatus::Connected);
    }

    void nobodyListeningMakesTheFirst() {
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QCOMPARE(first.claim(), SingleInstance::Role::First);
        QVERIFY(first.isListening());
    }

    // A client that crashed leaves its socket file behind; nobody answers on it.
    void aSocketLeftByACrashDoesNotBlockTheNextStart() {
#ifdef Q_OS_UNIX
        QTemporaryDir folder;
        const QString name = uniqueServerName(folder);
        const QByteArray path = QFile::encodeName(name);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(static_cast<size_t>(path.size()) < sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        const int leftOver = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(leftOver >= 0);
        QCOMPARE(::bind(leftOver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(leftOver);
        QVERIFY(QFileInfo::exists(name));

        SingleInstance next(name);
        QCOMPARE(next.claim(), SingleInstance::Role::First);
        QVERIFY(next.isListening());
        std::future<SingleInstance::Role> later = startLater(name);
        QVERIFY(finishes(later));
        QCOMPARE(later.get(), SingleInstance::Role::HandedOver);
#else
        QSKIP("a named pipe goes with the process that made it; a crash leaves nothing behind");
#endif
    }

    void differentNamesDoNotMeet() {
        QTemporaryDir folder;
        QTemporaryDir otherFolder;
        SingleInstance first(uniqueServerName(folder));
        QSignalSpy shows(&first, &SingleInstance::showRequested);
        QCOMPARE(first.claim(), SingleInstance::Role::First);

        SingleInstance other(uniqueServerName(otherFolder));
        QCOMPARE(other.claim(), SingleInstance::Role::First);
        QVERIFY(other.isListening());
        QCOMPARE(shows.count(), 0);
    }

    void onlyTheSameAccountMayConnect() {
#ifdef Q_OS_UNIX
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QCOMPARE(first.claim(), SingleInstance::Role::First);
        const QFile::Permissions permissions = QFileInfo(first.serverName()).permissions();
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QVERIFY2((permissions & others) == 0, qPrintable(QString::number(permissions.toInt(), 16)));
#else
        QSKIP("the pipe's access list is Windows' own; another account cannot be had in this test");
#endif
    }

    void onlyTheShowRequestShows_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("shows");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("show") << QByteArrayLiteral("show\n") << 1 << QByteArrayLiteral("shown\n");
        QTest::newRow("another word") << QByteArrayLiteral("quit\n") << 0 << QByteArray();
        QTest::newRow("a long line") << QByteArray(200, 'x') << 0 << QByteArray();
    }
    void onlyTheShowRequestShows() {
        QFETCH(QByteArray, sent);
        QFETCH(int, shows);
        QFETCH(QByteArray, reply);
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QSignalSpy showSpy(&first, &SingleInstance::showRequested);
        QCOMPARE(first.claim(), SingleInstance::Role::First);

        std::future<QByteArray> answer = sendRaw(first.serverName(), sent);
        QVERIFY(finishes(answer));
        QCOMPARE(answer.get(), reply);
        QCOMPARE(showSpy.count(), shows);
    }

    void aLaterStartWithALinkPassesItOn() {
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QSignalSpy shows(&first, &SingleInstance::showRequested);
        QSignalSpy links(&first, &SingleInstance::linkReceived);
        QCOMPARE(first.claim(), SingleInstance::Role::First);

        bool confirmed = false;
        std::future<SingleInstance::Role> later = startLater(first.serverName(), serverLink, &confirmed);
        QVERIFY(finishes(later));
        QCOMPARE(later.get(), SingleInstance::Role::HandedOver);
        QVERIFY(confirmed);
        QCOMPARE(links.count(), 1);
        QCOMPARE(links.front().front().toString(), serverLink);
        QCOMPARE(shows.count(), 0);
    }

    // The line comes from another process: only a link the start itself would take is opened.
    void onlyALinkIsOpened_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("links");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("a link") << QByteArray("open " + serverLink.toUtf8() + "\n") << 1 << openedReplyLine;
        QTest::newRow("a web address")
            << QByteArrayLiteral("open https://example.org/\n") << 0 << QByteArray();
        QTest::newRow("too long") << QByteArray("open vless://" + QByteArray(maxOfferedLinkLength, 'a') +
                                                "\n")
                                  << 0 << QByteArray();
        QTest::newRow("not UTF-8") << QByteArrayLiteral("open vless://id@host?pbk=\xff\n") << 0
                                   << QByteArray();
        QTest::newRow("no line end") << QByteArray("open " + serverLink.toUtf8()) << 0 << QByteArray();
    }
    void onlyALinkIsOpened() {
        QFETCH(QByteArray, sent);
        QFETCH(int, links);
        QFETCH(QByteArray, reply);
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QSignalSpy linkSpy(&first, &SingleInstance::linkReceived);
        QCOMPARE(first.claim(), SingleInstance::Role::First);

        std::future<QByteArray> answer = sendRaw(first.serverName(), sent);
        QVERIFY(finishes(answer));
        QCOMPARE(answer.get(), reply);
        QCOMPARE(linkSpy.count(), links);
    }

    // The running client, hidden to the tray and connected: the link comes up in its settings
    // sheet, the window comes back, and nothing is saved or changed in the tunnel.
    void aLaterStartsLinkReachesTheRunningClientsSheet() {
        AppRig rig;
        rig.connect();
        QTemporaryDir folder;
        SingleInstance first(uniqueServerName(folder));
        QCOMPARE(first.claim(), SingleInstance::Role::First);
        QObject::connect(&first, &SingleInstance::linkReceived, rig.app.get(), &ClientApplication::openLink);
        rig.window().close();
        rig.backend->calls.clear();

        std::future<SingleInstance::Role> later = startLater(first.serverName(), serverLink);
        QVERIFY(finishes(later));
        QCOMPARE(later.get(), SingleInstance::Role::HandedOver);

        QTRY_VERIFY(rig.window().isVisible());
        QTRY_VERIFY(rig.window().findChild<QObject*>(QStringLiteral("settingsSheet")) != nullptr);
        QTRY_COMPARE(
            rig.window().findChild<QObject*>(QStringLiteral("settingsSheet"))->property("opened").toBool(),
            true);
        QCOMPARE(rig.item("vlessLinkCard")->property("text").toString(), serverLink);
        QCOMPARE(rig.backend->calls.filter(QStringLiteral("save-config")).size(), 0);
        QVERIFY(!rig.backend->calls.contains(QStringLiteral("disconnect")));
        QCOMPARE(rig.controller().status(), VpnController::VpnStatus::Connected);
    }

    // Another account has another home folder, and so another name.
    void theServerNameIsPerUser() {
        const QString mine = instanceServerNameFor(QStringLiteral("C:/Users/Анна"));
        QVERIFY(mine.contains(QStringLiteral("quorvel-unified-")));
        QCOMPARE(instanceServerNameFor(QStringLiteral("C:/Users/Анна")), mine);
        QVERIFY(instanceServerNameFor(QStringLiteral("C:/Users/Борис")) != mine);
        QCOMPARE(defaultInstanceServerName(), instanceServerNameFor(QDir::homePath()));
#ifndef Q_OS_WIN
        // In the user's own runtime folder, not the shared temporary one.
        const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        QVERIFY2(mine.startsWith(runtime + u'/'), qPrintable(mine));
#endif
    }
};

QTEST_MAIN(SingleInstanceTest)
#include "single_instance_test.moc"
