// Application discovery on Windows: the folders named by the environment, with a Cyrillic user
// name and the Russian OneDrive desktop, read through the system's wide file functions.

#include "app_discovery.h"
#include "platform.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    write_bytes(file, "");
}

// Every folder variable the scan reads, pointed into a scratch folder whose user has a
// Cyrillic name; only this process's environment changes.
class CyrillicUserFolders {
public:
    fs::path profile() const {
        return scratch_.path() / "Users" / platform::path_from_utf8("Тестовый_Пользователь");
    }
    fs::path local() const { return profile() / "AppData" / "Local"; }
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

TEST(AppDiscovery, FindsProgramsAndShortcutsOfACyrillicUserIncludingTheRussianOneDriveDesktop) {
    CyrillicUserFolders folders;
    touch(folders.local() / "Programs" / platform::path_from_utf8("Яндекс") /
          platform::path_from_utf8("Браузер.exe"));
    touch(folders.profile() / "OneDrive" / platform::path_from_utf8("Рабочий стол") /
          platform::path_from_utf8("Госуслуги.lnk"));
    touch(folders.profile() / "Desktop" / platform::path_from_utf8("Мой редактор.lnk"));
    touch(folders.program_files() / "Zoom" / "Zoom.exe");
    touch(folders.program_data() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Paint.lnk");

    auto names = scan_installed_apps(app_scan_folders_from_environment());
    EXPECT_EQ(names, (std::set<std::string>{"Paint", "Zoom", "Браузер", "Госуслуги", "Мой редактор"}));
}

} // namespace
} // namespace quorvel::testing
