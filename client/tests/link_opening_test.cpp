// `vless://` links that other programs hand the client: which start arguments count as a link,
// the registration's command text, the once-only question whether links open this client (and
// the system registry it writes on Windows, under Wine only), and a link opening the settings
// sheet of the whole client with nothing saved until the user presses "Сохранить".

#include "app_rig.h"
#include "links/link_argument.h"
#include "links/link_handler_registry.h"
#include "links/link_registration_offer.h"
#include "test_processes.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// A QML module linked in as a static library registers its types through its plugin object. This
// reference keeps the linker from dropping that object, and without it the engine could not find
// the module.
Q_IMPORT_QML_PLUGIN(Quorvel_AppPlugin)

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// Carries a query and a non-ASCII fragment, so a test that compares against it also notices a link
// that was re-encoded or cut at "#".
const QString serverLink = QStringLiteral(
    "vless://00000000-0000-0000-0000-000000000000@203.0.113.7:443?security=reality&pbk=key&sni=example.org#"
    "Нидерланды");
// The path holds a blank and Cyrillic letters on purpose: the blank makes the quoting matter, and
// the letters make the case-insensitive comparison go beyond ASCII.
const QString thisClient = QStringLiteral("C:\\Users\\Анна\\Quorvel VPN\\quorvel_unified.exe");

ClientResult<void> failure(const QString& message) {
    return failWith(ClientFailure::ordinary(message));
}

// The registration and the remembered answer held in memory, refusing to register when told to.
class FakeLinkRegistry final : public LinkHandlerRegistry {
public:
    bool supported() const override { return true; }
    QString registeredCommand() const override { return command; }
    // The refusal is checked before anything is stored, so a refused registration leaves the
    // earlier command as it was. An empty refusal means success.
    std::expected<void, QString> registerProgram(const QString& program) override {
        if (!refusal.isEmpty()) {
            return std::unexpected(refusal);
        }
        command = openCommandFor(program);
        return {};
    }
    // No value means the question was never answered, which is a different state from a remembered
    // no.
    std::optional<bool> rememberedAnswer() const override { return answer; }
    void rememberAnswer(bool agreed) override { answer = agreed; }

    // Public, so a test can set the state a start finds and read what that start left behind,
    // through the same shared pointer the client holds.
    QString command;
    std::optional<bool> answer;
    QString refusal;
};

// The user's answer in a table: none, yes or no.
enum class Reply { none, yes, no };

} // namespace

// QTest::addColumn and QFETCH pass table cells through QMetaType, so these types have to be known
// to it. The macro specialises a Qt template and must stand at global scope, outside the unnamed
// namespace above.
Q_DECLARE_METATYPE(std::optional<bool>)
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(LinkRegistrationStep)

class LinkOpeningTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other slots, so the theme is already in place when a test builds its
    // AppRig.
    void initTestCase() { applyClientTheme(); }

    void onlyOneLinkArgumentIsTaken_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("taken");
        const QString prefix = QStringLiteral("vless://");
        QTest::newRow("a link") << QStringList{serverLink} << true;
        QTest::newRow("the scheme in capitals")
            << QStringList{QStringLiteral("VLESS://id@host?pbk=k")} << true;
        // The prefix counts towards the limit: 8 characters of scheme plus the limit minus 8
        // letters give exactly maxOfferedLinkLength, the longest link still taken. The next row is
        // one letter longer and is refused.
        QTest::newRow("at the length limit")
            << QStringList{prefix + QString(maxOfferedLinkLength - prefix.size(), u'a')} << true;
        QTest::newRow("one character too long")
            << QStringList{prefix + QString(maxOfferedLinkLength - prefix.size() + 1, u'a')} << false;
        QTest::newRow("a web address") << QStringList{QStringLiteral("https://example.org/")} << false;
        QTest::newRow("another scheme that looks alike")
            << QStringList{QStringLiteral("vlessx://id@host?pbk=k")} << false;
        QTest::newRow("the scheme alone") << QStringList{prefix} << false;
        QTest::newRow("a file") << QStringList{QStringLiteral("C:\\Users\\Анна\\ключ.txt")} << false;
        // The same link without the line break is taken in the first row, so the break alone
        // causes the refusal.
        QTest::newRow("a line break inside") << QStringList{serverLink + QStringLiteral("\nshow")} << false;
        // Identical links are not merged into one: two arguments are refused whatever they hold.
        QTest::newRow("two links") << QStringList{serverLink, serverLink} << false;
        QTest::newRow("a link and another word") << QStringList{serverLink, QStringLiteral("x")} << false;
        QTest::newRow("none") << QStringList{} << false;
    }
    void onlyOneLinkArgumentIsTaken() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, taken);
        // The list holds the arguments without the program's own path. With the path included,
        // even a single link would make two entries and be refused.
        const std::optional<QString> link = offeredLinkFrom(arguments);
        // QCOMPARE leaves the function on a mismatch, so the dereference below is reached only
        // when there is a value.
        QCOMPARE(link.has_value(), taken);
        if (taken) {
            QCOMPARE(*link, arguments.front());
        }
    }

    void theRegisteredCommandNamesItsProgram_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("program");
        // A round trip: the path taken out of a command that openCommandFor built must be the path
        // that went in.
        QTest::newRow("ours") << openCommandFor(thisClient) << thisClient;
        QTest::newRow("unquoted") << QStringLiteral("C:\\Tools\\other.exe %1")
                                  << QStringLiteral("C:\\Tools\\other.exe");
        // Blanks before the opening quote are skipped, the blank inside the quotes belongs to the
        // path, and everything after the closing quote is ignored.
        QTest::newRow("with blanks around")
            << QStringLiteral("  \"C:\\Program Files\\Other\\other.exe\" --open \"%1\"")
            << QStringLiteral("C:\\Program Files\\Other\\other.exe");
        // Without a closing quote the end of the path is unknown, so the result is empty rather
        // than a guess at the first blank.
        QTest::newRow("an unclosed quote") << QStringLiteral("\"C:\\Tools\\other.exe %1") << QString();
        QTest::newRow("none") << QString() << QString();
    }
    void theRegisteredCommandNamesItsProgram() {
        QFETCH(QString, command);
        QFETCH(QString, program);
        QCOMPARE(programOfOpenCommand(command), program);
    }

    void theCommandQuotesTheProgramAndTheLink() {
        // The shell puts the link in place of %1. The quotes around it keep the link a single
        // argument, which offeredLinkFrom insists on, and those around the program keep a path
        // with blanks whole.
        QCOMPARE(openCommandFor(thisClient), QLatin1Char('"') + thisClient + QStringLiteral("\" \"%1\""));
        // The number after the comma is the icon's index within the program file, so 0 selects the
        // first one.
        QCOMPARE(defaultIconFor(thisClient), QLatin1Char('"') + thisClient + QStringLiteral("\",0"));
        // Letter case, the direction of the slashes and a "." segment make no difference to which
        // program is meant.
        QVERIFY(isSameProgram(thisClient, QStringLiteral("c:/users/АННА/Quorvel VPN/./QUORVEL_UNIFIED.EXE")));
        // The file name is the same and only the folder differs, so comparing names alone would
        // not be enough.
        QVERIFY(!isSameProgram(thisClient, QStringLiteral("C:\\Users\\Анна\\Другая\\quorvel_unified.exe")));
        // An empty path means that no program is known, and two unknowns must not count as a
        // match.
        QVERIFY(!isSameProgram(QString(), QString()));
    }

    // The rows fix an order of precedence: a registration of this client settles the matter, a
    // registered program that is gone counts as no registration, and only then does the remembered
    // answer choose between asking, registering again and doing nothing.
    void whatAStartDoesAboutTheRegistration_data() {
        QTest::addColumn<QString>("registered");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<LinkRegistrationStep>("step");
        const QString other = QStringLiteral("C:\\Tools\\other.exe");
        const std::optional<bool> never;
        QTest::newRow("ours") << thisClient << true << never << LinkRegistrationStep::none;
        // An earlier no does not undo a registration that already names this client.
        QTest::newRow("ours, told no before")
            << thisClient << true << std::optional(false) << LinkRegistrationStep::none;
        QTest::newRow("none, never asked") << QString() << false << never << LinkRegistrationStep::ask;
        // A remembered yes is enough to restore a missing registration without a second question.
        QTest::newRow("none, told yes")
            << QString() << false << std::optional(true) << LinkRegistrationStep::registerAgain;
        QTest::newRow("none, told no")
            << QString() << false << std::optional(false) << LinkRegistrationStep::none;
        QTest::newRow("another, never asked") << other << true << never << LinkRegistrationStep::askOverOther;
        // A program that took the scheme over after the yes keeps it. The old answer is no licence
        // to overwrite a handler that still exists.
        QTest::newRow("another, told yes before")
            << other << true << std::optional(true) << LinkRegistrationStep::none;
        QTest::newRow("another that is gone, never asked")
            << other << false << never << LinkRegistrationStep::ask;
        QTest::newRow("another that is gone, told yes")
            << other << false << std::optional(true) << LinkRegistrationStep::registerAgain;
    }
    void whatAStartDoesAboutTheRegistration() {
        QFETCH(QString, registered);
        QFETCH(bool, exists);
        QFETCH(std::optional<bool>, answer);
        QFETCH(LinkRegistrationStep, step);
        // Whether the registered program exists is passed in as a fact, so the table can use paths
        // that are on no disk.
        QCOMPARE(nextLinkRegistrationStep({.program = thisClient,
                                           .registeredProgram = registered,
                                           .registeredExists = exists,
                                           .answer = answer}),
                 step);
    }

    // Two starts in a row over one registry: the answer of the first decides the second.
    void theQuestionComesOnceAndTheAnswerStays_data() {
        // The last column tells whether this client's command stands in the registry after the
        // answer. When it is false, whatever was there before must still be there.
        QTest::addColumn<bool>("otherProgram");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("registered");
        QTest::newRow("yes") << false << Reply::yes << true;
        QTest::newRow("no") << false << Reply::no << false;
        QTest::newRow("over another program, yes") << true << Reply::yes << true;
        QTest::newRow("over another program, no") << true << Reply::no << false;
    }
    void theQuestionComesOnceAndTheAnswerStays() {
        QFETCH(bool, otherProgram);
        QFETCH(Reply, reply);
        QFETCH(bool, registered);
        QTemporaryDir folder;
        const QString other = folder.filePath(QStringLiteral("other.exe"));
        // Opening for writing creates an empty file, and the temporary QFile closes it at the end
        // of the statement. The file has to exist, because a registered program that is gone would
        // be treated as no registration.
        QVERIFY(QFile(other).open(QIODevice::WriteOnly));
        auto registry = std::make_shared<FakeLinkRegistry>();
        const QString otherCommand = openCommandFor(other);
        if (otherProgram) {
            registry->command = otherCommand;
        }

        LinkRegistrationOffer first(registry, thisClient);
        first.consider();
        QVERIFY(first.asking());
        QVERIFY(first.question().endsWith(linkRegistrationPromise));
        // The question names the other program only when one would be replaced. In the rows
        // without one the file exists too, but its path must not appear.
        QCOMPARE(first.question().contains(QDir::toNativeSeparators(other)), otherProgram);
        // Nothing is written while the question waits.
        QCOMPARE(registry->command, otherProgram ? otherCommand : QString());
        first.answer(reply == Reply::yes);
        QVERIFY(!first.asking());
        QCOMPARE(registry->answer, std::optional(reply == Reply::yes));
        // After "over another program, no" the other command is still in place. After a plain "no"
        // the command is still empty.
        QCOMPARE(registry->command,
                 registered ? openCommandFor(thisClient) : (otherProgram ? otherCommand : QString()));

        // A new offer over the same registry stands for the next start: it knows only what the
        // first one left there. After a yes it finds its own command, after a no the remembered
        // refusal.
        LinkRegistrationOffer next(registry, thisClient);
        next.consider();
        QVERIFY(!next.asking());
    }

    void aRegistrationThatFailsSaysWhy() {
        auto registry = std::make_shared<FakeLinkRegistry>();
        registry->refusal = QStringLiteral("Отказано в доступе.");
        LinkRegistrationOffer offer(registry, thisClient);
        offer.consider();
        offer.answer(true);
        QCOMPARE(offer.failure(), linkRegistrationFailedPrefix + registry->refusal);
        // The yes is kept although registering failed. With no registration and a remembered yes,
        // the step table gives registerAgain, so a later start can try again without asking.
        QCOMPARE(registry->answer, std::optional(true));
        offer.dismissFailure();
        QCOMPARE(offer.failure(), QString());
    }

    void theSystemRegistryOfThisPlatform() {
        const std::unique_ptr<LinkHandlerRegistry> registry = systemLinkHandlerRegistry();
#ifdef Q_OS_WIN
        if (!runningUnderWine()) {
            QSKIP(
                "the registration is the user's own; it is written only in the tests' throwaway Wine prefix");
        }
        QVERIFY(registry->supported());
        const QString scheme = QStringLiteral("HKEY_CURRENT_USER\\") + linkSchemeKey;
        const QString answers = QStringLiteral("HKEY_CURRENT_USER\\Software\\QuorvelVPN");
        // Removing the empty key deletes everything below the opened path. Values left by an
        // earlier run would otherwise break the two checks for an empty start.
        QSettings(scheme, QSettings::NativeFormat).remove(QString());
        QSettings(answers, QSettings::NativeFormat).remove(QString());
        QCOMPARE(registry->registeredCommand(), QString());
        QCOMPARE(registry->rememberedAnswer(), std::nullopt);

        QVERIFY(registry->registerProgram(thisClient).has_value());
        QCOMPARE(registry->registeredCommand(), openCommandFor(thisClient));
        // Read back as the shell reads the key: the command, the icon, the marker and the text.
        QSettings written(scheme, QSettings::NativeFormat);
        // QSettings uses "Default" for a key's unnamed value and "/" between subkeys, so this
        // reads the unnamed value of shell\open\command.
        QCOMPARE(written.value(QStringLiteral("shell/open/command/Default")).toString(),
                 QStringLiteral("\"") + thisClient + QStringLiteral("\" \"%1\""));
        QCOMPARE(written.value(QStringLiteral("DefaultIcon/Default")).toString(), defaultIconFor(thisClient));
        // Only the presence of this value is checked, since that is what marks the key as a URL
        // scheme for the shell.
        QVERIFY(written.contains(QStringLiteral("URL Protocol")));
        QCOMPARE(written.value(QStringLiteral("Default")).toString(), linkHandlerDescription);

        // No is stored first, because a stored false has to be told apart from the missing value
        // checked earlier. The yes that follows shows that a later answer replaces the former.
        registry->rememberAnswer(false);
        QCOMPARE(registry->rememberedAnswer(), std::optional(false));
        registry->rememberAnswer(true);
        QCOMPARE(registry->rememberedAnswer(), std::optional(true));
        QSettings(scheme, QSettings::NativeFormat).remove(QString());
        QSettings(answers, QSettings::NativeFormat).remove(QString());
#else
        QVERIFY(!registry->supported());
        // Where links cannot be registered the call reports an error, so a caller cannot mistake
        // it for success.
        QVERIFY(!registry->registerProgram(thisClient).has_value());
        QCOMPARE(registry->registeredCommand(), QString());
#endif
    }

    // The whole client: the question at the bottom of the window, answered with a click.
    void theWindowAsksAndAClickRegisters() {
        auto registry = std::make_shared<FakeLinkRegistry>();
        AppRig rig(AppRig::Options{.linkRegistry = registry, .linkProgram = thisClient});
        // The notice is built by QML some time after the window, so its button is polled for
        // before it is clicked.
        QTRY_VERIFY(rig.window().findChild<QQuickItem*>(QStringLiteral("linkRegistrationYes")) != nullptr);
        rig.settle();
        QCOMPARE(rig.text("linkRegistrationText"), linkRegistrationQuestion + linkRegistrationPromise);
        rig.click("linkRegistrationYes");
        QTRY_COMPARE(registry->command, openCommandFor(thisClient));
        // The notice must leave the object tree, not merely be hidden: findChild also finds
        // invisible items.
        QTRY_VERIFY(rig.window().findChild<QQuickItem*>(QStringLiteral("linkRegistrationNotice")) == nullptr);
    }

    void aLinkFillsTheSheetAndOnlyTheSaveButtonSavesIt() {
        AppRig rig;
        // A label that only the stored configuration has, so the sheet can be seen to mix stored
        // values with the offered link.
        rig.backend->configReply = AppConfigModel().copyWith({.serverLabel = QStringLiteral("Германия")});
        runTask(rig.controller().initialize());
        // With the window closed first, the visibility check below shows that openLink brings it
        // back. Clearing the calls then leaves only those made after the start-up to be counted.
        rig.window().close();
        rig.backend->calls.clear();

        rig.app->openLink(serverLink);
        QTRY_VERIFY(rig.window().isVisible());
        // A QPointer becomes null when the sheet is destroyed, which isClosed accepts as closed. A
        // plain pointer would dangle there.
        QPointer<QObject> sheet = openedSheet(rig);
        QVERIFY(sheet != nullptr);
        QCOMPARE(rig.item("vlessLinkCard")->property("text").toString(), serverLink);
        QVERIFY(rig.item("offeredLinkNote")->isVisible());
        // The rest of the sheet is the stored configuration.
        QCOMPARE(rig.item("serverNameCard")->property("text").toString(), QStringLiteral("Германия"));

        // Closed without "Сохранить": nothing is saved, nothing connected.
        QTest::keyClick(&rig.window(), Qt::Key_Escape);
        QTRY_VERIFY(isClosed(sheet));
        // A save started by the closing could arrive late, so the event loop runs a little longer
        // before its absence is checked.
        QTest::qWait(50);
        // filter picks the entries that contain the text, while count wants an entry equal to it.
        QCOMPARE(rig.backend->calls.filter(QStringLiteral("save-config")).size(), 0);
        QCOMPARE(rig.backend->calls.count(QStringLiteral("connect")), 0);
        QCOMPARE(rig.controller().config().vlessLink, QString());

        rig.app->openLink(serverLink);
        QVERIFY(openedSheet(rig) != nullptr);
        clickInSheet(rig, "saveButton");
        QTRY_COMPARE(rig.backend->calls.filter(QStringLiteral("save-config")).size(), 1);
        QCOMPARE(rig.controller().config().vlessLink, serverLink);
        // Saving the link keeps the rest of the configuration, here the label the backend
        // supplied.
        QCOMPARE(rig.controller().config().serverLabel, QStringLiteral("Германия"));
        QCOMPARE(rig.backend->calls.count(QStringLiteral("connect")), 0);
    }

    // The sheet fills from the configuration, so the link waits for the start-up to read it.
    void aLinkAtTheStartWaitsForTheConfiguration() {
        // The reply to get-config is held back, which keeps the client in its start-up while the
        // link arrives.
        AppRig rig(AppRig::Options{.held = {QStringLiteral("get-config")}});
        rig.backend->configReply = AppConfigModel().copyWith({.serverLabel = QStringLiteral("Германия")});
        rig.app->openLink(serverLink);
        QVERIFY(rig.app->linkInbox().holdsLink());
        // The link is already in the inbox, so this wait gives a sheet that opens too early the
        // time to show itself.
        QTest::qWait(100);
        QVERIFY(rig.window().findChild<QObject*>(QStringLiteral("settingsSheet")) == nullptr);
        rig.backend->held.clear();
        rig.backend->gate.open();
        // The link is not offered a second time: the sheet has to open from the one kept in the
        // inbox once the configuration is there.
        QVERIFY(openedSheet(rig) != nullptr);
        QCOMPARE(rig.item("serverNameCard")->property("text").toString(), QStringLiteral("Германия"));
        QCOMPARE(rig.item("vlessLinkCard")->property("text").toString(), serverLink);
    }

    void anythingButALinkOpensNothing() {
        AppRig rig;
        rig.app->openLink(QStringLiteral("https://example.org/"));
        // The limit covers the whole link, so the scheme's 8 characters push this one over it.
        // openLink has to apply the same checks as the start arguments.
        rig.app->openLink(QStringLiteral("vless://") + QString(maxOfferedLinkLength, u'a'));
        QTest::qWait(100);
        QVERIFY(!rig.app->linkInbox().holdsLink());
        QVERIFY(rig.window().findChild<QObject*>(QStringLiteral("settingsSheet")) == nullptr);
    }

    // A link the backend refuses is refused as a pasted one is: on "Сохранить", with the same
    // message in the home screen's error card.
    void aRefusedLinkGetsThePasteTimeRefusal() {
        const QString refused = QStringLiteral("vless://id@203.0.113.7:443?type=kcp&pbk=key");
        const QString refusal =
            QStringLiteral("в VLESS-ссылке транспорт «kcp», а sing-box умеет только tcp (raw), "
                           "ws, grpc, httpupgrade, http и quic");
        AppRig rig;
        runTask(rig.controller().initialize());
        // The backend answers saves with this failure from here on, for the pasted link and the
        // offered one alike.
        rig.backend->saveReply = failure(refusal);

        QMetaObject::invokeMethod(&rig.window(), "_openSettings");
        QPointer<QObject> sheet = openedSheet(rig);
        QVERIFY(sheet != nullptr);
        // Sets the text in the sheet's form directly, which stands in for pasting and leaves the
        // link inbox out of the first half.
        sheet->property("form").value<QObject*>()->setProperty("vlessText", refused);
        clickInSheet(rig, "saveButton");
        QTRY_COMPARE(rig.backend->calls.filter(QStringLiteral("save-config")).size(), 1);
        QTRY_VERIFY(!rig.controller().message().isEmpty());
        const QString pasted = rig.controller().message();
        QCOMPARE(pasted, QStringLiteral("Exception: ") + refusal);
        // The sheet closes even though the save was refused, so the message is left to the home
        // screen.
        QTRY_VERIFY(isClosed(sheet));

        // Starting again clears the message. Without that, the comparison after the second save
        // could succeed on the text left by the first.
        runTask(rig.controller().initialize());
        QCOMPARE(rig.controller().message(), QString());
        rig.app->openLink(refused);
        QVERIFY(openedSheet(rig) != nullptr);
        clickInSheet(rig, "saveButton");
        // The calls were not cleared in between, so the second save makes the count two.
        QTRY_COMPARE(rig.backend->calls.filter(QStringLiteral("save-config")).size(), 2);
        QTRY_COMPARE(rig.controller().message(), pasted);
        rig.settle();
        QCOMPARE(rig.item("homeScreen")->findChild<QQuickItem*>(QStringLiteral("errorCard")) != nullptr,
                 true);
    }

