// Data folders and logs, always under a temporary home.

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

#include "backend_process.h"
#include "locations.h"
#include "temp_home.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// The first assertion proves the temporary home starts without the folder, so the folders found at
// the end were made by the three calls and not by the fixture.
TEST(DataFolders, AreCreatedUnderLocalAppDataOnFirstUse) {
    TempHome home;
    ASSERT_FALSE(fs::exists(home.data_dir()));
    EXPECT_EQ(data_dir().value(), home.data_dir());
    EXPECT_EQ(logs_dir().value(), home.data_dir() / "logs");
    EXPECT_EQ(runtime_dir().value(), home.data_dir() / "runtime");
    EXPECT_TRUE(fs::is_directory(home.data_dir() / "logs"));
    EXPECT_TRUE(fs::is_directory(home.data_dir() / "runtime"));
}

TEST(DataFolders, ExistingFolderIsUsedUnchanged) {
    TempHome home;
    // Writing here before any data_dir() call makes the folder exist already; the marker file then
    // shows that the call neither empties nor replaces it.
    write_bytes(home.data_dir() / "keep.txt", "kept");
    EXPECT_EQ(data_dir().value(), home.data_dir());
    EXPECT_EQ(read_bytes(home.data_dir() / "keep.txt"), "kept");
}

TEST(DataFolders, FallBackToTheProfileWhenLocalAppDataIsUnknown) {
    TempHome home;
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home.home().c_str(), 1);
    // HOME was pointed back into the temporary home after XDG_DATA_HOME was removed, so the
    // fallback folder is created there and not in the real profile.
    EXPECT_EQ(data_dir().value(), home.home() / ".local" / "share" / "QuorvelUnified");
}

TEST(DataFolders, FailWhenNoFolderCanBeNamed) {
    TempHome home;
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(data_dir().error().message, "cannot resolve data directory");
    // logs_dir() builds on the data folder, so it must hand on the same error instead of wording
    // its own.
    EXPECT_EQ(logs_dir().error().message, "cannot resolve data directory");
}

TEST(DataFolders, CreationFailureCarriesTheOsText) {
    TempHome home;
    // A plain file occupies the folder's name, which makes creation fail at the operating system.
    write_bytes(home.local_app_data() / "QuorvelUnified", "a file where the folder belongs");
    auto folder = data_dir();
    ASSERT_FALSE(folder.has_value());
    // The text and number depend on the system, so the pattern fixes the shape alone: some words,
    // then "(os error N)".
    EXPECT_TRUE(std::regex_match(folder.error().message, std::regex(".+ \\(os error [0-9]+\\)")))
        << folder.error().message;
}

TEST(RuntimeAssetDirs, ListTheExecutableFolderThenItsAssetsThenTheDevelopmentFolder) {
    TempHome home;
    // The link names the running test program, which gives an expected folder that does not come
    // from the code under test.
    auto executable_folder = fs::read_symlink("/proc/self/exe").parent_path();
    std::vector<fs::path> expected{executable_folder, executable_folder / "runtime_assets" / "sing-box",
                                   home.system_drive() / "VPN" / "QuorvelUnified" / "runtime_assets" / "sing-box"};
    EXPECT_EQ(runtime_asset_dirs(), expected);
}

TEST(FixedFolders, LiveUnderTheSystemDrive) {
    TempHome home;
    EXPECT_EQ(legacy_state_file(), home.system_drive() / "VPN" / "QuorvelWindowsClient" / "state.json");
    EXPECT_EQ(legacy_runtime_dir(), home.system_drive() / "VPN" / "QuorvelWindowsClient" / "runtime");
}

TEST(AppendLog, WritesTimestampedLinesAndKeepsEarlierContent) {
    TempHome home;
    write_bytes(home.data_dir() / "logs" / "backend.log", "earlier\n");
    // The clock is read on both sides of the calls, so each stamp must fall between the two
    // readings, both ends included.
    auto before = unix_now();
    append_log("backend.log", "VPN stopped");
    // A line break inside a message is kept as it is: the entry spans two lines under one stamp.
    append_log("backend.log", "two\nlines");
    auto after = unix_now();

    auto text = read_bytes(home.data_dir() / "logs" / "backend.log");
    std::smatch match;
    // regex_match has to cover the whole text, so an extra or lost line fails. The match points
    // into text, which must therefore stay alive and unchanged while the groups are read.
    ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(earlier\n\[(\d+)\] VPN stopped\n\[(\d+)\] two\nlines\n)")))
        << text;
    for (std::size_t group : {1U, 2U}) {
        auto stamp = std::stoull(match[group].str());
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST(AppendLog, NeverFailsACommandWhenTheLogsFolderIsReadOnly) {
    if (::geteuid() == 0) {
        // Root writes through read-only permissions; a file in place of the folder blocks it for
        // every user instead.
        TempHome home;
        write_bytes(home.data_dir() / "logs", "not a folder");
        append_log("backend.log", "lost");
        EXPECT_EQ(read_bytes(home.data_dir() / "logs"), "not a folder");
        // The same blocked folder must not turn a command of the real program into a failure
        // either.
        EXPECT_EQ(run_backend({"ping"}, home.environment()).exit_code, 0);
        return;
    }
    TempHome home;
    fs::create_directories(home.data_dir() / "logs");
    // Without the write bit no file can be created inside; the execute bit stays so that the
    // exists() check below can still look into the folder.
    fs::permissions(home.data_dir() / "logs", fs::perms::owner_read | fs::perms::owner_exec);
    append_log("backend.log", "lost");
    EXPECT_FALSE(fs::exists(home.data_dir() / "logs" / "backend.log"));
}

} // namespace
} // namespace quorvel::testing
