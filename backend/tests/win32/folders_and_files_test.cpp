// Known folders, the data folder, files and locks of the Windows layer, with folder names outside
// the ANSI code page.

#include "locations.h"
#include "platform.h"
#include "stored_file.h"
#include "win32_test_support.h"

// The socket declarations come before the rest of the system's.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <lmcons.h>
// clang-format on

#include <cerrno>
#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;

constexpr std::string_view cyrillic_name = "Пользователь Тест";

std::string utf8_of(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string user_name() {
    std::wstring name(UNLEN + 1, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::GetUserNameW(name.data(), &size)) {
        return {};
    }
    name.resize(size - 1);
    auto bytes = fs::path(name).u8string();
    return std::string(bytes.begin(), bytes.end());
}

TEST(KnownFolders, BothFoldersAreExistingAbsoluteFoldersWithTheDataFolderUnderTheProfile) {
    auto local = platform::known_folder(KnownFolder::LocalAppData);
    auto profile = platform::known_folder(KnownFolder::Profile);
    ASSERT_TRUE(local && profile);
    for (const auto& folder : {*local, *profile}) {
        EXPECT_TRUE(folder.is_absolute()) << utf8_of(folder);
        EXPECT_TRUE(fs::is_directory(folder)) << utf8_of(folder);
    }
    EXPECT_EQ(utf8_of(*local).rfind(utf8_of(*profile), 0), 0U) << utf8_of(*local);
}

TEST(KnownFolders, DataFolderIsMadeUnderTheUsersOwnNameWhateverItsAlphabet) {
    // The profile is named after the user only in a fresh Wine prefix; a real account's folder
    // may carry another name. The test run names the Wine user in Cyrillic.
    if (!running_under_wine()) {
        GTEST_SKIP() << "creates the data folder of the real user";
    }
    auto profile = platform::known_folder(KnownFolder::Profile);
    ASSERT_TRUE(profile);
    EXPECT_EQ(utf8_of(profile->filename()), user_name());
    auto data = data_dir();
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_TRUE(fs::is_directory(*data));
    EXPECT_EQ(utf8_of(*data).find(user_name()) != std::string::npos, true) << utf8_of(*data);
    auto runtime = runtime_dir();
    ASSERT_TRUE(runtime) << runtime.error().message;
    EXPECT_EQ(*runtime, *data / "runtime");
    append_log("backend.log", "запись журнала");
    auto log = platform::read_whole_file(*data / "logs" / "backend.log");
    ASSERT_TRUE(log) << log.error().message;
    EXPECT_NE(log->find("] запись журнала\n"), std::string::npos);
}

TEST(KnownFolders, ExecutablePathNamesThisProgram) {
    auto path = platform::executable_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "folders_and_files_test.exe");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST(KnownFolders, SystemDriveIsFixedUnlessTheTestVariableNamesAnother) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_SYSTEM_DRIVE", nullptr));
    EXPECT_EQ(platform::system_drive_root(), fs::path(L"C:\\"));
    ScratchFolder scratch;
    auto root = scratch.path() / utf8_path(cyrillic_name);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_SYSTEM_DRIVE", root.c_str()));
    EXPECT_EQ(platform::system_drive_root(), root);
    EXPECT_EQ(legacy_runtime_dir(), root / "VPN" / "QuorvelWindowsClient" / "runtime");
    ::SetEnvironmentVariableW(L"QUORVEL_SYSTEM_DRIVE", nullptr);
}

TEST(Environment, VariablesReadAsUtf8AndUnsetOnesAsNothing) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_TEST_VALUE", fs::path(u8"значение").c_str()));
    EXPECT_EQ(platform::environment_variable("QUORVEL_TEST_VALUE"), "значение");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_TEST_VALUE", nullptr));
    EXPECT_EQ(platform::environment_variable("QUORVEL_TEST_VALUE"), std::nullopt);
}

class Files : public ::testing::Test {
protected:
    fs::path folder() const { return scratch_.path() / utf8_path(cyrillic_name); }
    void SetUp() override { fs::create_directories(folder()); }

    ScratchFolder scratch_;
};

