// Programs run and waited for, the core-like detached start, the alive test and start times, I/O
// counters, ending by image path and by id, and the rights test of the Windows layer.

#include "platform.h"
#include "win32_test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>
#include <windows.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// The tests start the helper program as a child and compare what the platform layer reports with
// the child's own output, or with what Win32 says about its process. The helper's short modes end
// by themselves and have their output captured, while its sleep mode supplies a live process to
// look up, measure and end. SleepingHelper ties such a child to a scope, and wait_until_ended
// polls until an id is no longer alive. Tests that search by image run copies of the helper from a
// scratch folder, so that only their own processes match.
constexpr auto end_wait_limit = std::chrono::seconds(20);
constexpr auto poll_interval = std::chrono::milliseconds(50);
// Three times the wait limit of 20 seconds, so a helper that was not ended cannot satisfy
// wait_until_ended by finishing on its own.
constexpr std::string_view long_sleep_ms = "60000";

// Gives false on a timeout and leaves the failure to the caller's assertion. Id 0 counts as not
// alive, so it returns true at once; callers check first that the start succeeded.
bool wait_until_ended(std::uint32_t pid) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + end_wait_limit;
    while (platform::process_alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    return true;
}

// A detached helper that the test ends itself, whatever happens to the test.
class SleepingHelper {
public:
    // A failed start leaves pid_ at 0 and raises nothing here, so each test checks pid() before it
    // relies on the helper.
    explicit SleepingHelper(const fs::path& program) {
        auto started =
            platform::start_detached(program, {"sleep", std::string(long_sleep_ms)}, {},
                                     platform::OutputFile::discard(), platform::OutputFile::discard());
        if (started) {
            pid_ = *started;
        }
    }
    // Copies are ruled out because two objects would each try to end the same process.
    SleepingHelper(const SleepingHelper&) = delete;
    SleepingHelper& operator=(const SleepingHelper&) = delete;
    ~SleepingHelper() {
        // Many tests end the helper themselves, so the id is ended here only while it is still
        // alive.
        if (pid_ != 0 && platform::process_alive(pid_)) {
            platform::end_process(pid_);
        }
    }
    std::uint32_t pid() const { return pid_; }

private:
    std::uint32_t pid_ = 0;
};

struct RunCase {
    std::string out;
    std::string err;
    int exit_code;
};

// Both streams are larger than a pipe's buffer in the last case: the child only finishes when
// both are read at once. The command line's own limit keeps them below 16,000 characters.
void PrintTo(const RunCase& run, std::ostream* stream) {
    *stream << "exit code " << run.exit_code;
}

class RunAndWait : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunAndWait, CapturesBothStreamsAndTheExitCode) {
    const auto& expected = GetParam();
    // The helper accepts "print" only with exactly three values after it, so an empty stream must
    // still arrive as an empty argument; otherwise the helper would exit with 2.
    auto run = platform::run_and_wait(
        helper_program(), {"print", expected.out, expected.err, std::to_string(expected.exit_code)});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->standard_output, expected.out);
    EXPECT_EQ(run->standard_error, expected.err);
    EXPECT_EQ(run->exit_code, expected.exit_code);
}

// The third case keeps its "\r\n" only because the helper writes in binary mode; text mode would
// add a second carriage return. The two texts of 12,000 characters give a command line of about
// 24,000, under the Windows limit of 32,767.
INSTANTIATE_TEST_SUITE_P(Cases, RunAndWait,
                         ::testing::Values(RunCase{"out", "", 0},
                                           RunCase{"", "check failed: bad outbound", 1},
                                           RunCase{"строка\r\nвторая", "ошибка", 7},
                                           RunCase{std::string(12'000, 'o'), std::string(12'000, 'e'), 255}));

TEST(Programs, ArgumentsArriveExactlyAsGiven) {
    // Windows passes one command line that the child splits again, so each entry tests a quoting
    // rule. The empty argument needs a pair of quotes to exist at all. A trailing backslash inside
    // quotes must be doubled, or it would escape the closing quote. Two backslashes before a quote
    // must be sent as five.
    std::vector<std::string> arguments = {
        "plain",           "with space", R"(quote"inside)", R"(C:\trailing\)", R"(C:\folder with space\)",
        R"(back\\"slash)", "",           "путь к файлу",    "\ttab",
    };
    std::vector<std::string> command = {"args"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto run = platform::run_and_wait(helper_program(), command);
    ASSERT_TRUE(run) << run.error().message;
    std::string expected;
    for (const auto& argument : arguments) {
        // The helper ends each argument with a newline, so the empty one shows as a blank line and
        // a lost or split argument changes the output.
        expected += argument + "\n";
    }
    EXPECT_EQ(run->standard_output, expected);
}

