// Ending the programs of one folder (`end-programs`), through the real program and with its ending
// step replaced.

#include "backend_process.h"
#include "dispatcher.h"
#include "folder_programs.h"
#include "platform.h"
#include "temp_home.h"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace quorvel::testing {
namespace {

using ::testing::UnorderedElementsAreArray;

// These tests check that `end-programs` ends the programs of one folder and leaves the same
// programs elsewhere alone. SleepersIn supplies real processes: it copies `sleep` under each
// program name, starts the copies, waits until they are visible as running from that folder, and
// kills and reaps them at the end. Other tests pass end_programs_with a replacement for the ending
// step, to check argument errors and the failure message without touching a process. The limits
// below bound the waits.
constexpr auto settle_limit = std::chrono::seconds(10);
constexpr auto settle_poll = std::chrono::milliseconds(10);
constexpr auto exit_limit = std::chrono::seconds(10);
// Spent in full on each process that is expected to survive, so it is kept short.
constexpr auto still_running_wait = std::chrono::milliseconds(100);

// Copies of `sleep` under our programs' names in one folder, each started and running.
class SleepersIn {
public:
    explicit SleepersIn(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        for (const auto& image : our_program_images()) {
            // copy_file fails when the target exists, so each SleepersIn needs a folder without
            // these programs.
            std::filesystem::copy_file("/bin/sleep", folder / image);
            // The argument is the number of seconds to sleep: long enough for a test, yet a copy
            // left behind ends by itself.
            pids_.push_back(spawn_detached(platform::path_to_utf8(folder / image), {"60"}));
        }
        // The forked test process becomes the program only at its exec.
        auto deadline = std::chrono::steady_clock::now() + settle_limit;
        // Until its exec, a child still runs the test's own image and would not be found in the
        // folder, so `end-programs` could miss it. After the limit the constructor carries on, and
        // the test's own checks show the failure.
        while (running_count(folder) < pids_.size() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(settle_poll);
        }
    }
    // A copy would hold the same process ids, and both destructors would kill and reap them.
    SleepersIn(const SleepersIn&) = delete;
    SleepersIn& operator=(const SleepersIn&) = delete;
    ~SleepersIn() {
        for (auto pid : pids_) {
            ::kill(pid, SIGKILL);
            reap(pid, exit_limit);
        }
    }

    // Converted to the unsigned type in which the test reads the ids from the reply.
    std::vector<std::uint32_t> ids() const { return {pids_.begin(), pids_.end()}; }
    const std::vector<pid_t>& pids() const { return pids_; }

    // Whether the process ended within `limit`; an ended one is reaped once, and never waited for
    // again.
    bool reap(pid_t pid, std::chrono::milliseconds limit) {
        if (reaped_.contains(pid)) {
            return true;
        }
        if (!wait_for_exit(pid, limit)) {
            return false;
        }
        // Recorded only after a successful wait, so a process that outlasted one limit can be
        // waited for again.
        reaped_.insert(pid);
        return true;
    }

private:
    // Looks up each image name within this folder only, so sleepers with the same names in another
    // folder do not count.
    static std::size_t running_count(const std::filesystem::path& folder) {
        std::size_t count = 0;
        for (const auto& image : our_program_images()) {
            count += platform::processes_of_image(image, folder).size();
        }
        return count;
    }