TEST_F(Files, NewFilesAreWrittenOnceAndReadBackWhole) {
    auto file = folder() / utf8_path("данные.json");
    std::string bytes(200'000, 'x');
    bytes += "конец\r\n";
    ASSERT_TRUE(platform::write_new_file(file, bytes, platform::FileAccess::Shared));
    EXPECT_EQ(platform::read_whole_file(file), bytes);
    auto again = platform::write_new_file(file, "other", platform::FileAccess::Shared);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("(os error 80)"), std::string::npos) << again.error().message;
    EXPECT_EQ(platform::read_whole_file(file), bytes);
}

TEST_F(Files, MissingFileFailsWithTheSystemTextAndCode) {
    auto read = platform::read_whole_file(folder() / "absent.json");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.ends_with(" (os error 2)")) << read.error().message;
}

TEST_F(Files, AppendsKeepWhatWasThereAndCreateMissingFiles) {
    auto log = folder() / "core.log";
    ASSERT_TRUE(platform::append_to_file(log, "первая\n"));
    ASSERT_TRUE(platform::append_to_file(log, "second\n"));
    EXPECT_EQ(read_bytes(log), "первая\nsecond\n");
}

TEST_F(Files, OwnerOnlyFileIsReadableByItsWriter) {
    auto file = folder() / "runtime_state.json";
    ASSERT_TRUE(platform::write_new_file(file, "{}", platform::FileAccess::OwnerOnly));
    EXPECT_EQ(platform::read_whole_file(file), "{}");
}

TEST_F(Files, ReplacementRenamesOverAnExistingFile) {
    auto state = folder() / "state.json";
    write_bytes(state, "old");
    for (std::string_view bytes : {"new", "newer"}) {
        ASSERT_TRUE(replace_file(state, bytes, platform::FileAccess::Shared));
        EXPECT_EQ(read_bytes(state), bytes);
    }
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<fs::path>{"state.json"});
}

TEST_F(Files, ReplacingAFolderFailsWithTheRuntimesTextNotAnUnrelatedSystemOne) {
    // The standard library refuses this itself and reports a C runtime value (EISDIR); read as a
    // system code, 21 would say "the device is not ready".
    auto state = folder() / "state.json";
    fs::create_directories(state);
    auto replaced = replace_file(state, "{}", platform::FileAccess::Shared);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message,
              std::generic_category().message(EISDIR) + " (os error " + std::to_string(EISDIR) + ")");
}

TEST_F(Files, PathTextIsUtf8BothWays) {
    // The backend hands paths to programs and into JSON as text (the core's configuration and
    // log paths), which must be UTF-8 whatever the ANSI code page, and reads them back the same.
    auto path = folder() / "sing-box.json";
    auto utf8 = path.u8string();
    auto text = platform::path_to_utf8(path);
    EXPECT_EQ(text, std::string(utf8.begin(), utf8.end()));
    EXPECT_NE(text.find(cyrillic_name), std::string::npos);
    EXPECT_EQ(platform::path_from_utf8(text), path);
    EXPECT_TRUE(platform::write_new_file(platform::path_from_utf8(text), "{}", platform::FileAccess::Shared));
    EXPECT_EQ(read_bytes(path), "{}");
}

TEST_F(Files, LockExcludesOtherHoldersUntilReleased) {
    auto path = folder() / "tunnel.lock";
    auto first = platform::FileLock::acquire(path, false);
    ASSERT_TRUE(first && *first);
    auto second = platform::FileLock::acquire(path, false);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    first->reset();
    auto third = platform::FileLock::acquire(path, true);
    ASSERT_TRUE(third && *third);
}

TEST(ErrorTexts, SystemTextIsFollowedByTheCodeOnOneLine) {
    // Wine words its texts differently from Windows, so only the form is checked.
    for (int code : {int{ERROR_FILE_NOT_FOUND}, int{ERROR_ACCESS_DENIED}, int{WSAECONNREFUSED}}) {
        auto text = platform::os_error_text(code);
        auto suffix = " (os error " + std::to_string(code) + ")";
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        EXPECT_GT(text.size(), suffix.size()) << text;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

} // namespace
} // namespace quorvel::testing