TEST(Programs, RunsInTheGivenFolderOrOurs) {
    ScratchFolder scratch;
    auto folder = scratch.path() / utf8_path("рабочая папка");
    fs::create_directories(folder);
    auto run = platform::run_and_wait(helper_program(), {"cwd"}, folder);
    ASSERT_TRUE(run) << run.error().message;
    // Compares the folders themselves and not their spelling, since the child may report the same
    // folder in another form.
    EXPECT_TRUE(fs::equivalent(utf8_path(run->standard_output), folder)) << run->standard_output;
    // With no folder given, the child runs in the current folder of the test program.
    auto ours = platform::run_and_wait(helper_program(), {"cwd"});
    ASSERT_TRUE(ours) << ours.error().message;
    EXPECT_TRUE(fs::equivalent(utf8_path(ours->standard_output), fs::current_path()))
        << ours->standard_output;
}

TEST(Programs, MissingProgramFailsWithTheSystemText) {
    ScratchFolder scratch;
    auto run = platform::run_and_wait(scratch.path() / "sing-box.exe", {"check"});
    // A program that cannot be started is an error result, not a finished run with some exit code.
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message.ends_with(" (os error 2)")) << run.error().message;
}

TEST(Programs, DetachedProgramAppendsBothStreamsToTheLogAndOutlivesTheCall) {
    ScratchFolder scratch;
    auto log = scratch.path() / "core.log";
    // The existing line shows that the log is appended to and not cut to nothing when it is
    // opened.
    write_bytes(log, "earlier line\n");
    std::uint32_t pid = 0;
    {
        // Each stream gets its own handle to the same file. Both objects are gone at the end of
        // the block, possibly while the child is still writing, so the child must not depend on
        // them.
        auto output = platform::OutputFile::append_to(log);
        auto error = platform::OutputFile::append_to(log);
        ASSERT_TRUE(output && error);
        auto started = platform::start_detached(
            helper_program(), {"print", "to stdout\n", "to stderr\n", "0"}, scratch.path(), *output, *error);
        ASSERT_TRUE(started) << started.error().message;
        pid = *started;
    }
    // The log is read only after the child has ended, when everything it wrote is in the file.
    ASSERT_TRUE(wait_until_ended(pid));
    auto text = read_bytes(log);
    EXPECT_TRUE(text.starts_with("earlier line\n")) << text;
    // Only the presence of each text is checked, not the order of the two streams.
    EXPECT_NE(text.find("to stdout\n"), std::string::npos) << text;
    EXPECT_NE(text.find("to stderr\n"), std::string::npos) << text;
}

TEST(Programs, DetachedStartOfAMissingProgramFails) {
    ScratchFolder scratch;
    auto started = platform::start_detached(scratch.path() / "sing-box.exe", {"run"}, scratch.path(),
                                            platform::OutputFile::discard(), platform::OutputFile::discard());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.ends_with(" (os error 2)")) << started.error().message;
}

// What the helper says about its console window when started with a console of its own, as a
// console program started from Explorer is: the control that shows whether this system lets the
// test see a console window at all. Started here directly, not through the launcher under test.
std::string console_report_with_a_new_console(const fs::path& folder) {
    auto report = folder / "new-console.txt";
    // The TRUE makes the file handle inheritable. The child can write to it only if CreateProcessW
    // is also told to pass handles on, as it is below.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = ::CreateFileW(report.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Failures come back as text that is not "window", so the caller skips the test and shows
        // the reason.
        return "cannot create " + platform::path_to_utf8(report);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // Sends the child's output to the file although it has a console of its own, where the answer
    // would otherwise appear.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    // CreateProcessW may write into the command line, so it needs a modifiable buffer. No separate
    // program name is passed, so the quotes keep a path with spaces in one piece.
    std::wstring line = L"\"" + helper_program().wstring() + L"\" console";
    PROCESS_INFORMATION process{};
    BOOL created = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                                    nullptr, &startup, &process);
    ::CloseHandle(file);
    if (!created) {
        return "cannot start the helper";
    }
    constexpr DWORD helper_limit_ms = 20000;
    ::WaitForSingleObject(process.hProcess, helper_limit_ms);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // If the wait ran out, the file is read as it stands; an empty report is not "window" either
    // and leads to a skip.
    return read_bytes(report);
}