private:
    // A sheet goes once it has closed.
    static bool isClosed(const QPointer<QObject>& sheet) {
        return !sheet || !sheet->property("visible").toBool();
    }

    // The settings sheet once it is open, or null.
    static QObject* openedSheet(AppRig& rig) {
        QObject* sheet = nullptr;
        // Each poll looks the sheet up afresh, since it may not exist yet at the first one.
        // Waiting for "opened" rather than for mere existence keeps callers from clicking while it
        // still slides in.
        const bool opened = QTest::qWaitFor(
            [&] {
                sheet = rig.window().findChild<QObject*>(QStringLiteral("settingsSheet"));
                return sheet != nullptr && sheet->property("opened").toBool();
            },
            sheetLimitMs);
        return opened ? sheet : nullptr;
    }

    // Clicks a button of the sheet, scrolled into view first.
    static void clickInSheet(AppRig& rig, const char* name) {
        QQuickItem* target = rig.item(name);
        auto* scroll = rig.window().findChild<QQuickItem*>(QStringLiteral("sheetScroll"));
        QQuickItem* content = scroll->property("contentItem").value<QQuickItem*>();
        // Measured against the content item, which moves with the scrolling, so the result does
        // not depend on the current scroll position.
        const double top = target->mapToItem(content, QPointF(0, 0)).y();
        // Content shorter than the view would give a negative limit, and std::clamp requires the
        // upper bound not to be below the lower one.
        const double maxY = std::max(0.0, scroll->property("contentHeight").toDouble() - scroll->height());
        // Brings the button's lower edge to the bottom of the view. A button at 900, 40 high, in a
        // view of 600 gives 340; one at 100 gives -460, which becomes 0.
        scroll->setProperty("contentY", std::clamp(top + target->height() - scroll->height(), 0.0, maxY));
        // The click goes to the button's place on screen, so the scrolling has to take effect
        // first.
        rig.settle();
        rig.click(name);
    }

    // Generous for a loaded machine and Wine: the sheet slides in within a fraction of a second.
    static constexpr int sheetLimitMs = 20000;
};

// Supplies main, which creates the application object and runs the private slots, once per row
// where a _data slot exists. The moc output is included below because the Q_OBJECT class is
// defined in a source file, not in a header.
QTEST_MAIN(LinkOpeningTest)
#include "link_opening_test.moc"
