// Writes of a backend with administrator rights in the user's data folder, which the user can
// change: a symbolic link anywhere from the local application-data folder down to the file
// refuses the write and leaves what the link leads to as it was; without the rights the user's
// own links are followed as before. POSIX stands in for the rights with QUORVEL_TEST_ELEVATED.

#include "locations.h"
#include "platform.h"
#include "stored_file.h"
#include "temp_home.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view stored_bytes = "{\"server_label\":\"written\"}";
constexpr std::string_view log_line = "a line of the elevated backend";
constexpr std::string_view target_bytes = "a file only administrators should write";

enum class Writer { StoredFile, Log };

struct LinkCase {
    const char* name;
    // The entry replaced by a link, below the local application-data folder ("" is that folder).
    const char* link;
    // Whether the link leads to a file (the written file's own link) rather than a folder.
    bool to_file;
    Writer writer;
};

const fs::path stored_relative = fs::path("QuorvelUnified") / state_file_name;
const fs::path log_relative = fs::path("QuorvelUnified") / "logs" / backend_log_name;

class ElevatedWrites : public ::testing::TestWithParam<LinkCase> {
protected:
    TempHome home;
    // Stands for a place only administrators should write, such as the system folder.
    fs::path elsewhere = home.root() / "elsewhere";
    fs::path elsewhere_file = home.root() / "elsewhere.txt";

    void SetUp() override {
        fs::create_directories(home.data_dir() / "logs");
        fs::create_directories(elsewhere);
        write_bytes(elsewhere_file, std::string(target_bytes));
        auto link = link_path();
        fs::remove_all(link);
        if (GetParam().to_file) {
            fs::create_symlink(elsewhere_file, link);
        } else {
            fs::create_directory_symlink(elsewhere, link);
        }
    }

    fs::path link_path() const {
        std::string_view link = GetParam().link;
        return link.empty() ? home.local_app_data() : home.local_app_data() / link;
    }

    fs::path written_relative() const {
        return GetParam().writer == Writer::StoredFile ? stored_relative : log_relative;
    }

    // Writes through the backend's writer of the case; the failure's text, or nothing on success
    // (a log line cannot fail: its loss is seen in the file).
    std::optional<std::string> write() const {
        if (GetParam().writer == Writer::Log) {
            append_log(backend_log_name, log_line);
            return std::nullopt;
        }
        auto data = data_dir();
        if (!data) {
            return data.error().message;
        }
        auto written = replace_file(*data / state_file_name, stored_bytes);
        return written ? std::nullopt : std::optional(written.error().message);
    }

    // What the write left at its own path, read through whatever links lie there.
    std::string written_text() const { return read_bytes(home.local_app_data() / written_relative()); }

    // Nothing was made in the link's target folder, and its file is as it was.
    void expect_target_untouched() const {
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(read_bytes(elsewhere_file), target_bytes);
    }
};

TEST_P(ElevatedWrites, ALinkOnTheWayRefusesTheWriteAndLeavesItsTargetAlone) {
    ScopedVariable elevated("QUORVEL_TEST_ELEVATED", "1");
    auto failure = write();
    if (GetParam().writer == Writer::StoredFile) {
        ASSERT_TRUE(failure.has_value());
        EXPECT_THAT(*failure, HasSubstr("refused to write " +
                                        platform::path_to_utf8(home.local_app_data() / stored_relative) +
                                        " with administrator rights: "));
        EXPECT_THAT(*failure, HasSubstr(platform::path_to_utf8(link_path()) + " is a symbolic link"));
    }
    EXPECT_EQ(written_text().find(GetParam().writer == Writer::Log ? log_line : stored_bytes),
              std::string::npos);
    expect_target_untouched();
}

TEST_P(ElevatedWrites, WithoutTheRightsTheUsersOwnLinkIsFollowed) {
    auto failure = write();
    EXPECT_FALSE(failure.has_value()) << *failure;
    EXPECT_THAT(written_text(), HasSubstr(GetParam().writer == Writer::Log ? log_line : stored_bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Links, ElevatedWrites,
    ::testing::Values(LinkCase{"LocalAppDataFolderToStoredFile", "", false, Writer::StoredFile},
                      LinkCase{"DataFolderToStoredFile", "QuorvelUnified", false, Writer::StoredFile},
                      LinkCase{"DataFolderToLog", "QuorvelUnified", false, Writer::Log},
                      LinkCase{"LogsFolderToLog", "QuorvelUnified/logs", false, Writer::Log},
                      LinkCase{"StoredFileItself", "QuorvelUnified/state.json", true, Writer::StoredFile},
                      LinkCase{"LogFileItself", "QuorvelUnified/logs/backend.log", true, Writer::Log}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ElevatedWritesWithoutLinks, AreWrittenAndMakeTheMissingFolders) {
    TempHome home;
    ScopedVariable elevated("QUORVEL_TEST_ELEVATED", "1");
    auto data = data_dir();
    ASSERT_TRUE(data) << data.error().message;
    ASSERT_TRUE(replace_file(*data / state_file_name, stored_bytes));
    append_log(backend_log_name, log_line);
    EXPECT_EQ(read_bytes(home.data_dir() / state_file_name), stored_bytes);
    EXPECT_THAT(read_bytes(home.data_dir() / "logs" / backend_log_name), HasSubstr(log_line));
}

TEST(ElevatedWritesWithoutLinks, OutsideTheDataFolderAreLeftToTheirOwnChecks) {
    TempHome home;
    ScopedVariable elevated("QUORVEL_TEST_ELEVATED", "1");
    auto elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, home.root() / "linked");
    EXPECT_TRUE(check_elevated_write(home.root() / "linked" / "file.json"));
}

} // namespace
} // namespace quorvel::testing