TEST(Programs, ChildrenOfTheLauncherStartWithoutAConsoleWindow) {
    ScratchFolder scratch;
    auto control = console_report_with_a_new_console(scratch.path());
    // Without this control, "no window" from the launcher's children would prove nothing on a
    // system where no program ever sees a console window.
    if (control != "window") {
        GTEST_SKIP() << "a console program given a console of its own reports \"" << control
                     << "\" here: this system shows no console windows (Wine without a display), so "
                        "whether the launcher's children would get one cannot be seen";
    }

    // The helper leaves its console and starts its own children through the launcher, waited for
    // and detached, as the backend started without a console does.
    auto detached_report = scratch.path() / "detached.txt";
    auto launched =
        platform::run_and_wait(helper_program(), {"launch", platform::path_to_utf8(detached_report)});
    ASSERT_TRUE(launched) << launched.error().message;
    // The helper returns 0 only after both children have started and the detached one is no longer
    // alive, so the detached report can be read straight away.
    ASSERT_EQ(launched->exit_code, 0);
    // This is the waited-for child's answer, captured by the helper and passed on through its own
    // standard output.
    EXPECT_EQ(launched->standard_output, "no window");
    EXPECT_EQ(read_bytes(detached_report), "no window");
}

TEST(Processes, AliveWhileRunningAndNotOnceEndedById) {
    SleepingHelper helper(helper_program());
    ASSERT_NE(helper.pid(), 0U);
    EXPECT_TRUE(platform::process_alive(helper.pid()));
    EXPECT_TRUE(platform::process_alive(platform::current_process_id()));
    // Id 0 must never count as alive, since SleepingHelper uses it to mean that nothing was
    // started.
    EXPECT_FALSE(platform::process_alive(0));
    platform::end_process(helper.pid());
    // Ending by id is followed by polling, so the test does not assume that the process is gone as
    // soon as the call returns.
    EXPECT_TRUE(wait_until_ended(helper.pid()));
}

TEST(Processes, EndingByImageNameEndsEveryProcessOfThatImageOnly) {
    // A copy under a name of this run alone, so no other program of the machine is touched.
    ScratchFolder scratch;
    auto image = "quorvel-helper-" + std::to_string(platform::current_process_id()) + ".exe";
    auto copy = scratch.path() / image;
    fs::copy_file(helper_program(), copy);
    SleepingHelper first(copy);
    SleepingHelper second(copy);
    // Runs the same program under its usual name, so only the image name and folder set it apart
    // from the two copies.
    SleepingHelper bystander(helper_program());
    ASSERT_TRUE(first.pid() != 0 && second.pid() != 0 && bystander.pid() != 0);

    auto ended = platform::end_processes_by_image(image, scratch.path());
    // Both lists are sorted because the order in which processes are found is not part of the
    // contract.
    std::ranges::sort(ended);
    auto expected = std::vector<std::uint32_t>{first.pid(), second.pid()};
    std::ranges::sort(expected);
    EXPECT_EQ(ended, expected);
    // There is no polling here: the call must return only once the processes it lists count as
    // ended.
    EXPECT_FALSE(platform::process_alive(first.pid()));
    EXPECT_FALSE(platform::process_alive(second.pid()));
    EXPECT_TRUE(platform::process_alive(bystander.pid()));
    // A second call finds nothing left and returns an empty list, which is not an error.
    EXPECT_TRUE(platform::end_processes_by_image(image, scratch.path()).empty());
}

TEST(Processes, EndingByImageLeavesAProgramOfTheSameNameInAnotherFolder) {
    // Another tool's core of the same name must survive ours being ended.
    ScratchFolder scratch;
    auto ours = scratch.path() / "runtime";
    auto theirs = scratch.path() / utf8_path("другая программа");
    // Both folders get the same program under the same file name, so only the folder can tell the
    // two processes apart.
    for (const auto& folder : {ours, theirs}) {
        fs::create_directories(folder);
        fs::copy_file(helper_program(), folder / "sing-box.exe");
    }
    SleepingHelper mine(ours / "sing-box.exe");
    SleepingHelper stranger(theirs / "sing-box.exe");
    ASSERT_TRUE(mine.pid() != 0 && stranger.pid() != 0);

    EXPECT_EQ(platform::processes_of_image("sing-box.exe", ours), std::vector<std::uint32_t>{mine.pid()});
    // The image path is compared whatever its case and however the folder is spelled.
    auto spelled_otherwise = scratch.path() / "RUNTIME" / ".." / "Runtime";
    EXPECT_EQ(platform::processes_of_image("SING-BOX.EXE", spelled_otherwise),
              std::vector<std::uint32_t>{mine.pid()});
    EXPECT_EQ(platform::end_processes_by_image("sing-box.exe", ours), std::vector<std::uint32_t>{mine.pid()});
    EXPECT_FALSE(platform::process_alive(mine.pid()));
    EXPECT_TRUE(platform::process_alive(stranger.pid()));
    EXPECT_TRUE(platform::processes_of_image("sing-box.exe", ours).empty());
    EXPECT_EQ(platform::processes_of_image("sing-box.exe", theirs),
              std::vector<std::uint32_t>{stranger.pid()});
    // The other process can be ended once its own folder is given, so it was the folder that
    // protected it before.
    EXPECT_EQ(platform::end_processes_by_image("sing-box.exe", theirs),
              std::vector<std::uint32_t>{stranger.pid()});
}

