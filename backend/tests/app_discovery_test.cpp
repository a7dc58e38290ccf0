// Installed-application discovery: display names from file names, and "list-apps" over fixture
// trees in a temporary folder that the folder environment variables point at. Shortcuts here are
// the POSIX stand-in: a text file holding the target's path.

#include "app_discovery.h"
#include "backend_process.h"
#include "json_text.h"
#include "platform.h"
#include "temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// ---- app_display_name -------------------------------------------------------------------------

struct DisplayNameCase {
    // Becomes the last part of the test's name through the generator lambda, so each label must be
    // unique in the table and hold nothing but letters, digits and underscores, as GoogleTest
    // requires.
    const char* label;
    std::string stem;
    // An empty string here means the stem gives no usable name; the scan tests below show such
    // files left out of the list.
    std::string expected;
};

class AppDisplayName : public ::testing::TestWithParam<DisplayNameCase> {};

TEST_P(AppDisplayName, TurnsTheStemIntoTheNameShown) {
    EXPECT_EQ(app_display_name(GetParam().stem), GetParam().expected);
}

// Several rows pin an order of steps. "chatgpt codex" gives "Codex" although "chatgpt" stands
// first in the text, so the order of the known names decides. "a.ex.lnke" holds no ".exe" at
// first; cutting ".lnk" then joins the rest into "a.exe", which stays, so ".exe" is not looked for
// again. "sber" followed by a marker character still gives its known name, so known names are
// matched before broken text is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppDisplayName,
    ::testing::Values(DisplayNameCase{"PlainNameStaysAsItIs", "Telegram Desktop", "Telegram Desktop"},
                      DisplayNameCase{"DashesAndUnderscoresBecomeSpaces", "my_tool-x64", "my tool x64"},
                      DisplayNameCase{"ConsecutiveSeparatorsGiveSeveralSpaces", "a__b-_c", "a  b  c"},
                      DisplayNameCase{"OneCEnterpriseByLatinC", "1cv8", "1С:Предприятие"},
                      DisplayNameCase{"OneCEnterpriseByCyrillicEs", "1С Бухгалтерия", "1С:Предприятие"},
                      DisplayNameCase{"SberMeansSberbank", "SberBusiness", "Сбербанк"},
                      DisplayNameCase{"GosuslugiInCyrillic", "Gosuslugi", "Госуслуги"},
                      DisplayNameCase{"WindowsMail", "WindowsMail", "Почта Windows"},
                      DisplayNameCase{"FirstWellKnownRowWins", "chatgpt codex", "Codex"},
                      DisplayNameCase{"OpenAiMeansChatGpt", "OpenAI Desktop", "ChatGPT"},
                      DisplayNameCase{"WellKnownDespiteSkipWords", "Codex Setup", "Codex"},
                      DisplayNameCase{"OnlyUnderscoreIsEmpty", "_", ""},
                      DisplayNameCase{"OnlyDashIsEmpty", "-", ""},
                      DisplayNameCase{"EmptyStemIsEmpty", "", ""},
                      DisplayNameCase{"SuffixesRemovedEverywhere", "Tool.exe.lnk", "Tool"},
                      DisplayNameCase{"ExeRemovedBeforeLnk", "a.ex.lnke", "a.exe"},
                      DisplayNameCase{"SuffixRemovalIsCaseSensitive", "Tool.EXE", "Tool.EXE"},
                      DisplayNameCase{"UnicodeWhiteSpaceTrimmed", "\u00A0 Padded \u3000", "Padded"},
                      DisplayNameCase{"BrokenCyrillicPairDropped", "\u0420\u045Fривет", ""},
                      DisplayNameCase{"LatinCapitalEthDropped", "Ð¢ÐµÑ\u0081Ñ‚", ""},
                      DisplayNameCase{"ReplacementCharacterDropped", "Tool\uFFFD", ""},
                      DisplayNameCase{"EveryMarkerPairDropped", "x\u0421\u2039y", ""},
                      DisplayNameCase{"WellKnownNameWinsOverBrokenText", "sber\u00D0", "Сбербанк"},
                      DisplayNameCase{"HalfOfAMarkerPairIsFine", "Рабочий", "Рабочий"}),
    [](const auto& test_case) { return test_case.param.label; });

