// Application discovery on Windows: the folders named by the environment, with a Cyrillic user
// name and the Russian OneDrive desktop, read through the system's wide file functions; real
// shortcuts made with the shell's link object, offered under their own names and routed by their
// targets' image names; and the machine's shared desktop and Start menu.

#include "app_discovery.h"
#include "platform.h"
#include "win32_test_support.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <objbase.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using Programs = std::vector<InstalledProgram>;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    write_bytes(file, "");
}

// COM for the test's own thread, as a program that uses the shell would have it.
class ComApartment {
public:
    ComApartment() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(result_)) {
            ::CoUninitialize();
        }
    }

private:
    HRESULT result_;
};

// Saves a shortcut to `target` through the shell's link object, as an installer makes one.
void make_shortcut(const fs::path& file, const fs::path& target) {
    fs::create_directories(file.parent_path());
    IShellLinkW* link = nullptr;
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                             reinterpret_cast<void**>(&link))));
    IPersistFile* persist = nullptr;
    HRESULT path_set = link->SetPath(target.c_str());
    HRESULT queried = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist));
    HRESULT saved = SUCCEEDED(queried) ? persist->Save(file.c_str(), TRUE) : queried;
    if (persist != nullptr) {
        persist->Release();
    }
    link->Release();
    ASSERT_TRUE(SUCCEEDED(path_set)) << platform::path_to_utf8(target);
    ASSERT_TRUE(SUCCEEDED(saved)) << platform::path_to_utf8(file);
}

// Every folder variable the scan reads, pointed into a scratch folder whose user has a
// Cyrillic name; only this process's environment changes.
class CyrillicUserFolders {
public:
    fs::path root() const { return scratch_.path(); }
    fs::path profile() const {
        return scratch_.path() / "Users" / platform::path_from_utf8("Тестовый_Пользователь");
    }
    fs::path local() const { return profile() / "AppData" / "Local"; }
    fs::path desktop() const { return profile() / "Desktop"; }
    fs::path start_menu() const {
        return profile() / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
    }
    fs::path program_files() const { return scratch_.path() / "Program Files"; }
    fs::path program_data() const { return scratch_.path() / "ProgramData"; }

private:
    ScratchFolder scratch_;
    std::string profile_text_ = platform::path_to_utf8(profile());
    std::string local_text_ = platform::path_to_utf8(local());
    std::string program_files_text_ = platform::path_to_utf8(program_files());
    std::string program_data_text_ = platform::path_to_utf8(program_data());
    ScopedVariable profile_{"USERPROFILE", profile_text_.c_str()};
    ScopedVariable local_{"LocalAppData", local_text_.c_str()};
    ScopedVariable program_files_{"ProgramFiles", program_files_text_.c_str()};
    ScopedVariable program_files_x86_{"ProgramFiles(x86)", nullptr};
    ScopedVariable program_data_{"ProgramData", program_data_text_.c_str()};
};

// The scan of the folders named by the environment alone: the machine's shared folders, which
// the system names whatever the environment says, belong to the Wine prefix and not to the test.
AppScanFolders environment_folders_only() {
    auto folders = app_scan_folders_from_environment();
    for (auto shared : {platform::KnownFolder::PublicDesktop, platform::KnownFolder::CommonPrograms}) {
        if (auto folder = platform::known_folder(shared)) {
            std::erase(folders.shortcuts, *folder);
        }
    }
    return folders;
}

