// Replacing the backend's own files: temporary files of writers that died, and names that
// cannot collide with them.

#include "platform.h"
#include "stored_file.h"
#include "temp_home.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StoredFile : public ::testing::Test {
protected:
    TempHome home;
    fs::path folder = home.root() / "store";
    fs::path target = folder / "state.json";

    void SetUp() override { fs::create_directories(folder); }

    // What a writer of this very process id left when it was killed mid-save.
    fs::path leftover(int n) const {
        return folder /
               ("state.json.tmp-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(n));
    }
};

TEST_F(StoredFile, TemporaryFilesOfADeadWriterWithOurProcessIdDoNotBlockSaves) {
    // Process ids are reused quickly on Windows: a new process may carry the id of the writer
    // that died, and every name it derives from the id and a counter is already taken.
    constexpr int left_behind = 64;
    for (int n = 0; n < left_behind; ++n) {
        write_bytes(leftover(n), "half");
    }
    for (int save = 0; save < 3; ++save) {
        auto saved = replace_file(target, "record " + std::to_string(save));
        ASSERT_TRUE(saved) << saved.error().message;
    }
    EXPECT_EQ(read_bytes(target), "record 2");
}

TEST_F(StoredFile, SaveSweepsStaleTemporaryFilesAndLeavesFreshOnesAndOtherFiles) {
    auto stale = leftover(0);
    auto fresh = leftover(1);
    auto other = folder / "runtime_state.json.tmp-1-0";
    for (const auto& path : {stale, fresh, other}) {
        write_bytes(path, "half");
    }
    fs::last_write_time(stale, fs::file_time_type::clock::now() - 1h);
    fs::last_write_time(other, fs::file_time_type::clock::now() - 1h);
    ASSERT_TRUE(replace_file(target, "record"));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh)); // a writer may be about to rename it
    EXPECT_TRUE(fs::exists(other)); // another file's temporary is that file's business
    EXPECT_EQ(read_bytes(target), "record");
}

} // namespace
} // namespace quorvel::testing