// ---- list-apps fixtures -----------------------------------------------------------------------

const std::vector<std::string> folder_variables = {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData",
                                                   "USERPROFILE", "ProgramData"};

// Points the folder variables at folders inside a TempHome, restoring them afterwards.
class AppFolders {
public:
    // Every old value is saved before the first variable is changed. The new values are built from
    // home_, which already exists here because members are constructed before the constructor body
    // runs.
    AppFolders() {
        for (const auto& name : folder_variables) {
            // The pointer from getenv may stop being valid once the environment changes, so the
            // text is copied into a string. A null pointer is stored as nullopt, which keeps an
            // unset variable apart from one set to an empty text.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        set("ProgramFiles", program_files());
        set("ProgramFiles(x86)", program_files_x86());
        set("LocalAppData", local());
        set("USERPROFILE", profile());
        set("ProgramData", program_data());
    }
    // Each object restores the environment once. A copy would restore it a second time, perhaps
    // while another object's folders are still in use.
    AppFolders(const AppFolders&) = delete;
    AppFolders& operator=(const AppFolders&) = delete;
    // The body runs before the members are destroyed, so the variables stop pointing into home_
    // before home_ goes away. Variables that were unset at the start are removed again rather than
    // left empty.
    ~AppFolders() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // These accessors only compute paths from home_, never from the environment, and create
    // nothing. A test can therefore unset a variable and still name the folder it used to point
    // at.
    fs::path program_files() const { return home_.root() / "Program Files"; }
    fs::path program_files_x86() const { return home_.root() / "Program Files (x86)"; }
    // Lies directly under the root and not under profile(), unlike a usual Windows layout.
    // Dropping USERPROFILE therefore leaves the packages and the local programs in the scan.
    fs::path local() const { return home_.root() / "AppData" / "Local"; }
    fs::path packages() const { return local() / "Packages"; }
    fs::path local_programs() const { return local() / "Programs"; }
    fs::path profile() const { return home_.root() / "Users" / "user"; }
    fs::path desktop() const { return profile() / "Desktop"; }
    fs::path onedrive_russian_desktop() const {
        return profile() / "OneDrive" / platform::path_from_utf8("Рабочий стол");
    }
    fs::path onedrive_desktop() const { return profile() / "OneDrive" / "Desktop"; }
    fs::path user_start_menu() const {
        return profile() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }
    fs::path program_data() const { return home_.root() / "ProgramData"; }
    // No folder variable points here, so a file in it can show up in a scan only if a link was
    // followed.
    fs::path root_outside() const { return home_.root() / "outside"; }
    fs::path common_start_menu() const {
        return program_data() / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }

    // Const because it changes the process environment and not this object. The destructor undoes
    // the change only for names listed in folder_variables, so other names should not be passed.
    void unset(const std::string& name) const { ::unsetenv(name.c_str()); }
    // An empty value leaves the variable present with an empty text, which is a different case
    // from unset(); the tests use both.
    void set(const std::string& name, const fs::path& value) const {
        ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    // Declared before saved_ and so destroyed after it; the paths handed to set() stay meaningful
    // for the whole life of the object.
    TempHome home_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Tests pass paths whose parent folders do not exist yet and rely on write_bytes to make them. In
// a .lnk file the two letters are read as a target path, and since "MZ" does not end in .exe, such
// a shortcut adds a name but no program.
void touch(const fs::path& file) {
    write_bytes(file, "MZ");
}

// The variables are read anew on each call, so changes made after the fixture was built take
// effect. The names are copied in the order the scan gives them, so comparing vectors checks the
// sorting too.
std::vector<std::string> list_apps() {
    auto names = scan_installed_apps(app_scan_folders_from_environment()).names;
    return {names.begin(), names.end()};
}

using Names = std::vector<std::string>;
using Programs = std::vector<InstalledProgram>;

// Runs a whole scan of its own; a test that calls both this and list_apps() compares two scans of
// the same tree.
Programs list_programs() {
    return scan_installed_apps(app_scan_folders_from_environment()).programs;
}

// A stand-in shortcut to `target`.
void shortcut(const fs::path& file, const fs::path& target) {
    // The target need not exist, and most tests never create it. The scan has to leave out the
    // final newline, or the image would not come out as plain "msedge.exe".
    write_bytes(file, platform::path_to_utf8(target) + "\n");
}

TEST(ListApps, FindsTheNamesOfEveryKindOfPlaceSortedAndWithoutDuplicates) {
    AppFolders folders;
    // The one folder name matches two known titles, "openai" and "codex", which is why both
    // ChatGPT and Codex are expected below.
    fs::create_directories(folders.packages() / "OpenAI.Codex_2p2nqsd0c76g0");
    touch(folders.program_files() / "Telegram" / "my_tool-x64.exe");
    touch(folders.program_files() / "1cv8" / "bin" / "1cv8.exe");
    touch(folders.program_files_x86() / "Zoom" / "Zoom.exe");
    touch(folders.local_programs() / platform::path_from_utf8("Яндекс") /
          platform::path_from_utf8("Браузер.exe"));
    touch(folders.desktop() / "Telegram Desktop.lnk");
    touch(folders.desktop() / "SberBusiness.lnk");
    touch(folders.onedrive_russian_desktop() / "Gosuslugi.lnk");
    touch(folders.onedrive_desktop() / "Zoom.lnk"); // a duplicate of the program
    touch(folders.user_start_menu() / "Tools" / "Notepad++.lnk");
    touch(folders.common_start_menu() / "Accessories" / "Paint.lnk");

    // The order is that of the UTF-8 bytes: digits, then capitals, then small Latin letters, then
    // Cyrillic. That puts "my tool x64" after "Zoom" and before "Браузер".
    EXPECT_EQ(list_apps(),
              (Names{"1С:Предприятие", "ChatGPT", "Codex", "Notepad++", "Paint", "Telegram Desktop", "Zoom",
                     "my tool x64", "Браузер", "Госуслуги", "Сбербанк"}));
}

TEST(ListApps, PackageEntriesOfEitherKindAddEveryMatchingTitle) {
    AppFolders folders;
    fs::create_directories(folders.packages() / "OpenAI.ChatGPT-Desktop_2p2nqsd0c76g0");
    // A plain file, not a folder, and not an executable either: only its name counts among the
    // packages. The calculator folder matches no known title and adds nothing.
    touch(folders.packages() / "codex-notes.txt");
    fs::create_directories(folders.packages() / "Microsoft.WindowsCalculator_8wekyb3d8bbwe");
    EXPECT_EQ(list_apps(), (Names{"ChatGPT", "Codex"}));
}

// "CodexSetup.exe" is dropped for its "setup" although its display name would be the known
// "Codex". "unins000.exe" contains no skip word and stays. "Tool.EXE" gives "Tool", so the
// extension is matched in any letter case and cut off before app_display_name, which would leave
// ".EXE" in place.
TEST(ListApps, ProgramFoldersTestSkipWordsOnTheRawFileName) {
    AppFolders folders;
    for (auto name :
         {"unins000.exe", "Uninstall.exe", "updater.exe", "elevation_service.exe", "CodexSetup.exe",
          "crashpad_handler.exe", "Tool.EXE", "readme.txt", ".exe", "Helper Tool.exe"}) {
        touch(folders.program_files() / "App" / name);
    }
    EXPECT_EQ(list_apps(), (Names{"Tool", "unins000"}));
}

// The reverse of the program folders: "Codex Setup" first becomes "Codex", which holds no skip
// word, so it is kept, while "Foo Helper" and "Update Center" still hold theirs. Stems that turn
// into an empty name are dropped, and "Notes.url" has an extension that is not collected.
TEST(ListApps, ShortcutFoldersTestSkipWordsOnTheDisplayName) {
    AppFolders folders;
    for (auto name : {"Codex Setup.lnk", "Foo Helper.lnk", "Update Center.exe", "_.lnk", "-.lnk", "   .lnk",
                      "\u0420\u045Fривет.lnk", "Calendar.LNK", "Notes.url"}) {
        touch(folders.desktop() / name);
    }
    EXPECT_EQ(list_apps(), (Names{"Calendar", "Codex"}));
}

// The byte E9 followed by a dot is not valid UTF-8. In a program name it turns into the
// replacement character, which makes app_display_name return an empty name unless a known part
// such as "sber" matches first.
TEST(ListApps, NamesThatAreNotUtf8AreLeftOutOfShortcutsAndReplacedInPrograms) {
    AppFolders folders;
    touch(folders.desktop() / "caf\xE9.lnk");
    touch(folders.program_files() / "caf\xE9.exe");  // the whole name, with a replacement, is dropped
    touch(folders.program_files() / "sber\xE9.exe"); // but a well-known part still shows
    EXPECT_EQ(list_apps(), (Names{"Сбербанк"}));
}

TEST(ListApps, WithoutUserProfileOnlyProgramsCommonStartMenuAndPackagesCount) {
    AppFolders folders;
    fs::create_directories(folders.packages() / "OpenAI.ChatGPT");
    touch(folders.program_files() / "Editor.exe");
    touch(folders.desktop() / "Desktop Only.lnk");
    touch(folders.user_start_menu() / "User Menu Only.lnk");
    touch(folders.common_start_menu() / "Common.lnk");
    // Unset only after the files exist, so the desktop and the user start menu are really there
    // and are missed only because the variable is gone.
    folders.unset("USERPROFILE");
    EXPECT_EQ(list_apps(), (Names{"ChatGPT", "Common", "Editor"}));
}

TEST(ListApps, UnsetOrEmptyVariablesDropTheirFolders) {
    AppFolders folders;
    touch(folders.program_files() / "Editor.exe");
    touch(folders.local_programs() / "Local.exe");
    fs::create_directories(folders.packages() / "OpenAI.Codex");
    folders.unset("ProgramFiles");
    // One variable feeds both the packages and the local programs, so both drop out. If an empty
    // value were used as a path, "Programs" would become relative to the current folder.
    folders.set("LocalAppData", "");
    EXPECT_EQ(list_apps(), Names{});
}

// The order is part of the contract: the first shortcut found for an image gives its name, and a
// folder that fills a cap leaves less room for the later ones.
TEST(ListApps, ScanFoldersFollowTheEnvironmentInScanOrder) {
    AppFolders folders;
    auto scan = app_scan_folders_from_environment();
    EXPECT_EQ(scan.packages, folders.packages());
    EXPECT_EQ(scan.programs, (std::vector<fs::path>{folders.program_files(), folders.program_files_x86(),
                                                    folders.local_programs()}));
    EXPECT_EQ(scan.shortcuts, (std::vector<fs::path>{folders.desktop(), folders.onedrive_russian_desktop(),
                                                     folders.onedrive_desktop(), folders.user_start_menu(),
                                                     folders.common_start_menu()}));
}

TEST(ListApps, LinksAreNeitherFollowedNorCounted) {
    AppFolders folders;
    auto app = folders.program_files() / "App";
    touch(app / "Real.exe");
    touch(folders.root_outside() / "Outside.exe");
    // Following this link would lead back into App again and again, and program folders have no
    // depth limit to stop the walk.
    fs::create_directory_symlink(folders.program_files(), app / "loop");     // a loop
    fs::create_directory_symlink(folders.root_outside(), app / "elsewhere"); // a folder elsewhere
    fs::create_symlink(app / "Real.exe", app / "Linked.exe");                // a linked file
    // No file is placed on the desktop in this test, so the folder has to be made before a link
    // can be put in it.
    fs::create_directories(folders.desktop());
    fs::create_directory_symlink(folders.root_outside(), folders.desktop() / "elsewhere");
    EXPECT_EQ(list_apps(), (Names{"Real"}));
}

TEST(ListApps, ShortcutFoldersAreWalkedSixLevelsDeepAndProgramFoldersToAnyDepth) {
    AppFolders folders;
    // The desktop itself counts as the first level, so folder "5" is the sixth and its shortcut is
    // found, while folder "6" is the seventh and is not entered.
    auto six_deep = folders.desktop() / "1" / "2" / "3" / "4" / "5";
    touch(six_deep / "Six.lnk");
    touch(six_deep / "6" / "Seven.lnk");
    auto program = folders.program_files();
    for (int level = 0; level < 40; ++level) {
        program /= "level";
    }
    touch(program / "Deep.exe");
    EXPECT_EQ(list_apps(), (Names{"Deep", "Six"}));
}

// Builds a folder chain whose full path is longer than the system allows, so that not even an
// administrator can open its deepest folder by path.
void make_too_long_chain(const fs::path& start, const std::string& file_name) {
    // The current folder belongs to the whole process, so it is remembered here and put back at
    // the end; other tests may depend on it.
    auto previous = fs::current_path();
    fs::create_directories(start);
    fs::current_path(start);
    // 25 folders of 200 letters plus a separator each make 5025 characters, more than the 4096
    // Linux allows in one path, while each single name stays under the usual limit of 255.
    const std::string segment(200, 'd');
    for (int level = 0; level < 25; ++level) {
        ::mkdir(segment.c_str(), 0755);
        // Stepping into each folder keeps the next call's path short and relative; naming the
        // whole chain in one call would fail.
        fs::current_path(segment);
    }
    std::ofstream(file_name) << "MZ";
    fs::current_path(previous);
}

TEST(ListApps, UnreadableFoldersArePassedOverAndTheScanGoesOn) {
    AppFolders folders;
    touch(folders.program_files() / "A" / "Before.exe");
    // Placed between A and C so that a scan which gave up at the first error could miss "After".
    // Its file is expected in neither list, since the path is too long for an administrator as
    // well.
    make_too_long_chain(folders.program_files() / "B", "Unreachable.exe");
    touch(folders.program_files() / "C" / "After.exe");
    auto locked = folders.program_files() / "D";
    touch(locked / "Locked.exe");
    fs::permissions(locked, fs::perms::none);
    touch(folders.desktop() / "Desktop.lnk");

    auto names = list_apps();
    // Access is given back right after the scan, before the comparison, so that the temporary tree
    // can be removed whatever the result.
    fs::permissions(locked, fs::perms::owner_all);
    run_program("/bin/rm",
                {"-rf", platform::path_to_utf8(folders.program_files() / "B")}); // beyond remove_all's reach
    bool administrator = ::geteuid() == 0; // reads the locked folder regardless of its permissions
    auto expected =
        administrator ? Names{"After", "Before", "Desktop", "Locked"} : Names{"After", "Before", "Desktop"};
    EXPECT_EQ(names, expected);
}

// Needs at least program_scan_cap files in the first folder, and enough desktop files to go from
// program_scan_cap + 2 names up to shortcut_scan_cap. The differing prefixes keep the names
// distinct, as duplicates would merge and spoil the counts.
TEST(ListApps, CapsEndEachWalkAndLaterFoldersAddOneNameEach) {
    AppFolders folders;
    for (int index = 0; index < 2100; ++index) {
        touch(folders.program_files() / ("p" + std::to_string(index) + ".exe"));
    }
    for (int index = 0; index < 3; ++index) {
        touch(folders.program_files_x86() / ("x" + std::to_string(index) + ".exe"));
        touch(folders.local_programs() / ("l" + std::to_string(index) + ".exe"));
    }
    auto programs_only = list_apps();
    // The first folder stops at the cap. The walk of each of the two later folders still adds one
    // name before it notices that the cap is reached, hence the 2.
    EXPECT_EQ(programs_only.size(), program_scan_cap + 2);

    for (int index = 0; index < 600; ++index) {
        touch(folders.desktop() / ("d" + std::to_string(index) + ".lnk"));
    }
    int later_folder = 0;
    for (const auto& folder : {folders.onedrive_russian_desktop(), folders.onedrive_desktop(),
                               folders.user_start_menu(), folders.common_start_menu()}) {
        // The folder number goes into the file names, so the four folders never offer the same
        // name.
        ++later_folder;
        for (int index = 0; index < 3; ++index) {
            touch(folder / ("s" + std::to_string(later_folder) + "-" + std::to_string(index) + ".lnk"));
        }
    }
    // The shortcut cap counts all names found so far, programs included: the desktop fills the
    // list up to the cap, then the four remaining folders add one name each.
    EXPECT_EQ(list_apps().size(), shortcut_scan_cap + 4);
}

TEST(ListApps, CommandRepliesWithTheNamesAndTheProgramsAsArrays) {
    AppFolders folders;
    shortcut(folders.desktop() / "Telegram Desktop.lnk",
             folders.program_files() / "Telegram" / "Telegram.exe");
    touch(folders.desktop() / "Notes.lnk"); // points at no program
    auto reply = list_apps_command({});
    // Must be an ASSERT, since reading an empty optional on the next line would be undefined.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(encode_compact(*reply), R"({"apps":["Notes","Telegram Desktop"],)"
                                      R"("programs":[{"image":"Telegram.exe","name":"Telegram Desktop"}]})");
}

TEST(ListApps, CommandRepliesWithEmptyListsWhenNothingIsFound) {
    AppFolders folders;
    auto reply = list_apps_command({});
    ASSERT_TRUE(reply.has_value());
    // Both keys stay present with empty arrays, so a client need not handle a missing or null
    // list.
    EXPECT_EQ(encode_compact(*reply), R"({"apps":[],"programs":[]})");
}

TEST(ListApps, TheBackendProgramAnswersTheCommand) {
    AppFolders folders;
    shortcut(folders.desktop() / "Microsoft Edge.lnk", folders.program_files_x86() / "Edge" / "msedge.exe");
    touch(folders.program_files() / "1cv8.exe");
    // Runs the backend as a separate process, which sees the fixture only through the environment
    // it inherits. Compared with the direct call above, the output also carries "ok" and a final
    // newline.
    auto output = run_backend({"list-apps"});
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(
        output.out,
        R"({"apps":["1С:Предприятие","Microsoft Edge"],"ok":true,"programs":[)"
        R"({"image":"1cv8.exe","name":"1С:Предприятие"},{"image":"msedge.exe","name":"Microsoft Edge"}]})"
        "\n");
}

// ---- programs: display name and image name ------------------------------------------------------

TEST(ListPrograms, AShortcutOffersItsOwnNameAndRoutesByItsTargetsImage) {
    AppFolders folders;
    auto edge = folders.program_files_x86() / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    shortcut(folders.desktop() / "Microsoft Edge.lnk", edge);
    shortcut(folders.user_start_menu() / platform::path_from_utf8("Мой редактор.lnk"),
             folders.local_programs() / "Editor" / platform::path_from_utf8("Редактор.exe"));
    // The image is the last part of the target path, and neither target was created, so the scan
    // does not require the program to exist.
    EXPECT_EQ(list_programs(),
              (Programs{{"Microsoft Edge", "msedge.exe"}, {"Мой редактор", "Редактор.exe"}}));
}

// Only the end of the target counts: the web address ends in "?x" and "tool.exe.bat" in ".bat", so
// neither is an executable. "TOOL.EXE" is accepted in capitals and keeps its spelling.
TEST(ListPrograms, ShortcutsToAnythingButAnExecutableAreNotOffered) {
    AppFolders folders;
    shortcut(folders.desktop() / "Documents.lnk", folders.profile() / "Documents");
    shortcut(folders.desktop() / "Report.lnk", folders.profile() / "Report.pdf");
    shortcut(folders.desktop() / "Web Site.lnk", "https://example.com/start.exe?x");
    shortcut(folders.desktop() / "Script.lnk", folders.program_files() / "tool.exe.bat");
    touch(folders.desktop() / "Broken.lnk");
    write_bytes(folders.desktop() / "Empty.lnk", "");
    shortcut(folders.desktop() / "Tool.lnk", folders.program_files() / "Tool" / "TOOL.EXE");
    EXPECT_EQ(list_programs(), (Programs{{"Tool", "TOOL.EXE"}}));
    // The names stay as before, for clients that only read those.
    EXPECT_EQ(list_apps(), (Names{"Broken", "Documents", "Empty", "Report", "Script", "Tool", "Web Site"}));
}

// The program folder is scanned first and gives the image "msedge.exe" with the name "msedge". The
// desktop shortcut matches it ignoring case and replaces the name only; the start menu's "Edge"
// comes later and changes nothing. The plain name list does not merge by image, so it keeps all
// three.
TEST(ListPrograms, OneProgramPerImageNameWhateverItsLetterCase) {
    AppFolders folders;
    touch(folders.program_files() / "Microsoft" / "Edge" / "msedge.exe");
    shortcut(folders.desktop() / "Microsoft Edge.lnk",
             folders.program_files() / "Microsoft" / "Edge" / "MSEDGE.EXE");
    shortcut(folders.common_start_menu() / "Edge.lnk",
             folders.program_files() / "Microsoft" / "Edge" / "msedge.exe");
    // A shortcut's name wins over one made from the file name, and the first shortcut over later
    // ones; the image keeps the spelling it was first found with.
    EXPECT_EQ(list_programs(), (Programs{{"Microsoft Edge", "msedge.exe"}}));
    EXPECT_EQ(list_apps(), (Names{"Edge", "Microsoft Edge", "msedge"}));
}

TEST(ListPrograms, ExecutablesOfProgramAndShortcutFoldersAreTheirOwnImages) {
    AppFolders folders;
    touch(folders.program_files() / "1cv8" / "bin" / "1cv8.exe");
    touch(folders.program_files() / "Tools" / "my_tool-x64.exe");
    // An executable lying in a shortcut folder is no shortcut: its own file name is the image, and
    // nothing is read from it as a target.
    touch(folders.desktop() / "Portable.exe");
    touch(folders.program_files() / "Tools" / "Helper.exe"); // a skip word
    EXPECT_EQ(list_programs(), (Programs{{"1С:Предприятие", "1cv8.exe"},
                                         {"Portable", "Portable.exe"},
                                         {"my tool x64", "my_tool-x64.exe"}}));
}

TEST(ListPrograms, StoreAppsAreOfferedUnderTheirDesktopImages) {
    AppFolders folders;
    // This one folder matches both known titles, so two programs are offered with fixed image
    // names, although no ChatGPT.exe exists in the tree. "Codex.exe" keeps its capital because
    // packages are scanned before "codex.exe" is met.
    fs::create_directories(folders.packages() / "OpenAI.Codex_2p2nqsd0c76g0");
    touch(folders.program_files() / "Codex" / "codex.exe");
    // The fixed title wins over the file name; the image keeps the spelling found first.
    EXPECT_EQ(list_programs(), (Programs{{"ChatGPT", "ChatGPT.exe"}, {"Codex", "Codex.exe"}}));
}

// Programs are merged by image and never by name. Equal names are ordered by image, and "Zoom.exe"
// comes first because a dot sorts before "L".
TEST(ListPrograms, ProgramsWithTheSameNameButOtherImagesAreBothOffered) {
    AppFolders folders;
    touch(folders.program_files() / "A" / "Zoom.exe");
    shortcut(folders.desktop() / "Zoom.lnk", folders.program_files() / "B" / "ZoomLauncher.exe");
    EXPECT_EQ(list_programs(), (Programs{{"Zoom", "Zoom.exe"}, {"Zoom", "ZoomLauncher.exe"}}));
}

} // namespace
} // namespace quorvel::testing
