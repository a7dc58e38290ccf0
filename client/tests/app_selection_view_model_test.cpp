// The application picker's rules: friendly names and icons, the garbled-text test, the search
// with its two comparisons and its cap, which list a tap edits, moving and sorting entries,
// manual entries, the chips' cap, the fetch of installed programs, and how programs offered with
// names of their own are shown and carry stored names over to image names.

#include "controllers/app_selection_view_model.h"
#include "fake_backend.h"
#include "run_task.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using namespace quorvel;
using namespace quorvel::testing;

namespace {

using Vm = AppSelectionViewModel;

constexpr int vpnSegment = 1;
constexpr int dpiSegment = 2;

// A controller over a fake backend that lists `apps`, and a picker opened on the given lists.
struct Rig {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<VpnController> controller;
    std::unique_ptr<Vm> picker;

    explicit Rig(const QStringList& apps = {}) {
        backend->steadyStatus = readyStatus(false);
        backend->appsReply = apps;
        controller = std::make_unique<VpnController>(backend, VpnController::Tickers::stopped);
        picker = std::make_unique<Vm>(controller.get());
    }

    void open(const QStringList& direct, const QStringList& vpn, const QStringList& dpi, bool flag) {
        picker->open(direct, vpn, dpi, flag);
        QTRY_VERIFY(!picker->loading());
    }

    QStringList rowEntries() const {
        QStringList entries;
        for (const QVariant& row : picker->rows()) {
            entries.append(row.toMap().value(QStringLiteral("entry")).toString());
        }
        return entries;
    }
};

// Programs as a backend with names and image names lists them; "Zoom" names two programs.
QList<InstalledApp> namedPrograms() {
    return {{"Google Chrome", "chrome.exe"},
            {"Microsoft Edge", "msedge.exe"},
            {"Telegram Desktop", "Telegram.exe"},
            {"Zoom", "Zoom.exe"},
            {"Zoom", "ZoomLauncher.exe"}};
}

Rig rigWithNamedPrograms() {
    Rig rig;
    rig.backend->programsReply = namedPrograms();
    return rig;
}

QStringList numberedApps(int count) {
    QStringList apps;
    for (int i = 0; i < count; ++i) {
        apps.append(QStringLiteral("App%1.exe").arg(i, 3, 10, QChar(u'0')));
    }
    return apps;
}

} // namespace

Q_DECLARE_METATYPE(AppIcon)