TEST(AppDiscovery, FindsProgramsAndShortcutsOfACyrillicUserIncludingTheRussianOneDriveDesktop) {
    CyrillicUserFolders folders;
    touch(folders.local() / "Programs" / platform::path_from_utf8("Яндекс") /
          platform::path_from_utf8("Браузер.exe"));
    touch(folders.profile() / "OneDrive" / platform::path_from_utf8("Рабочий стол") /
          platform::path_from_utf8("Госуслуги.lnk"));
    touch(folders.desktop() / platform::path_from_utf8("Мой редактор.lnk"));
    touch(folders.program_files() / "Zoom" / "Zoom.exe");
    touch(folders.program_data() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Paint.lnk");

    auto names = scan_installed_apps(environment_folders_only()).names;
    EXPECT_EQ(names, (std::set<std::string>{"Paint", "Zoom", "Браузер", "Госуслуги", "Мой редактор"}));
}

TEST(AppDiscovery, ShortcutsAreOfferedUnderTheirNamesAndRoutedByTheirTargetsImages) {
    ComApartment apartment;
    CyrillicUserFolders folders;
    auto edge = folders.program_files() / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    auto browser = folders.local() / "Programs" / platform::path_from_utf8("Яндекс") /
                   platform::path_from_utf8("Браузер.exe");
    auto documents = folders.profile() / "Documents";
    auto readme = folders.program_files() / "Tool" / "readme.txt";
    touch(edge);
    touch(browser);
    touch(readme);
    fs::create_directories(documents);
    make_shortcut(folders.desktop() / "Microsoft Edge.lnk", edge);
    make_shortcut(folders.start_menu() / platform::path_from_utf8("Яндекс") /
                      platform::path_from_utf8("Яндекс Браузер.lnk"),
                  browser);
    make_shortcut(folders.desktop() / platform::path_from_utf8("Документы.lnk"), documents);
    make_shortcut(folders.desktop() / "Tool Readme.lnk", readme);

    auto found = scan_installed_apps(environment_folders_only());
    // msedge.exe is also found in the program folder, under its file name; the shortcut's name
    // wins. The folder and the document are not programs.
    EXPECT_EQ(found.programs,
              (Programs{{"Microsoft Edge", "msedge.exe"}, {"Яндекс Браузер", "Браузер.exe"}}));
    EXPECT_EQ(found.names, (std::set<std::string>{"Microsoft Edge", "Tool Readme", "msedge", "Браузер",
                                                  "Документы", "Яндекс Браузер"}));
}

TEST(AppDiscovery, SharedDesktopAndStartMenuOfferTheirShortcutsOnceWhateverTheLetterCase) {
    ComApartment apartment;
    ScratchFolder scratch;
    auto public_desktop = scratch.path() / "Public" / "Desktop";
    auto common_programs = scratch.path() / "ProgramData" / "Start Menu" / "Programs";
    auto telegram = scratch.path() / "Program Files" / "Telegram Desktop" / "Telegram.exe";
    touch(telegram);
    make_shortcut(public_desktop / "Telegram.lnk", telegram);
    make_shortcut(common_programs / "Telegram Desktop" / "Telegram Desktop.lnk",
                  scratch.path() / "PROGRAM FILES" / "TELEGRAM DESKTOP" / "TELEGRAM.EXE");
    make_shortcut(common_programs / platform::path_from_utf8("Сайт.lnk"), scratch.path());

    AppScanFolders shared{std::nullopt, {}, {public_desktop, common_programs}};
    EXPECT_EQ(scan_installed_apps(shared).programs, (Programs{{"Telegram", "Telegram.exe"}}));
}

TEST(AppDiscovery, TheMachinesSharedDesktopAndStartMenuAreScannedAsTheSystemNamesThem) {
    CyrillicUserFolders folders;
    auto public_desktop = platform::known_folder(platform::KnownFolder::PublicDesktop);
    auto common_programs = platform::known_folder(platform::KnownFolder::CommonPrograms);
    ASSERT_TRUE(public_desktop && common_programs);
    auto shortcuts = app_scan_folders_from_environment().shortcuts;
    ASSERT_GE(shortcuts.size(), 2U);
    // After the folders of the environment; the common Start menu is another folder here, since
    // ProgramData points into the scratch folder.
    EXPECT_EQ(shortcuts.at(shortcuts.size() - 2), *public_desktop);
    EXPECT_EQ(shortcuts.back(), *common_programs);
}

TEST(AppDiscovery, AFolderNamedTwiceIsScannedOnce) {
    auto common_programs = platform::known_folder(platform::KnownFolder::CommonPrograms);
    ASSERT_TRUE(common_programs);
    // ProgramData named as the system's own, in other letter case and with a trailing separator.
    auto program_data = common_programs->parent_path().parent_path().parent_path().parent_path();
    auto text = platform::path_to_utf8(program_data);
    for (auto& character : text) {
        character = static_cast<char>(std::toupper(static_cast<unsigned char>(character)));
    }
    text += "\\";
    ScopedVariable variable{"ProgramData", text.c_str()};
    auto shortcuts = app_scan_folders_from_environment().shortcuts;
    auto lower_text = [](const fs::path& folder) {
        auto folded = platform::path_to_utf8(folder.lexically_normal());
        for (auto& character : folded) {
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        }
        return folded;
    };
    EXPECT_EQ(std::ranges::count_if(
                  shortcuts,
                  [&](const fs::path& folder) { return lower_text(folder) == lower_text(*common_programs); }),
              1);
}

TEST(AppDiscovery, ShortcutsAreReadOnAThreadThatAlreadyUsesTheMultithreadedApartment) {
    ScratchFolder scratch;
    auto tool = scratch.path() / "Tools" / "tool.exe";
    touch(tool);
    {
        ComApartment apartment;
        make_shortcut(scratch.path() / "Desktop" / "My Tool.lnk", tool);
    }
    Programs programs;
    std::thread reader([&] {
        HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        programs =
            scan_installed_apps(AppScanFolders{std::nullopt, {}, {scratch.path() / "Desktop"}}).programs;
        if (SUCCEEDED(initialised)) {
            ::CoUninitialize();
        }
    });
    reader.join();
    EXPECT_EQ(programs, (Programs{{"My Tool", "tool.exe"}}));
}

} // namespace
} // namespace quorvel::testing