    std::vector<pid_t> pids_;
    std::set<pid_t> reaped_;
};

TEST(EndPrograms, EndsOurProgramsOfTheFolderAndNoneElsewhere) {
    TempHome home;
    // Non-ASCII letters and a space check that the folder survives the trip through the command
    // line.
    auto ours = home.root() / platform::path_from_utf8("Программы Quorvel");
    auto other = home.root() / platform::path_from_utf8("другая копия");
    SleepersIn mine(ours);
    // Runs the same program names as `mine`, so only the folder tells the two groups apart.
    SleepersIn theirs(other);

    auto output = run_backend({"end-programs", platform::path_to_utf8(ours)}, home.environment());
    ASSERT_EQ(output.exit_code, 0) << output.out;
    auto reply = Json::parse(output.out);
    EXPECT_EQ(reply["ok"], true);
    // Compared without order, since the reply need not list the programs in the order they were
    // started.
    EXPECT_THAT(reply["ended"].get<std::vector<std::uint32_t>>(), UnorderedElementsAreArray(mine.ids()));
    for (auto pid : mine.pids()) {
        // Goes through `mine` so that its destructor knows the process is already reaped.
        EXPECT_TRUE(mine.reap(pid, exit_limit)) << "process " << pid << " of the folder still runs";
    }
    for (auto pid : theirs.pids()) {
        EXPECT_FALSE(wait_for_exit(pid, still_running_wait))
            << "process " << pid << " of another folder ended";
    }
}

TEST(EndPrograms, AFolderWithNothingRunningEndsNothing) {
    TempHome home;
    // The folder is never created: a path without programs is a success with an empty list, not an
    // error.
    auto output =
        run_backend({"end-programs", platform::path_to_utf8(home.root() / platform::path_from_utf8("пусто"))},
                    home.environment());
    EXPECT_EQ(output.out, "{\"ended\":[],\"ok\":true}\n");
    EXPECT_EQ(output.exit_code, 0);
}

struct UsageCase {
    std::string name;
    std::vector<std::string> arguments;
};

class EndProgramsUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(EndProgramsUsage, NeedsExactlyOneAbsoluteFolder) {
    TempHome home;
    // Set by the replacement step, to prove that bad arguments are refused before any program
    // could be ended.
    auto ended_anything = false;
    auto result = end_programs_with(GetParam().arguments, [&](const std::filesystem::path&) {
        ended_anything = true;
        return std::vector<RunningProgram>{};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "end-programs: give the program folder as one absolute path");
    EXPECT_FALSE(ended_anything);
}

// "Two" holds two paths that would each be valid alone, so it is the count that is refused.
INSTANTIATE_TEST_SUITE_P(Arguments, EndProgramsUsage,
                         ::testing::Values(UsageCase{"None", {}}, UsageCase{"Empty", {""}},
                                           UsageCase{"Relative", {"Quorvel VPN"}},
                                           UsageCase{"Two", {"/opt/a", "/opt/b"}}),
                         [](const auto& test) { return test.param.name; });

TEST(EndPrograms, FailsNamingTheProgramsLeftRunning) {
    TempHome home;
    auto folder = home.root() / platform::path_from_utf8("Программы");
    // The list returned by the ending step is what is still running. A list that is not empty
    // turns the command into an error naming each program with its process id, in the order
    // returned.
    auto result = end_programs_with({platform::path_to_utf8(folder)}, [](const std::filesystem::path&) {
        return std::vector<RunningProgram>{{"quorvel_unified", 41}, {"quorvel_backend", 42}};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Не удалось завершить программы в папке " +
                                          platform::path_to_utf8(folder) +
                                          ": quorvel_unified (41), quorvel_backend (42)");
}

// Arguments are refused through the real program as well: the error goes out as one JSON line and
// the exit status is 1.
TEST(EndPrograms, FailureExitsWithStatusOne) {
    TempHome home;
    auto output = run_backend({"end-programs", "relative"}, home.environment());
    EXPECT_EQ(output.out,
              "{\"error\":\"end-programs: give the program folder as one absolute path\",\"ok\":false}\n");
    EXPECT_EQ(output.exit_code, 1);
}

TEST(EndPrograms, TheDaemonDoesNotRunIt) {
    // The argument is a valid absolute path, so the refusal can only be about the command itself.
    auto result = dispatch(end_programs_command_name, {"/opt/quorvel"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "unknown command: end-programs");
}

} // namespace
} // namespace quorvel::testing