TEST(Processes, AnEndedProcessThatSomeoneStillHoldsIsNotAlive) {
    ScratchFolder scratch;
    fs::copy_file(helper_program(), scratch.path() / "held.exe");
    SleepingHelper helper(scratch.path() / "held.exe");
    ASSERT_NE(helper.pid(), 0U);
    ASSERT_EQ(platform::processes_of_image("held.exe", scratch.path()),
              std::vector<std::uint32_t>{helper.pid()});
    // While this handle is open the ended process, and its id, stay in the system.
    HANDLE held = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, helper.pid());
    // Without this handle the system could drop the ended process at once, and the checks below
    // would not reach the case they are for.
    ASSERT_NE(held, nullptr);
    platform::end_process(helper.pid());
    // The limit is in seconds and the wait takes milliseconds: 20 becomes 20,000.
    EXPECT_EQ(::WaitForSingleObject(held, static_cast<DWORD>(end_wait_limit.count() * 1000)), WAIT_OBJECT_0);
    // The id still opens, which is all the alive test once looked at.
    HANDLE again = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, helper.pid());
    EXPECT_NE(again, nullptr);
    if (again != nullptr) {
        ::CloseHandle(again);
    }
    // The alive test must therefore look at whether the process has ended, not just at whether its
    // id can be opened. The search by image has to make the same distinction.
    EXPECT_FALSE(platform::process_alive(helper.pid()));
    EXPECT_TRUE(platform::processes_of_image("held.exe", scratch.path()).empty());
    ::CloseHandle(held);
}

TEST(Processes, StartTimeIsStableForOneProcessAndLaterForALaterOne) {
    auto own = platform::process_start_time(platform::current_process_id());
    ASSERT_TRUE(own);
    EXPECT_EQ(platform::process_start_time(platform::current_process_id()), own);
    SleepingHelper helper(helper_program());
    ASSERT_NE(helper.pid(), 0U);
    auto started = platform::process_start_time(helper.pid());
    ASSERT_TRUE(started);
    // The helper is started while this process is already running, so its start time must be
    // strictly later.
    EXPECT_GT(*started, *own);
    EXPECT_FALSE(platform::process_start_time(0));
}

TEST(Processes, IoCountersOfALiveProcessAndNothingForAnEndedOne) {
    // Collecting the helper's 10,000 characters makes this process read at least that many bytes,
    // which gives the last check a known lower bound.
    auto run = platform::run_and_wait(helper_program(), {"print", std::string(10'000, 'x'), "", "0"});
    ASSERT_TRUE(run);
    auto own = platform::process_io_counters(platform::current_process_id());
    ASSERT_TRUE(own);
    EXPECT_FALSE(platform::process_io_counters(0));
    if (running_under_wine()) {
        // Zeros are asserted before the skip, so the test fails and draws attention if Wine begins
        // to count transfers.
        EXPECT_EQ(own->read_bytes, 0U);
        EXPECT_EQ(own->written_bytes, 0U);
        GTEST_SKIP() << "Wine keeps no transfer counts (GetProcessIoCounters succeeds with zeros), so the "
                        "counts of what was read are to be confirmed on Windows";
    }
    // A lower bound and not an exact count, because the process has also read other data since it
    // started.
    EXPECT_GE(own->read_bytes, run->standard_output.size());
}

// Asks the process token directly, which gives an answer independent of the layer's rights test.
// If the token cannot be opened or queried, the answer is false.
bool token_is_elevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // The field is looked at only when the query succeeded, because && stops at the first false
    // part.
    bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
                    elevation.TokenIsElevated != 0;
    ::CloseHandle(token);
    return elevated;
}

TEST(Processes, RightsTestAgreesWithTheTokenAndGivesTheSameAnswerTwice) {
    bool elevated = platform::process_is_elevated();
    // The second call must repeat the first answer, since the rights of a running process do not
    // change.
    EXPECT_EQ(platform::process_is_elevated(), elevated);
    if (running_under_wine()) {
        EXPECT_FALSE(elevated);
        GTEST_SKIP() << "there is no fltmc under Wine, so the rights test cannot run and counts as not "
                        "elevated; its agreement with the token's elevation is to be confirmed on Windows";
    }
    EXPECT_EQ(elevated, token_is_elevated());
}

} // namespace
} // namespace quorvel::testing