class AppSelectionViewModelTest : public QObject {
    Q_OBJECT

private slots:
    void namesAndIcons_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<AppIcon>("icon");
        QTest::newRow("accounting") << "1cv8.exe"
                                    << "1С:Предприятие" << AppIcon::briefcase;
        QTest::newRow("assistant shortcut") << "ChatGPT.lnk"
                                            << "ChatGPT" << AppIcon::sparkles;
        QTest::newRow("openai maker name") << "OpenAI Helper.exe"
                                           << "ChatGPT" << AppIcon::sparkles;
        QTest::newRow("chrome before google") << "Google_Chrome.exe"
                                              << "Google Chrome" << AppIcon::globe;
        QTest::newRow("friendly bank name has no latin key") << "SberBank-Online.lnk"
                                                             << "Сбербанк" << AppIcon::apps;
        QTest::newRow("split bank name") << "S_ber.exe"
                                         << "S ber" << AppIcon::bank;
        QTest::newRow("codex") << "codex-cli.exe"
                               << "Codex" << AppIcon::code;
        QTest::newRow("studio") << "Android Studio.lnk"
                                << "Android Studio" << AppIcon::code;
        QTest::newRow("messenger") << "Telegram.exe"
                                   << "Telegram" << AppIcon::paperPlane;
        QTest::newRow("windows mail") << "WindowsMail.exe"
                                      << "Почта Windows" << AppIcon::apps;
        QTest::newRow("outlook") << "OUTLOOK.EXE"
                                 << "OUTLOOK.EXE" << AppIcon::envelope;
        QTest::newRow("game launcher") << "steam.exe"
                                       << "steam" << AppIcon::gameController;
        QTest::newRow("forum") << "Discord.lnk"
                               << "Discord" << AppIcon::forum;
        QTest::newRow("music") << "Spotify.exe"
                               << "Spotify" << AppIcon::musicNote;
        QTest::newRow("shop") << "Google-Play.lnk"
                              << "Google Play" << AppIcon::shop;
        QTest::newRow("yandex") << "yandex_browser.exe"
                                << "yandex browser" << AppIcon::globe;
        QTest::newRow("nothing left after cleaning") << ".exe"
                                                     << ".exe" << AppIcon::apps;
        QTest::newRow("suffixes anywhere") << "a.exe.lnk"
                                           << "a" << AppIcon::apps;
        QTest::newRow("plain") << "notepad++.exe"
                               << "notepad++" << AppIcon::apps;
    }
    void namesAndIcons() {
        QFETCH(QString, entry);
        QFETCH(QString, displayName);
        QFETCH(AppIcon, icon);
        QCOMPARE(Vm::_displayName(entry), displayName);
        QCOMPARE(Vm::_iconForApp(entry), icon);
    }

    void normalizedNameDropsCaseAndSpaces() {
        QCOMPARE(Vm::_normalizedName(QStringLiteral("Google_Chrome.exe")), QStringLiteral("googlechrome"));
        QCOMPARE(Vm::_normalizedName(QStringLiteral("1cv8.exe")), QStringLiteral("1с:предприятие"));
    }

    void thirteenMarkersMakeAnEntryLookBroken() {
        QCOMPARE(Vm::_mojibakeMarkers().size(), 13);
        for (const QString& marker : Vm::_mojibakeMarkers()) {
            QVERIFY2(Vm::_looksBroken(QStringLiteral("x") + marker + QStringLiteral(".exe")),
                     qPrintable(marker));
        }
        for (const QString& fine : {QStringLiteral("Telegram.exe"), QStringLiteral("Сбербанк Онлайн.lnk"),
                                    QStringLiteral("Р.exe"), QStringLiteral("Рабочий стол.lnk")}) {
            QVERIFY2(!Vm::_looksBroken(fine), qPrintable(fine));
        }
    }

    void rowsShowTheEntryOnlyWhenItAddsSomethingReadable() {
        const QString garbled = QStringLiteral("\u0420\u045C\u0420\u00B5.exe");
        Rig rig({QStringLiteral("Telegram"), QStringLiteral("Telegram.exe"), garbled});
        rig.open({QStringLiteral("Telegram.exe")}, {}, {}, false);
        const QVariantList rows = rig.picker->rows();
        QCOMPARE(rows.size(), 3);
        const auto field = [&](int row, const char* name) { return rows.at(row).toMap().value(name); };
        QCOMPARE(field(0, "detail").toString(), QString());
        QCOMPARE(field(0, "selected").toBool(), false);
        QCOMPARE(field(1, "displayName").toString(), QStringLiteral("Telegram"));
        QCOMPARE(field(1, "detail").toString(), QStringLiteral("Telegram.exe"));
        QCOMPARE(field(1, "iconKey").toString(), QStringLiteral("paperPlane"));
        QCOMPARE(field(1, "selected").toBool(), true);
        QCOMPARE(field(2, "detail").toString(), QString());
    }

    void search_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("passing");
        const QStringList apps = {"Telegram.exe", "Google_Chrome.exe", "1cv8.exe", "ChatGPT.lnk"};
        QTest::newRow("empty") << "" << apps;
        QTest::newRow("only spaces") << "   " << apps;
        QTest::newRow("space inside the name") << "Tele gram" << QStringList{"Telegram.exe"};
        QTest::newRow("two words of a cleaned name") << "google chrome" << QStringList{"Google_Chrome.exe"};
        QTest::newRow("friendly name") << "предпр" << QStringList{"1cv8.exe"};
        QTest::newRow("the entry itself") << "e_c" << QStringList{"Google_Chrome.exe"};
        QTest::newRow("entry with its suffix") << ".LNK" << QStringList{"ChatGPT.lnk"};
        QTest::newRow("no match") << "zzz" << QStringList{};
    }
    void search() {
        QFETCH(QString, query);
        QFETCH(QStringList, passing);
        const QStringList apps = {"Telegram.exe", "Google_Chrome.exe", "1cv8.exe", "ChatGPT.lnk"};
        QCOMPARE(Vm::filterApps(apps, query), passing);
    }

    void atMostThreeHundredRowsInOrder() {
        Rig rig(numberedApps(350));
        rig.open({}, {}, {}, false);
        rig.picker->setQuery(QStringLiteral("app"));
        const QStringList entries = rig.rowEntries();
        QCOMPARE(entries.size(), 300);
        QCOMPARE(entries.front(), QStringLiteral("App000.exe"));
        QCOMPARE(entries.back(), QStringLiteral("App299.exe"));
    }

    void manualAddButton_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("visible");
        QTest::newRow("nothing typed") << "" << false;
        QTest::newRow("blanks") << "  " << false;
        QTest::newRow("matches") << "tele" << false;
        QTest::newRow("no match") << "  My Tool.exe " << true;
    }
    void manualAddButton() {
        QFETCH(QString, query);
        QFETCH(bool, visible);
        Rig rig({QStringLiteral("Telegram.exe")});
        rig.open({}, {}, {}, false);
        rig.picker->setQuery(query);
        QCOMPARE(rig.picker->manualAddVisible(), visible);
        if (visible) {
            QCOMPARE(rig.picker->manualAddLabel(), QStringLiteral("Добавить \"My Tool.exe\" вручную"));
        }
    }

    void currentListFollowsTheFlagAndTheSegment_data() {
        QTest::addColumn<bool>("flag");
        QTest::addColumn<int>("segment");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("labels");
        const QStringList three = {"Без VPN", "Через VPN", "Через DPI"};
        QTest::newRow("without VPN") << false << 0 << "direct" << three;
        QTest::newRow("through VPN") << false << vpnSegment << "vpn" << three;
        QTest::newRow("through DPI") << false << dpiSegment << "dpi" << three;
        QTest::newRow("any other segment") << false << 7 << "dpi" << three;
        QTest::newRow("flag forces exclusions")
            << true << vpnSegment << "direct" << QStringList{"Исключения"};
    }
    void currentListFollowsTheFlagAndTheSegment() {
        QFETCH(bool, flag);
        QFETCH(int, segment);
        QFETCH(QString, current);
        QFETCH(QStringList, labels);
        Rig rig;
        rig.open({"direct"}, {"vpn"}, {"dpi"}, flag);
        rig.picker->setSegment(segment);
        QCOMPARE(rig.picker->_currentList(), QStringList{current});
        QCOMPARE(rig.picker->segmentLabels(), labels);
    }

    void everyTapAndManualEntryGoesToExclusionsWhileTheFlagIsSet() {
        Rig rig({QStringLiteral("Telegram.exe")});
        rig.open({}, {QStringLiteral("Telegram.exe")}, {}, true);
        rig.picker->setSegment(vpnSegment);
        QCOMPARE(rig.picker->shownSegment(), 0);
        rig.picker->_toggleApp(QStringLiteral("Telegram.exe"));
        rig.picker->setQuery(QStringLiteral("Tool.exe"));
        rig.picker->_addManualApp();
        QCOMPARE(rig.picker->directApps(), (QStringList{"Telegram.exe", "Tool.exe"}));
        QCOMPARE(rig.picker->vpnApps(), QStringList());
    }

    void tapMovesAnEntryIntoTheCurrentListSorted() {
        Rig rig;
        rig.open({"b.exe", "Z.exe"}, {"Telegram.exe", "x.exe"}, {"Telegram.exe"}, false);
        rig.picker->_toggleApp(QStringLiteral("Telegram.exe"));
        QCOMPARE(rig.picker->directApps(), (QStringList{"Telegram.exe", "Z.exe", "b.exe"}));
        QCOMPARE(rig.picker->vpnApps(), QStringList{"x.exe"});
        QCOMPARE(rig.picker->dpiApps(), QStringList());
    }

    void tapOnAnEntryAlreadyInTheListKeepsItOnce() {
        Rig rig;
        rig.open({"a.exe", "b.exe"}, {}, {}, false);
        rig.picker->_toggleApp(QStringLiteral("a.exe"));
        QCOMPARE(rig.picker->directApps(), (QStringList{"a.exe", "b.exe"}));
    }

    void sortingIsByCodeUnits() {
        Rig rig;
        rig.open({"Яндекс", "zoom", "Zoom", "1cv8.exe", "ёлка"}, {}, {}, false);
        rig.picker->_toggleApp(QStringLiteral("Ёж"));
        QCOMPARE(rig.picker->directApps(), (QStringList{"1cv8.exe", "Zoom", "zoom", "Ёж", "Яндекс", "ёлка"}));
    }

    void chipDeleteRemovesTheFirstOccurrenceFromTheCurrentListOnly() {
        Rig rig;
        rig.open({"a", "b", "a"}, {"a"}, {}, false);
        rig.picker->_removeFromCurrent(QStringLiteral("a"));
        QCOMPARE(rig.picker->directApps(), (QStringList{"b", "a"}));
        QCOMPARE(rig.picker->vpnApps(), QStringList{"a"});
    }

    void manualEntryJoinsTheOfferedListSorted() {
        Rig rig({QStringLiteral("zeta.exe"), QStringLiteral("Alpha.exe"), QStringLiteral("beta.exe")});
        rig.open({}, {QStringLiteral("Mid Tool")}, {}, false);
        rig.picker->setQuery(QStringLiteral("  Mid Tool "));
        QVERIFY(rig.picker->manualAddVisible());
        rig.picker->_addManualApp();
        QCOMPARE(rig.picker->allApps(), (QStringList{"Alpha.exe", "Mid Tool", "beta.exe", "zeta.exe"}));
        QCOMPARE(rig.picker->directApps(), QStringList{"Mid Tool"});
        QCOMPARE(rig.picker->vpnApps(), QStringList());
        QCOMPARE(rig.picker->query(), QStringLiteral("  Mid Tool "));
        QVERIFY(!rig.picker->manualAddVisible());
    }

    void manualEntryAlreadyOfferedLeavesTheOfferedListAlone() {
        Rig rig({QStringLiteral("zeta.exe"), QStringLiteral("Alpha.exe")});
        rig.open({}, {}, {}, false);
        rig.picker->setQuery(QStringLiteral("zeta.exe"));
        rig.picker->_addManualApp();
        QCOMPARE(rig.picker->allApps(), (QStringList{"zeta.exe", "Alpha.exe"}));
        QCOMPARE(rig.picker->directApps(), QStringList{"zeta.exe"});
    }

    void atMostTwelveChipsWhileTheCountShowsAll() {
        Rig rig;
        const QStringList many = numberedApps(15);
        rig.open(many, {}, {}, false);
        QCOMPARE(rig.picker->chips().size(), 12);
        QCOMPARE(rig.picker->chips().back().toMap().value("entry").toString(), QStringLiteral("App011.exe"));
        QCOMPARE(rig.picker->currentCountLine(), QStringLiteral("В списке: 15"));
    }

    void listedEntryNotReportedByTheBackendIsOnlyAChip() {
        Rig rig({QStringLiteral("Telegram.exe")});
        rig.open({QStringLiteral("Old.exe")}, {}, {}, false);
        QCOMPARE(rig.rowEntries(), QStringList{"Telegram.exe"});
        QCOMPARE(rig.picker->chips().size(), 1);
        QCOMPARE(rig.picker->currentCount(), 1);
    }

    void rowModelKeepsItsRowsWhenOnlyTheMarksChange() {
        Rig rig({QStringLiteral("a.exe"), QStringLiteral("b.exe"), QStringLiteral("c.exe")});
        QAbstractItemModel* model = rig.picker->rowModel();
        QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        rig.open({}, {}, {}, false);
        QCOMPARE(model->rowCount(), 3);
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        QSignalSpy changes(model, &QAbstractItemModel::dataChanged);
        rig.picker->_toggleApp(QStringLiteral("b.exe"));
        QCOMPARE(resets.size(), 0);
        QCOMPARE(changes.size(), 1);
        const QModelIndex second = model->index(1, 0);
        QCOMPARE(model->data(second, OfferedAppsModel::SelectedRole).toBool(), true);
        QCOMPARE(model->data(second, OfferedAppsModel::DisplayNameRole).toString(), QStringLiteral("b"));
        QCOMPARE(model->data(second, OfferedAppsModel::DetailRole).toString(), QStringLiteral("b.exe"));
        rig.picker->setQuery(QStringLiteral("c"));
        QCOMPARE(resets.size(), 1);
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->data(model->index(0, 0), OfferedAppsModel::EntryRole).toString(),
                 QStringLiteral("c.exe"));
    }

    void loadingEndsOnceWithTheFetchedPrograms() {
        Rig rig({QStringLiteral("Telegram.exe")});
        rig.backend->held.insert(QStringLiteral("list-apps"));
        rig.picker->open({}, {}, {}, false);
        QVERIFY(rig.picker->loading());
        QCOMPARE(rig.picker->rows().size(), 0);
        rig.backend->gate.open();
        QTRY_VERIFY(!rig.picker->loading());
        QCOMPARE(rig.picker->allApps(), QStringList{"Telegram.exe"});
    }

    void failedFetchLeavesAnEmptyListAndManualEntriesWork() {
        Rig rig;
        rig.backend->appsReply = failWith(ClientFailure::ordinary(QStringLiteral("list failed")));
        rig.open({}, {}, {}, false);
        QCOMPARE(rig.picker->allApps(), QStringList());
        QCOMPARE(rig.controller->message(), QStringLiteral("Exception: list failed"));
        rig.picker->setQuery(QStringLiteral("Tool.exe"));
        QVERIFY(rig.picker->manualAddVisible());
        rig.picker->_addManualApp();
        QCOMPARE(rig.rowEntries(), QStringList{"Tool.exe"});
        QCOMPARE(rig.picker->directApps(), QStringList{"Tool.exe"});
    }

    void closedPickerIgnoresALateList() {
        Rig rig({QStringLiteral("Telegram.exe")});
        rig.backend->held.insert(QStringLiteral("list-apps"));
        rig.picker->open({}, {}, {}, false);
        rig.picker.reset();
        rig.backend->gate.open();
        QTest::qWait(0);
        QCOMPARE(rig.backend->calls.count(QStringLiteral("list-apps")), 1);
    }

    void answerAppliesToTheConfigurationTakenAtOpening() {
        Rig rig({QStringLiteral("Telegram.exe")});
        AppConfigModel opened;
        opened.serverLabel = QStringLiteral("При открытии");
        opened.vpnApps = {QStringLiteral("Telegram.exe")};
        opened.modeAllVpnExceptDirectApps = true;
        QVERIFY(runTask(rig.controller->saveConfig(opened)).has_value());
        rig.picker->openOnConfiguration();
        QTRY_VERIFY(!rig.picker->loading());
        QVERIFY(rig.picker->everythingThroughVpn());
        rig.picker->_toggleApp(QStringLiteral("Telegram.exe"));
        const AppConfigModel later = opened.copyWith({.serverLabel = QStringLiteral("Позже")});
        QVERIFY(runTask(rig.controller->saveConfig(later)).has_value());

        const AppConfigModel answer = rig.picker->configWithResult();
        QCOMPARE(answer.serverLabel, QStringLiteral("При открытии"));
        QCOMPARE(answer.directApps, QStringList{"Telegram.exe"});
        QCOMPARE(answer.vpnApps, QStringList());
    }

    void offeredProgramsShowTheirNamesWithTheirImagesBelow() {
        Rig rig = rigWithNamedPrograms();
        rig.open({QStringLiteral("msedge.exe")}, {}, {}, false);
        QCOMPARE(rig.rowEntries(),
                 (QStringList{"chrome.exe", "msedge.exe", "Telegram.exe", "Zoom.exe", "ZoomLauncher.exe"}));
        const QVariantMap edge = rig.picker->rows().at(1).toMap();
        QCOMPARE(edge.value("displayName").toString(), QStringLiteral("Microsoft Edge"));
        QCOMPARE(edge.value("detail").toString(), QStringLiteral("msedge.exe"));
        QCOMPARE(edge.value("selected").toBool(), true);
        QCOMPARE(rig.picker->rows().at(0).toMap().value("iconKey").toString(), QStringLiteral("globe"));
        const QVariantMap chip = rig.picker->chips().at(0).toMap();
        QCOMPARE(chip.value("entry").toString(), QStringLiteral("msedge.exe"));
        QCOMPARE(chip.value("displayName").toString(), QStringLiteral("Microsoft Edge"));
    }

    void searchFindsOfferedProgramsByNameAndByImage_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("passing");
        QTest::newRow("words of the name") << "microsoft ed" << QStringList{"msedge.exe"};
        QTest::newRow("the image") << "msedge" << QStringList{"msedge.exe"};
        QTest::newRow("a name shared by two") << "zoom" << QStringList{"Zoom.exe", "ZoomLauncher.exe"};
    }
    void searchFindsOfferedProgramsByNameAndByImage() {
        QFETCH(QString, query);
        QFETCH(QStringList, passing);
        Rig rig = rigWithNamedPrograms();
        rig.open({}, {}, {}, false);
        rig.picker->setQuery(query);
        QCOMPARE(rig.rowEntries(), passing);
    }

    void storedEntriesAreCarriedOverToTheOfferedImages_data() {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("carried");
        QTest::newRow("a name with the suffix")
            << QStringList{"Microsoft Edge.exe"} << QStringList{"msedge.exe"};
        QTest::newRow("a name alone") << QStringList{"Microsoft Edge"} << QStringList{"msedge.exe"};
        QTest::newRow("a name in other letter case")
            << QStringList{"microsoft EDGE.EXE"} << QStringList{"msedge.exe"};
        QTest::newRow("an image in other letter case")
            << QStringList{"MSEDGE.EXE"} << QStringList{"msedge.exe"};
        QTest::newRow("a name beside its image is kept once")
            << QStringList{"Microsoft Edge.exe", "a.exe", "msedge.exe", "MSEDGE.exe"}
            << QStringList{"msedge.exe", "a.exe"};
        QTest::newRow("order kept") << QStringList{"b.exe", "Telegram Desktop", "a.exe"}
                                    << QStringList{"b.exe", "Telegram.exe", "a.exe"};
        QTest::newRow("a name two programs share stays") << QStringList{"Zoom"} << QStringList{"Zoom"};
        QTest::newRow("an image stays although another program has that name")
            << QStringList{"Zoom.exe"} << QStringList{"Zoom.exe"};
        QTest::newRow("entries of no offered program stay, repeats included")
            << QStringList{"Old.exe", "old.exe", "Old.exe"} << QStringList{"Old.exe", "old.exe", "Old.exe"};
    }
    void storedEntriesAreCarriedOverToTheOfferedImages() {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, carried);
        Rig rig = rigWithNamedPrograms();
        rig.open(stored, stored, stored, false);
        QCOMPARE(rig.picker->result().directApps, carried);
        QCOMPARE(rig.picker->result().vpnApps, carried);
        QCOMPARE(rig.picker->result().dpiApps, carried);
    }

    void theSavedConfigurationHoldsTheCarriedOverEntries() {
        Rig rig = rigWithNamedPrograms();
        AppConfigModel stored;
        stored.vpnApps = {QStringLiteral("Microsoft Edge.exe"), QStringLiteral("Telegram.exe")};
        QVERIFY(runTask(rig.controller->saveConfig(stored)).has_value());
        rig.picker->openOnConfiguration();
        QTRY_VERIFY(!rig.picker->loading());
        QCOMPARE(rig.picker->configWithResult().vpnApps, (QStringList{"msedge.exe", "Telegram.exe"}));
    }

    void entriesOfOneProgramInOtherLetterCaseAreOne() {
        Rig rig = rigWithNamedPrograms();
        rig.open({}, {QStringLiteral("Tool.EXE")}, {}, false);
        rig.picker->setQuery(QStringLiteral("tool.exe"));
        rig.picker->_addManualApp();
        QCOMPARE(rig.picker->directApps(), QStringList{"tool.exe"});
        QCOMPARE(rig.picker->vpnApps(), QStringList());
        // Typed in other letter case, an offered program is that program: not offered twice.
        rig.picker->setQuery(QStringLiteral("MSEDGE.EXE"));
        QVERIFY(!rig.picker->manualAddVisible());
        rig.picker->_addManualApp();
        QCOMPARE(rig.picker->allApps().filter(QStringLiteral("msedge.exe"), Qt::CaseInsensitive).size(), 1);
        QCOMPARE(rig.picker->directApps(), (QStringList{"msedge.exe", "tool.exe"}));
    }

    void manualEntriesJoinTheOfferedListInTheOrderOfTheNamesShown() {
        Rig rig = rigWithNamedPrograms();
        rig.open({}, {}, {}, false);
        rig.picker->setQuery(QStringLiteral("Notes.exe"));
        rig.picker->_addManualApp();
        QCOMPARE(rig.picker->allApps(), (QStringList{"chrome.exe", "msedge.exe", "Notes.exe", "Telegram.exe",
                                                     "Zoom.exe", "ZoomLauncher.exe"}));
    }

    void resultReplacesTheThreeListsOfAConfiguration() {
        Rig rig;
        rig.open({"d"}, {"v"}, {"p"}, false);
        AppConfigModel config;
        config.vlessLink = QStringLiteral("vless://x");
        config.directApps = {QStringLiteral("old")};
        const AppConfigModel applied = rig.picker->result().appliedTo(config);
        QCOMPARE(applied.vlessLink, config.vlessLink);
        QCOMPARE(applied.directApps, QStringList{"d"});
        QCOMPARE(applied.vpnApps, QStringList{"v"});
        QCOMPARE(applied.dpiApps, QStringList{"p"});
    }
};

QTEST_GUILESS_MAIN(AppSelectionViewModelTest)
#include "app_selection_view_model_test.moc"
