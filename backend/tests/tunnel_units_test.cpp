// The pieces of the tunnel's life that need no running core: the platform's program runs and
// process ending, the system proxy store, application-routing readiness, the watchdog step with
// fakes, the core's configuration check, the core-file copies and the tunnel lock.

#include "backend_process.h"
#include "core_process.h"
#include "core_steps.h"
#include "locations.h"
#include "platform.h"
#include "readiness.h"
#include "runtime_state.h"
#include "status_command.h"
#include "system_proxy.h"
#include "temp_home.h"
#include "tunnel_lock.h"
#include "watchdog.h"

#include <atomic>
#include <csignal>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using platform::InternetSettingsKey;
using platform::SettingsAccess;
using platform::SettingType;
using platform::SettingValue;
using ::testing::ElementsAre;

// ---- Running programs ----------------------------------------------------------------------

TEST(RunAndWait, CapturesBothStreamsExitCodeAndWorkingDirectory) {
    TempHome home;
    // One script feeds every field of the result: `pwd` shows the working directory on standard
    // output, `oops` goes to standard error alone, and status 3 is neither success nor the common
    // failure 1. A swapped stream or a lost exit code therefore breaks one of the checks below.
    auto run = platform::run_and_wait("/bin/sh", {"-c", "pwd; echo oops >&2; exit 3"}, home.root());
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->standard_output, platform::path_to_utf8(home.root()) + "\n");
    EXPECT_EQ(run->standard_error, "oops\n");
}

TEST(RunAndWait, FailsWhenTheProgramCannotStart) {
    // A program that never ran has no exit code, so the failure has to come back as an error and
    // not as a finished run with some special status.
    auto run = platform::run_and_wait("/nonexistent/program", {});
    EXPECT_FALSE(run);
}

TEST(StartDetached, AppendsOutputToTheFileAndOutlivesNothingOfOurs) {
    TempHome home;
    auto log = home.root() / "out.log";
    // The line already in the file tells appending from truncating: a file opened afresh would end
    // as "out\nerr\n" without "before".
    write_bytes(log, "before\n");
    auto output = platform::OutputFile::append_to(log);
    ASSERT_TRUE(output);
    // One output file serves both streams. The order "out", "err" in the log is fixed because a
    // single shell writes the two lines one after the other.
    auto pid =
        platform::start_detached("/bin/sh", {"-c", "echo out; echo err >&2"}, home.root(), *output, *output);
    ASSERT_TRUE(pid) << pid.error().message;
    // Not our child: it is reaped by the system, so it stops counting as alive once it ends.
    for (int i = 0; i < 500 && platform::process_alive(*pid); ++i) {
        // Up to 500 rounds of 10 ms give the shell 5 s to end; the loop leaves as soon as it has.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This comes before the log is read, because the file is complete only once the shell has
    // ended.
    EXPECT_FALSE(platform::process_alive(*pid));
    EXPECT_EQ(read_bytes(log), "before\nout\nerr\n");
}

TEST(StartDetached, FailsForAMissingProgram) {
    auto sink = platform::OutputFile::discard();
    EXPECT_FALSE(platform::start_detached("/nonexistent/program", {}, "/", sink, sink));
}

TEST(IoCounters, ReadOurOwnProcess) {
    auto counters = platform::process_io_counters(platform::current_process_id());
    ASSERT_TRUE(counters);
    // How much the test process has read by now varies from run to run, so only a count above zero
    // can be asked for. Id 0 below must give no counters at all, which differs from counters of
    // zero.
    EXPECT_GT(counters->read_bytes, 0U);
    EXPECT_FALSE(platform::process_io_counters(0));
}

// ---- Processes: alive, start time ----------------------------------------------------------------

// A child of this test that has exited and is not collected: a zombie whose id still answers.
class Zombie {
public:
    Zombie() {
        // The child leaves through `_exit`, which skips exit handlers and the flushing of stdio
        // buffers. With a plain `exit` the copy of the test process would run those handlers and
        // print buffered output a second time.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::_exit(0);
        }
    }
    // The object owns the duty to collect one child. A copy would wait for the same id a second
    // time, when it may already be gone or belong to another process.
    Zombie(const Zombie&) = delete;
    Zombie& operator=(const Zombie&) = delete;
    ~Zombie() {
        int status = 0;
        // After a failed fork `pid_` is -1, and `waitpid(-1, ...)` would collect any child of the
        // test process, including one that another test still waits for.
        if (pid_ > 0) {
            ::waitpid(pid_, &status, 0);
        }
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Waits until the child has exited, without collecting it.
    bool exited() const {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable, so its id stays taken and the destructor still has
        // something to collect. Without WNOHANG the call blocks until the exit has happened, so a
        // result of 0 means the zombie exists and no polling is needed.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
    }

private:
    pid_t pid_ = -1;
};

TEST(ProcessAlive, AnExitedChildNotYetCollectedIsNotAlive) {
    Zombie zombie;
    ASSERT_GT(zombie.pid(), 0U);
    ASSERT_TRUE(zombie.exited());
    // Signal 0 delivers nothing and only asks whether the id exists, which is still true of a
    // zombie. An answer built on this test alone would call the child alive, so `process_alive`
    // has to look at more than the id.
    ASSERT_EQ(::kill(static_cast<pid_t>(zombie.pid()), 0), 0) << "the id still answers the signal test";
    EXPECT_FALSE(platform::process_alive(zombie.pid()));
    // The same answer is wanted through the stored state, where the core is known by
    // `sing_box_pid`: a core that has exited but was not collected must not pass for a running
    // one.
    BackendRuntimeState state;
    state.sing_box_pid = zombie.pid();
    EXPECT_FALSE(core_process_alive(state));
}

// An upper bound for start times, which are counted in clock ticks since boot. `/proc/uptime`
// starts with the seconds since boot, and `stod` stops at the blank after them. With 12.50 s and
// 100 ticks a second the result is 1250 + 1 = 1251; the extra tick makes up for the fraction cut
// off, so a process started just now does not seem to come from the future.
std::uint64_t ticks_since_boot() {
    auto uptime = read_bytes("/proc/uptime");
    return static_cast<std::uint64_t>(std::stod(uptime) * static_cast<double>(::sysconf(_SC_CLK_TCK))) + 1;
}

TEST(ProcessStartTime, IsStableForOneProcessAndLaterForALaterOne) {
    auto own = platform::process_start_time(platform::current_process_id());
    ASSERT_TRUE(own);
    // A second reading must match the first, or the start time could not serve to tell one process
    // from a later one with the same id.
    EXPECT_EQ(platform::process_start_time(platform::current_process_id()), own);
    EXPECT_LE(*own, ticks_since_boot());
    EXPECT_FALSE(platform::process_start_time(0));
}

TEST(ProcessStartTime, ACommandNameWithBlanksAndParenthesesIsReadPastItsEnd) {
    // The name a process shows in /proc/<pid>/stat is its program's file name, up to 15 bytes.
    // Read from the first ')', this one would give the state 'Z' and wrong numbers after it.
    TempHome home;
    // The name is 11 bytes long, so it is shown uncut as "(z) Z 1 2 (3)". Only the last ')' of the
    // line ends it, since the fields after the name hold no parentheses.
    auto program = home.root() / "z) Z 1 2 (3";
    std::filesystem::copy_file("/bin/sleep", program);
    auto pid = spawn_detached(platform::path_to_utf8(program), {"30"});
    auto child = static_cast<std::uint32_t>(pid);
    for (int i = 0; i < 500; ++i) {
        // Until the child has replaced itself with the program it still shows the test's own name,
        // which has no such blanks and parentheses. Reading the start time before that would not
        // exercise the difficult name.
        if (read_bytes("/proc/" + std::to_string(pid) + "/stat").find("(z) Z 1 2 (3)") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This already depends on finding the end of the name: the 'Z' inside it, taken for the state,
    // would make the sleeper look like a zombie and so not alive.
    EXPECT_TRUE(platform::process_alive(child));
    auto own = platform::process_start_time(platform::current_process_id());
    auto started = platform::process_start_time(child);
    ASSERT_TRUE(own && started);
    // Equality is allowed because start times are whole ticks, and two processes started within
    // one tick share the same number.
    EXPECT_GE(*started, *own);
    EXPECT_LE(*started, ticks_since_boot());
    ::kill(pid, SIGKILL);
    // `kill` only sends the signal. Waiting here lets the sleeper end before the folder that holds
    // its program goes out of scope.
    wait_for_exit(pid, std::chrono::seconds(5));
}

// ---- Ending processes by image ----------------------------------------------------------------

TEST(EndByImage, EndsOnlyProcessesRunningFromTheGivenFolder) {
    TempHome home;
    auto ours = home.root() / "ours";
    auto stranger = home.root() / "stranger";
    std::filesystem::create_directories(ours);
    std::filesystem::create_directories(stranger);
    // Both programs have the same file name and the same content, so the folder is the one thing
    // by which the two processes can be told apart.
    std::filesystem::copy_file("/bin/sleep", ours / "sleeper.exe");
    std::filesystem::copy_file("/bin/sleep", stranger / "sleeper.exe");
    auto mine = spawn_detached(platform::path_to_utf8(ours / "sleeper.exe"), {"30"});
    auto theirs = spawn_detached(platform::path_to_utf8(stranger / "sleeper.exe"), {"30"});
    // Wait until both have replaced the forked test process with the program.
    for (int i = 0; i < 500; ++i) {
        // With an error code `read_symlink` returns an empty path instead of throwing, so a link
        // that cannot be read just means another round. Before the program is loaded the link
        // names the test's own binary, which fails the comparison as well.
        std::error_code error;
        auto a = std::filesystem::read_symlink("/proc/" + std::to_string(mine) + "/exe", error);
        auto b = std::filesystem::read_symlink("/proc/" + std::to_string(theirs) + "/exe", error);
        if (a.filename() == "sleeper.exe" && b.filename() == "sleeper.exe") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both processes are found by folder before anything is ended. Without this, the empty result
    // for `ours` further down could also mean that the lookup never finds anything.
    EXPECT_THAT(platform::processes_of_image("sleeper.exe", ours),
                ElementsAre(static_cast<std::uint32_t>(mine)));
    EXPECT_THAT(platform::processes_of_image("sleeper.exe", stranger),
                ElementsAre(static_cast<std::uint32_t>(theirs)));
    auto ended = platform::end_processes_by_image("sleeper.exe", ours);
    EXPECT_THAT(ended, ElementsAre(static_cast<std::uint32_t>(mine)));
    // The sleeper would run for 30 s by itself, so an end within 5 s comes from the call above.
    // The short wait for the other process is meant to run out: that is the proof that it still
    // lives.
    EXPECT_TRUE(wait_for_exit(mine, std::chrono::seconds(5)));
    EXPECT_FALSE(wait_for_exit(theirs, std::chrono::milliseconds(100)));
    EXPECT_TRUE(platform::processes_of_image("sleeper.exe", ours).empty());
    EXPECT_THAT(platform::processes_of_image("sleeper.exe", stranger),
                ElementsAre(static_cast<std::uint32_t>(theirs)));
    ::kill(theirs, SIGKILL);
    wait_for_exit(theirs, std::chrono::seconds(5));
}

TEST(Elevation, IsTheEffectiveUserRoot) {
    // Both sides are worked out at run time, so the test holds for root and for an ordinary user
    // alike.
    EXPECT_EQ(platform::process_is_elevated(), ::geteuid() == 0);
}

// ---- System proxy ----------------------------------------------------------------------------

class SystemProxy : public ::testing::Test {
protected:
    // Built before the body of each test, so the store that the static helpers open lies in this
    // home and values do not carry over to the next test.
    TempHome home;

    // Gives nothing both when the value is absent and when the store cannot be opened for reading.
    static std::optional<SettingValue> value(std::string_view name) {
        auto key = InternetSettingsKey::open(SettingsAccess::Read);
        return key ? key->query(name) : std::nullopt;
    }
    // The fatal checks need a function returning void and leave only this helper, not the test
    // that called it: after a failed write the test is marked as failed but runs on.
    static void store(std::string_view name, const SettingValue& stored) {
        auto key = InternetSettingsKey::open(SettingsAccess::Write);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->set_value(name, stored));
    }
    // The log holds one line for each notice, in the order sent. Tests compare the whole text, so
    // an extra, absent or swapped notice fails them.
    static std::string notices() { return read_bytes(platform::internet_settings_folder() / "notices.log"); }
};

TEST_F(SystemProxy, StoreLivesInTheRedirectedFolder) {
    EXPECT_EQ(platform::internet_settings_folder(), home.local_app_data() / "QuorvelInternetSettings");
}

TEST_F(SystemProxy, SwitchingOnWritesTheThreeValuesAndNotifies) {
    ASSERT_TRUE(set_system_proxy(true));
    // The number 1 as four bytes, lowest first: 01 00 00 00. The explicit length 4 matters,
    // because a string built from the bare literal would stop at the first zero byte and hold one
    // byte only.
    EXPECT_EQ(value("ProxyEnable"), (SettingValue{SettingType::Dword, std::string("\x01\0\0\0", 4)}));
    EXPECT_EQ(value("ProxyServer"), (SettingValue{SettingType::String, "127.0.0.1:10809"}));
    EXPECT_EQ(value("ProxyOverride"), (SettingValue{SettingType::String, "<local>"}));
    EXPECT_TRUE(query_system_proxy());
    // Each notice is sent exactly once, the change before the refresh.
    EXPECT_EQ(notices(), "settings_changed\nrefresh\n");
}

TEST_F(SystemProxy, WhileOnTheLogonGuardBesideUsRunsAtTheNextLogonAndSwitchingOffRemovesIt) {
    ASSERT_TRUE(set_system_proxy(true));
    // The guard is expected in the folder of the running executable, which here is the test's own.
    // The quotes in the expected entry keep a path with blanks together as one program name.
    auto guard = platform::executable_path()->parent_path() / "quorvel_logon_guard";
    EXPECT_EQ(platform::query_run_once_entry("QuorvelProxyGuard"),
              "\"" + platform::path_to_utf8(guard) + "\"");
    ASSERT_TRUE(set_system_proxy(false));
    EXPECT_FALSE(platform::query_run_once_entry("QuorvelProxyGuard"));
    ASSERT_TRUE(set_system_proxy(false)); // with no guard left to remove
}

TEST_F(SystemProxy, OtherRunOnceEntriesStay) {
    // An entry under another name, put there first, shows that both writing and removing the guard
    // go by name and leave the rest of the list as it was.
    ASSERT_TRUE(platform::set_run_once_entry("SomeoneElse", "other.exe /once"));
    ASSERT_TRUE(set_system_proxy(true));
    ASSERT_TRUE(set_system_proxy(false));
    EXPECT_EQ(platform::query_run_once_entry("SomeoneElse"), "other.exe /once");
}

TEST_F(SystemProxy, SwitchingOffWithoutStringsSucceedsAndStillNotifies) {
    // The store starts out empty, so there is no server or override to delete. That must not count
    // as a failure, and `ProxyEnable` is still written as an explicit zero instead of being left
    // absent.
    ASSERT_TRUE(set_system_proxy(false));
    EXPECT_EQ(value("ProxyEnable"), (SettingValue{SettingType::Dword, std::string(4, '\0')}));
    EXPECT_FALSE(value("ProxyServer"));
    EXPECT_FALSE(query_system_proxy());
    EXPECT_EQ(notices(), "settings_changed\nrefresh\n");
}

TEST_F(SystemProxy, SwitchingOffRemovesAHandMadeServer) {
    // Switching off deletes the server and the override whoever wrote them. The logon guard is
    // more careful: it first looks at whose address is stored, see `LeavesAProxyOfTheUsersAlone`.
    store("ProxyServer", {SettingType::String, "proxy.corp:3128"});
    store("ProxyOverride", {SettingType::String, "*.corp"});
    store("AutoConfigURL", {SettingType::String, "http://wpad/"});
    ASSERT_TRUE(set_system_proxy(false));
    EXPECT_FALSE(value("ProxyServer"));
    EXPECT_FALSE(value("ProxyOverride"));
    EXPECT_TRUE(value("AutoConfigURL")); // other values stay
}

// One raw value as it may lie in the store, and whether it has to read as on. The name becomes
// part of the test's name, so it may hold letters and digits only.
struct StoredEnable {
    const char* name;
    SettingValue value;
    bool reads_on;
};

class ProxyEnableReading : public SystemProxy, public ::testing::WithParamInterface<StoredEnable> {};

TEST_P(ProxyEnableReading, OnlyAFourByteNonZeroNumberReadsAsOn) {
    // Written straight to the store, because `set_system_proxy` itself only ever produces the two
    // ordinary forms, a four-byte 1 or 0.
    store("ProxyEnable", GetParam().value);
    EXPECT_EQ(query_system_proxy(), GetParam().reads_on);
}

// Type and size decide first, then the value. The bytes 01 00 00 00 stored as big-endian are
// 16777216, which is not 1 but still not zero, so they read as on. The text "1", an eight-byte 1
// and a two-byte 1 all read as off, since none of them is a four-byte number.
INSTANTIATE_TEST_SUITE_P(
    Values, ProxyEnableReading,
    ::testing::Values(
        StoredEnable{"DwordOne", {SettingType::Dword, std::string("\x01\0\0\0", 4)}, true},
        StoredEnable{"DwordZero", {SettingType::Dword, std::string(4, '\0')}, false},
        StoredEnable{"BigEndianOne", {SettingType::DwordBigEndian, std::string("\0\0\0\x01", 4)}, true},
        StoredEnable{
            "BigEndianHighByteOnly", {SettingType::DwordBigEndian, std::string("\x01\0\0\0", 4)}, true},
        StoredEnable{"Text", {SettingType::String, "1"}, false},
        StoredEnable{"EightByteNumber", {SettingType::Qword, std::string("\x01\0\0\0\0\0\0\0", 8)}, false},
        StoredEnable{"DwordOfWrongSize", {SettingType::Dword, std::string("\x01\0", 2)}, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SystemProxy, MissingValueReadsAsOff) {
    EXPECT_FALSE(query_system_proxy());
}

TEST_F(SystemProxy, AReadOnlyStoreFolderFailsTheSwitchWithTheSystemText) {
    // Root is not bound by permission bits: the switch would succeed in the read-only folder and
    // the expected failure would never come.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes everywhere";
    }
    // The folder has to exist before its rights can be cut down. Read and search stay allowed, so
    // the store can still be found and only writing into the folder is refused.
    std::filesystem::create_directories(platform::internet_settings_folder());
    std::filesystem::permissions(platform::internet_settings_folder(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto result = set_system_proxy(true);
    ASSERT_FALSE(result);
    // Only the start of the system's part is compared, since the wording and the number after it
    // belong to the system.
    EXPECT_THAT(result.error().message, ::testing::HasSubstr("(os error"));
}

// ---- Readiness -------------------------------------------------------------------------------

struct ReadinessCase {
    // Used as the test's name, so letters and digits only.
    const char* name;
    std::string routing_mode;
    // The four file flags say which files are laid out before the question is asked: the driver
    // library and the core, each in the runtime folder or in one fallback folder.
    bool tun_in_runtime;
    bool tun_in_legacy;
    bool core_in_runtime;
    bool core_in_assets;
    bool elevated;
    // The expected explanation. Whether the answer is "ready" follows from it, so there is no
    // second expected value that could contradict it.
    std::string_view note;
};

class Readiness : public ::testing::TestWithParam<ReadinessCase> {
protected:
    TempHome home;
};

TEST_P(Readiness, FirstFailingTestDecides) {
    const auto& c = GetParam();
    auto runtime = runtime_dir();
    ASSERT_TRUE(runtime);
    if (c.tun_in_runtime) {
        // One byte is enough, because readiness asks whether the files are there and does not run
        // them.
        write_bytes(*runtime / "wintun.dll", "x");
    }
    if (c.tun_in_legacy) {
        write_bytes(legacy_runtime_dir() / "wintun.dll", "x");
    }
    if (c.core_in_runtime) {
        write_bytes(*runtime / "sing-box.exe", "x");
    }
    if (c.core_in_assets) {
        write_bytes(development_runtime_assets_dir() / "sing-box.exe", "x");
    }
    // Elevation is passed in as a function, so the result does not depend on the user who runs the
    // tests. Capturing by reference is fine here, as `c` outlives the call.
    auto answer = app_routing_readiness(c.routing_mode, {.elevated = [&] { return c.elevated; }});
    EXPECT_EQ(answer.note, c.note);
    EXPECT_EQ(answer.ready, c.note == readiness_note_ready);
}

// The cases pin down the order of the tests: mode, then core, then elevation.
// `SiteModeWithEverything` has all files and rights and still gets the mode's note.
// `NothingAnywhere` lacks both the core and elevation and is told about the core. The driver
// library changes no answer: with it but without a core the note is still the one about the core.
INSTANTIATE_TEST_SUITE_P(Cases, Readiness,
                         ::testing::Values(ReadinessCase{"SiteModeWithEverything", "proxy_domains", true,
                                                         true, true, true, true, readiness_note_proxy_mode},
                                           ReadinessCase{"EmptyMode", "", true, true, true, true, true,
                                                         readiness_note_proxy_mode},
                                           ReadinessCase{"NothingAnywhere", "selected_apps", false, false,
                                                         false, false, false, readiness_note_no_core},
                                           // The core brings its own TUN driver library.
                                           ReadinessCase{"NoTunLibraryNeeded", "selected_apps", false, false,
                                                         true, false, true, readiness_note_ready},
                                           ReadinessCase{"TunLibraryWithoutCore", "selected_apps", true, true,
                                                         false, false, true, readiness_note_no_core},
                                           ReadinessCase{"TunOnlyInLegacyFolder", "selected_apps", false,
                                                         true, true, false, true, readiness_note_ready},
                                           ReadinessCase{"CoreMissing", "selected_apps", true, false, false,
                                                         false, true, readiness_note_no_core},
                                           ReadinessCase{"CoreInAssetFolder", "selected_apps", true, false,
                                                         false, true, true, readiness_note_ready},
                                           ReadinessCase{"NotElevated", "selected_apps", true, false, true,
                                                         false, false, readiness_note_not_elevated},
                                           ReadinessCase{"AllMet", "selected_apps", true, false, true, false,
                                                         true, readiness_note_ready}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ReadinessAssets, CoreBesideTheExecutableAloneIsReady) {
    TempHome home;
    // Unlike `CoreInAssetFolder`, there is no driver library in any folder here, so the core in
    // the development folder has to be enough by itself.
    write_bytes(development_runtime_assets_dir() / "sing-box.exe", "x");
    EXPECT_EQ(app_routing_readiness("selected_apps", {.elevated = [] { return true; }}).note,
              readiness_note_ready);
}

// ---- Watchdog --------------------------------------------------------------------------------

constexpr std::uint32_t core = 4242;
// Unix time, in seconds, at which the fake connection starts. The fake clocks and the stored check
// times all begin here, so the tests can state their times as small offsets.
constexpr std::uint64_t connected_at = 1'000'000;

// Everything `watchdog_step` would do to the outside, replaced by fields: a test sets `alive`,
// `route_answers` or the clocks, runs steps, then reads `saved`, `log` and the counters. The
// detector lives here and not in the actions, because it must remember the end of the last step
// while `actions()` is called anew for each one.
struct FakeWorld {
    bool alive = true;
    std::vector<Result<GeoInfo>> route_answers; // consumed in order
    std::uint64_t now = connected_at;
    int reconnects = 0;
    bool reconnect_works = true;
    int checks = 0;
    // Holds only what went through `save_state`, in order. The state a restart leaves behind is
    // not in it until the step has loaded that state and saved it again.
    std::vector<BackendRuntimeState> saved;
    std::vector<std::string> log;
    // The two clocks the resume detector reads; tests move them by hand.
    ClockReading clocks{std::chrono::steady_clock::time_point{std::chrono::hours(1)},
                        std::chrono::system_clock::time_point{std::chrono::seconds(connected_at)}};
    ResumeDetector detector{resume_gap};

    // What a restart leaves in the stored state: a fresh connection to a new core, or, when the
    // restart failed, the disconnected state.
    BackendRuntimeState stored_after_reconnect() const {
        BackendRuntimeState state;
        if (reconnect_works) {
            state.connected = true;
            // 4243, one above the old core's 4242, so a saved state shows whether it was built on
            // what the restart left or on the state from before it.
            state.pid = state.sing_box_pid = core + 1;
        }
        return state;
    }

    // The functions capture `this` and the detector is handed over by address, so the world must
    // outlive the actions made from it.
    WatchdogActions actions() {
        return WatchdogActions{
            .core_alive = [this](const BackendRuntimeState&) { return alive; },
            .check_route =
                [this](std::string_view) {
                    // The number of checks so far picks the answer. `at` throws when a step checks
                    // more often than the test has planned answers for, so an unexpected check
                    // cannot go unnoticed.
                    auto answer = route_answers.at(static_cast<std::size_t>(checks));
                    ++checks;
                    return answer;
                },
            .reconnect = [this]() -> Status {
                // Counted before the outcome is chosen, so a failed restart is counted as an
                // attempt too.
                ++reconnects;
                if (!reconnect_works) {
                    return fail("VPN_ROUTE_NOT_VERIFIED: нет сети");
                }
                return {};
            },
            .save_state =
                [this](const BackendRuntimeState& state) {
                    saved.push_back(state);
                    return Status{};
                },
            .log = [this](std::string_view line) { log.emplace_back(line); },
            .now = [this] { return now; },
            .load_state = [this]() -> Result<BackendRuntimeState> { return stored_after_reconnect(); },
            .clocks = [this] { return clocks; },
            .resume = &detector,
        };
    }

    // Time passes between two steps: on the wall clock always, on the steady clock only where it
    // counts the sleep.
    void pass(std::chrono::seconds wall, std::chrono::seconds steady) {
        clocks.wall += wall;
        clocks.steady += steady;
        // A negative step works as well: the cast wraps, and adding it wraps back. With -3600 the
        // time 1,000,000 becomes 996,400.
        now += static_cast<std::uint64_t>(wall.count());
    }
};

// A connection made at `connected_at` with the route just checked, so the next periodic check is
// due 30 s later. Its address ends in .40 and that of `good_geo` in .41, so a saved state tells
// whether the answer of a check was taken over.
BackendRuntimeState connected_state() {
    BackendRuntimeState state;
    state.connected = true;
    state.pid = core;
    state.sing_box_pid = core;
    state.last_ip = "203.0.113.40";
    state.last_route_check_unix = connected_at;
    state.last_geo_lookup_unix = connected_at;
    return state;
}

const GeoInfo good_geo{"203.0.113.41", "Нидерланды", "Амстердам", "NL"};

TEST(Watchdog, DoesNothingWhenDisconnected) {
    FakeWorld world;
    watchdog_step(AppConfig{}, BackendRuntimeState{}, world.actions());
    EXPECT_TRUE(world.saved.empty());
    EXPECT_EQ(world.reconnects, 0);
}

TEST(Watchdog, ConnectedWithoutProcessIdBecomesDisconnectedSilently) {
    FakeWorld world;
    // Without a process id there is no core to watch and none that could have died. The state is
    // only put right: one save, but no log line and no restart.
    BackendRuntimeState state;
    state.connected = true;
    watchdog_step(AppConfig{}, state, world.actions());
    ASSERT_EQ(world.saved.size(), 1U);
    EXPECT_FALSE(world.saved[0].connected);
    EXPECT_TRUE(world.log.empty());
    EXPECT_EQ(world.reconnects, 0);
}

TEST(Watchdog, DeadCoreLogsSavesDisconnectedAndReconnects) {
    FakeWorld world;
    world.alive = false;
    watchdog_step(AppConfig{}, connected_state(), world.actions());
    EXPECT_THAT(world.log, ElementsAre("watchdog: sing-box process is not running, restarting"));
    // Then the recovery is noted in the state the restart wrote.
    ASSERT_EQ(world.saved.size(), 2U);
    // The disconnected state is saved before the restart is tried, so the store is already right
    // if the restart fails.
    EXPECT_FALSE(world.saved[0].connected);
    EXPECT_EQ(world.reconnects, 1);
}

TEST(Watchdog, ChecksTheRouteAtMostEveryThirtySeconds) {
    FakeWorld world;
    world.route_answers = {good_geo};
    auto state = connected_state();
    // The same `state` is passed each time, as nothing has been saved that could replace it. All
    // three offsets lie below the interval.
    for (std::uint64_t later : {0ULL, 2ULL, 29ULL}) {
        world.now = connected_at + later;
        watchdog_step(AppConfig{}, state, world.actions());
    }
    EXPECT_EQ(world.checks, 0);
    // The limit is inclusive: 1,000,030 - 1,000,000 = 30 is already enough.
    world.now = connected_at + 30;
    watchdog_step(AppConfig{}, state, world.actions());
    EXPECT_EQ(world.checks, 1);
    ASSERT_EQ(world.saved.size(), 1U);
    EXPECT_EQ(world.saved[0].last_ip, good_geo.ip);
    EXPECT_EQ(world.saved[0].last_city, good_geo.city);
    EXPECT_EQ(world.saved[0].last_country_code, good_geo.country_code);
    EXPECT_EQ(world.saved[0].last_route_check_unix, connected_at + 30);
    EXPECT_EQ(world.saved[0].last_geo_lookup_unix, connected_at + 30);
}

TEST(Watchdog, ClockBehindTheStoredTimeSuspendsTheCheck) {
    FakeWorld world;
    world.route_answers = {good_geo};
    auto state = connected_state();
    // The clock now reads 999,000 while the stored check is at 1,000,000. A plain unsigned
    // difference would wrap to a huge number and make the check look long overdue, so a time in
    // the future has to count as nothing elapsed.
    world.now = connected_at - 1000;
    watchdog_step(AppConfig{}, state, world.actions());
    EXPECT_EQ(world.checks, 0);
    // 0 elapsed counts until the clock passes the stored time plus the interval.
    world.now = connected_at + 29;
    watchdog_step(AppConfig{}, state, world.actions());
    EXPECT_EQ(world.checks, 0);
}

// Runs the step once per answer, 30 s apart, carrying the saved state forward.
void run_checks(FakeWorld& world, BackendRuntimeState state, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Only `now` moves, not the two clocks of the resume detector. Moving those by 30 s as
        // well would exceed its gap of 10 s, and each step would be taken for a resume, where a
        // single failed check already restarts.
        world.now += 30;
        watchdog_step(AppConfig{}, state, world.actions());
        if (!world.saved.empty()) {
            // The failure count lives in the stored state. Passing the original state each time
            // would start the count at zero again and never reach three.
            state = world.saved.back();
        }
    }
}

TEST(Watchdog, ThreeFailedChecksInARowRestart) {
    FakeWorld world;
    world.route_answers = {fail("a"), fail("b"), fail("c")};
    run_checks(world, connected_state(), 3);
    EXPECT_THAT(world.log,
                ElementsAre("watchdog: route check failed 1/3: a", "watchdog: route check failed 2/3: b",
                            "watchdog: route check failed 3/3: c",
                            "watchdog: restarting VPN after repeated route failures"));
    EXPECT_EQ(world.reconnects, 1);
    // One save for each failed check, with counts 1, 2 and 3, then a fourth for the recovery.
    // Unlike with a dead core, no disconnected state is saved before the restart.
    ASSERT_EQ(world.saved.size(), 4U);
    EXPECT_EQ(world.saved[2].route_fail_count, 3U);
}

TEST(Watchdog, TwoFailuresThenAGoodCheckResetTheCount) {
    FakeWorld world;
    world.route_answers = {fail("a"), fail("b"), good_geo};
    run_checks(world, connected_state(), 3);
    EXPECT_EQ(world.reconnects, 0);
    EXPECT_EQ(world.saved.back().route_fail_count, 0U);
}

TEST(Watchdog, FailureCountStopsAtItsLargestValue) {
    FakeWorld world;
    world.route_answers = {fail("x")};
    auto state = connected_state();
    // One more failure added to the largest value would wrap to 0, and the limit of three would no
    // longer be met. The count has to stay where it is, and the restart still has to happen.
    state.route_fail_count = std::numeric_limits<std::uint32_t>::max();
    run_checks(world, state, 1);
    // The first save is the one from the check; the last one is the recovery, built on the state
    // after the restart.
    EXPECT_EQ(world.saved.front().route_fail_count, std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(world.reconnects, 1);
}

TEST(Watchdog, ShorterIntervalFromSettings) {
    FakeWorld world;
    world.route_answers = {good_geo};
    // One second after the last check: far too early for the usual 30 s, exactly due with the
    // interval of 1 s passed below.
    world.now = connected_at + 1;
    watchdog_step(AppConfig{}, connected_state(), world.actions(), {.route_check_interval_seconds = 1});
    EXPECT_EQ(world.checks, 1);
}

TEST(Watchdog, ARestartThatBringsTheTunnelBackIsRecordedWithItsCause) {
    FakeWorld dead_core;
    dead_core.alive = false;
    // Seven seconds after connecting, so the recorded time can only come from the clock and not
    // from a time already in the state.
    dead_core.now = connected_at + 7;
    watchdog_step(AppConfig{}, connected_state(), dead_core.actions());
    ASSERT_EQ(dead_core.saved.size(), 2U);
    EXPECT_TRUE(dead_core.saved[1].connected);
    // The new id proves that the recovery was added to the state loaded after the restart. Saving
    // the old state with a recovery note would bring back the id of the dead core.
    EXPECT_EQ(dead_core.saved[1].sing_box_pid, core + 1);
    EXPECT_EQ(dead_core.saved[1].last_recovery_unix, connected_at + 7);
    EXPECT_EQ(dead_core.saved[1].last_recovery_cause, "core_exited");

    FakeWorld failing_route;
    failing_route.route_answers = {fail("a"), fail("b"), fail("c")};
    run_checks(failing_route, connected_state(), 3);
    EXPECT_EQ(failing_route.saved.back().last_recovery_cause, "route_failures");
    // Three checks 30 s apart: the restart comes with the third, at 1,000,090.
    EXPECT_EQ(failing_route.saved.back().last_recovery_unix, connected_at + 90);
}

TEST(Watchdog, ARestartThatFailsRecordsNoRecovery) {
    FakeWorld world;
    world.alive = false;
    world.reconnect_works = false;
    watchdog_step(AppConfig{}, connected_state(), world.actions());
    EXPECT_EQ(world.reconnects, 1);
    // Only the disconnected state from before the restart is saved. A second save would be the
    // recovery, and there is none to record; a recovery time of 0 means just that.
    ASSERT_EQ(world.saved.size(), 1U);
    EXPECT_EQ(world.saved[0].last_recovery_unix, 0U);
}

// ---- Watchdog: resume ------------------------------------------------------------------------------

using std::chrono::seconds;

// How far each clock moved between the end of one step and the start of the next, and whether that
// must count as a sleep.
struct GapCase {
    const char* name;
    seconds wall;   // how far the wall clock moved between two steps
    seconds steady; // and the steady clock
    bool resume;
};

// googletest finds this function by the argument's type and uses it in its messages; otherwise it
// would print the struct as raw bytes.
void PrintTo(const GapCase& gap_case, std::ostream* out) {
    *out << gap_case.name;
}

class ResumeGap : public ::testing::TestWithParam<GapCase> {};

TEST_P(ResumeGap, EitherClockShowsTheSleep) {
    FakeWorld world;
    WatchedCore watched{core, std::nullopt};
    // The quiet time is measured between this call and the `step_started` below, so the clocks
    // have to move between the two.
    world.detector.step_ended(world.clocks, watched);
    world.pass(GetParam().wall, GetParam().steady);
    EXPECT_EQ(world.detector.step_started(world.clocks, watched).has_value(), GetParam().resume);
}

// The larger of the two movements decides, and 10 s is already enough. With the wall clock at
// -3600 s and the steady clock at 600 s, the 600 s count. A wall clock set forward while awake
// cannot be told from a sleep in which the steady clock stood still, so it counts as a resume too;
// the price is one early route check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeGap,
    ::testing::Values(GapCase{"OnePollPeriod", seconds(2), seconds(2), false},
                      GapCase{"JustBelowTheGap", seconds(9), seconds(9), false},
                      GapCase{"TheGap", seconds(10), seconds(10), true},
                      GapCase{"SleepCountedByBothClocks", seconds(600), seconds(600), true},
                      // Linux's steady clock, and Windows' on some machines, stop while asleep.
                      GapCase{"SteadyClockStoppedInSleep", seconds(600), seconds(2), true},
                      // The time service set the wall clock back right after the resume.
                      GapCase{"WallClockSetBackAfterSleep", seconds(-3600), seconds(600), true},
                      GapCase{"WallClockSetBackWhileAwake", seconds(-3600), seconds(2), false},
                      GapCase{"WallClockSetForward", seconds(3600), seconds(2), true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ResumeDetector, NeedsAPreviousStepOfTheSameCore) {
    FakeWorld world;
    // A core is recognised by both values together. The same id 4242 with 13 instead of 11 is
    // another process that was given the id later.
    WatchedCore watched{core, 11};
    EXPECT_FALSE(world.detector.step_started(world.clocks, watched)) << "the daemon's first step";
    world.detector.step_ended(world.clocks, watched);
    world.pass(seconds(600), seconds(600));
    EXPECT_FALSE(world.detector.step_started(world.clocks, WatchedCore{core + 1, 12})) << "a new core";
    EXPECT_FALSE(world.detector.step_started(world.clocks, WatchedCore{core, 13})) << "the id reused";
    // The original pair is still recognised after the two refusals: asking about another core does
    // not wipe out the step recorded before.
    EXPECT_TRUE(world.detector.step_started(world.clocks, watched));
}

// A slow step (a route check, a restart) does not make the next poll look like a resume.
TEST(ResumeDetector, TheQuietTimeCountsFromTheEndOfTheStep) {
    FakeWorld world;
    WatchedCore watched{core, std::nullopt};
    world.detector.step_ended(world.clocks, watched);
    world.pass(seconds(2), seconds(2));
    ASSERT_FALSE(world.detector.step_started(world.clocks, watched));
    world.pass(seconds(25), seconds(25)); // the step restarts the tunnel
    // The 25 s lie between the start and the end of one step. Counted from here the quiet time is
    // 2 s; counted from the earlier end it would be 2 + 25 + 2 = 29 s and look like a resume.
    world.detector.step_ended(world.clocks, watched);
    world.pass(seconds(2), seconds(2));
    EXPECT_FALSE(world.detector.step_started(world.clocks, watched));
}

// Steps of the connected state `state` with the given time between them; the route was checked
// at connect and is not due again for a while.
void step_after(FakeWorld& world, const BackendRuntimeState& state, seconds wall, seconds steady) {
    // The time passes before the step, so it falls into the quiet stretch that the detector
    // measures. The step itself takes no time on the fake clocks.
    world.pass(wall, steady);
    watchdog_step(AppConfig{}, state, world.actions());
}

TEST(Watchdog, ANormalPollDoesNotCheckEarly) {
    FakeWorld world;
    auto state = connected_state();
    // Ten polls of 2 s come to 20 s, below the 30 s of the periodic check, and each single gap
    // stays below the 10 s of a resume.
    for (int poll = 0; poll < 10; ++poll) {
        step_after(world, state, seconds(2), seconds(2));
    }
    EXPECT_EQ(world.checks, 0);
    EXPECT_TRUE(world.log.empty());
}

TEST(Watchdog, AResumeChecksTheRouteAtOnce) {
    FakeWorld world;
    world.route_answers = {good_geo};
    auto state = connected_state();
    // An ordinary step first: the detector needs the end of a previous step to measure the next
    // gap from.
    step_after(world, state, seconds(2), seconds(2));
    // Asleep for 15 s by the wall clock: the periodic check would still wait another 13 s.
    step_after(world, state, seconds(15), seconds(0));
    EXPECT_EQ(world.checks, 1);
    // The length in the message is the larger movement of the two clocks: 15 s on the wall clock,
    // 0 s on the steady one.
    EXPECT_THAT(world.log,
                ElementsAre("watchdog: resumed after 15 s without a status, checking the route now"));
    ASSERT_EQ(world.saved.size(), 1U);
    EXPECT_EQ(world.saved[0].last_route_check_unix, connected_at + 17);
    EXPECT_EQ(world.saved[0].last_ip, good_geo.ip);
    // The tunnel works: nothing was restarted, and there is no recovery to tell.
    EXPECT_EQ(world.reconnects, 0);
    EXPECT_EQ(world.saved[0].last_recovery_unix, 0U);
    // The next poll is an ordinary one again.
    step_after(world, world.saved[0], seconds(2), seconds(2));
    EXPECT_EQ(world.checks, 1);
}

TEST(Watchdog, AFailedCheckAfterAResumeRestartsAtOnceAndRecordsTheRecovery) {
    FakeWorld world;
    world.route_answers = {fail("тайм-аут")};
    auto state = connected_state();
    step_after(world, state, seconds(2), seconds(2));
    step_after(world, state, seconds(3600), seconds(3600));
    // After a resume one failed check is enough, although the log counts it as 1/3. Waiting for
    // three would leave the user without a connection for another minute.
    EXPECT_EQ(world.reconnects, 1);
    EXPECT_THAT(world.log,
                ElementsAre("watchdog: resumed after 3600 s without a status, checking the route now",
                            "watchdog: route check failed 1/3: тайм-аут",
                            "watchdog: restarting VPN after a failed route check on resume"));
    ASSERT_EQ(world.saved.size(), 2U);
    EXPECT_EQ(world.saved[0].route_fail_count, 1U);
    EXPECT_TRUE(world.saved[1].connected);
    EXPECT_EQ(world.saved[1].sing_box_pid, core + 1);
    // 2 s for the first poll and 3600 s asleep give the offset 3602.
    EXPECT_EQ(world.saved[1].last_recovery_unix, connected_at + 3602);
    EXPECT_EQ(world.saved[1].last_recovery_cause, "resume");
}

TEST(Watchdog, ADeadCoreAfterAResumeIsRestartedAsADeadCore) {
    FakeWorld world;
    auto state = connected_state();
    step_after(world, state, seconds(2), seconds(2));
    // The core dies during the sleep, so both reasons to act meet in the next step.
    world.alive = false;
    step_after(world, state, seconds(600), seconds(600));
    // The dead core comes first: there is no route to check without it. No answer was planned
    // either, so a check would have thrown in the fake.
    EXPECT_EQ(world.checks, 0);
    EXPECT_EQ(world.reconnects, 1);
    EXPECT_EQ(world.saved.back().last_recovery_cause, "core_exited");
}

// ---- Stopping ------------------------------------------------------------------------------------

class Stopping : public SystemProxy {
protected:
    // Leaves the home as a running tunnel would: the proxy on, with its logon entry, and a
    // connected state on disk. EXPECT is used because the fatal checks return from the function,
    // which a constructor does not allow.
    Stopping() {
        EXPECT_TRUE(set_system_proxy(true));
        connected.connected = true;
        connected.pid = connected.sing_box_pid = 4242;
        EXPECT_TRUE(save_runtime_state(connected));
    }
    // Kept after saving, so that a test can show the stored state is still the same in every
    // field.
    BackendRuntimeState connected;
};

TEST_F(Stopping, WithEveryCoreEndedSwitchesOffAndRecordsDisconnected) {
    // The function passed in reports the ids of the cores that still run; an empty list means that
    // all have ended. No real process is touched here.
    ASSERT_TRUE(stop_vpn_with([] { return std::vector<std::uint32_t>{}; }));
    EXPECT_FALSE(query_system_proxy());
    EXPECT_EQ(load_runtime_state(), BackendRuntimeState{});
}

TEST_F(Stopping, ACoreThatOutlivesTheStopFailsItAndChangesNothing) {
    // Two ids, so that the message also shows how several are joined.
    auto stopped = stop_vpn_with([] { return std::vector<std::uint32_t>{4242, 4343}; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message,
              "Не удалось остановить sing-box: продолжает работать процесс 4242, 4343");
    // The core still carries traffic: nothing may claim otherwise.
    EXPECT_TRUE(query_system_proxy());
    EXPECT_EQ(load_runtime_state(), connected);
}

// ---- The logon guard ----------------------------------------------------------------------------

class LogonGuard : public Stopping {
protected:
    // The guard as its RunOnce entry starts it, in this test's folders; nothing runs from them.
    static int run_guard() { return run_program(QUORVEL_LOGON_GUARD_PATH, {}).exit_code; }
};

TEST_F(LogonGuard, SwitchesOurProxyOffAndRecordsDisconnected) {
    // The constructor of `Stopping` has left the proxy on with our address, the entry for the next
    // logon and a connected state. That is what a session leaves behind when it ends without
    // stopping the tunnel.
    EXPECT_EQ(run_guard(), 0);
    EXPECT_FALSE(query_system_proxy());
    EXPECT_FALSE(value("ProxyServer"));
    EXPECT_FALSE(platform::query_run_once_entry("QuorvelProxyGuard"));
    EXPECT_EQ(load_runtime_state(), BackendRuntimeState{});
    EXPECT_THAT(read_bytes(home.data_dir() / "logs" / "backend.log"),
                ::testing::HasSubstr("logon guard: tunnel cleaned up after the last session"));
}

TEST_F(LogonGuard, LeavesAProxyOfTheUsersAlone) {
    // Only the address changes; the proxy stays switched on. The guard therefore has to decide by
    // the server stored and not by the switch, and it still removes its entry and records the
    // tunnel as disconnected.
    store("ProxyServer", SettingValue{SettingType::String, "10.0.0.1:3128"});
    EXPECT_EQ(run_guard(), 0);
    EXPECT_TRUE(query_system_proxy());
    EXPECT_EQ(value("ProxyServer"), (SettingValue{SettingType::String, "10.0.0.1:3128"}));
    EXPECT_FALSE(platform::query_run_once_entry("QuorvelProxyGuard"));
    EXPECT_EQ(load_runtime_state(), BackendRuntimeState{});
}

// ---- Core files and the core's check -----------------------------------------------------------

TEST(CoreFiles, CopiedFromTheFixedOlderFolderWhenMissing) {
    TempHome home;
    write_bytes(legacy_runtime_dir() / "sing-box.exe", "core");
    write_bytes(legacy_runtime_dir() / "wintun.dll", "tun");
    auto core_path = ensure_runtime_files();
    ASSERT_TRUE(core_path) << core_path.error().message;
    EXPECT_EQ(*core_path, home.data_dir() / "runtime" / "sing-box.exe");
    EXPECT_EQ(read_bytes(home.data_dir() / "runtime" / "wintun.dll"), "tun");
    // The older folder had no such file, and the call still succeeded: a library that is not found
    // is passed over, while a core that is not found is an error, see `MissingCoreFails`.
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "runtime" / "libcronet.dll"));
}

TEST(CoreFiles, PresentFilesAreKept) {
    TempHome home;
    // Different contents in the two folders show which copy is there afterwards.
    write_bytes(home.data_dir() / "runtime" / "sing-box.exe", "mine");
    write_bytes(legacy_runtime_dir() / "sing-box.exe", "older");
    ASSERT_TRUE(ensure_runtime_files());
    EXPECT_EQ(read_bytes(home.data_dir() / "runtime" / "sing-box.exe"), "mine");
}

// ---- Files from the fixed folders under the system drive ------------------------------------------

// Any local account may make folders under the system drive, so a core or driver found in the
// fixed folders there is used only when no one else can have put it there.
class FixedFolderTrust : public ::testing::Test {
protected:
    // `chmod` sets exactly these bits, while the mode of a newly created file or folder is also
    // cut down by the umask.
    static void set_mode(const std::filesystem::path& path, mode_t mode) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::filesystem::path runtime() const { return home.data_dir() / "runtime"; }

    std::string backend_log() const { return read_bytes(home.data_dir() / "logs" / "backend.log"); }

    // Whether "backend.log" has a line naming `entry` as ignored, with the reason's end.
    bool logged_as_ignored(const std::filesystem::path& entry, std::string_view reason) const {
        auto log = backend_log();
        // The whole path and the colon after it are part of the search, so a line about another
        // entry does not match.
        auto at = log.find("ignored untrusted " + platform::path_to_utf8(entry) + ": ");
        if (at == std::string::npos) {
            return false;
        }
        // If the line is the last one and has no newline, `find` gives npos; the length is then
        // larger than what remains, and `substr` stops at the end of the log. Only the end of the
        // reason is compared, as its start holds the path of the temporary home.
        auto line_end = log.find('\n', at);
        return std::string_view(log).substr(at, line_end - at).ends_with(reason);
    }

    TempHome home;
};

TEST_F(FixedFolderTrust, PlantedCoreInAnOpenOlderFolderIsNotCopiedAndTheRefusalIsLogged) {
    write_bytes(legacy_runtime_dir() / "sing-box.exe", "planted");
    // The core and its own folder keep their modes; only a folder above them is opened. Whoever
    // may write there can exchange everything below it, so the whole path counts and not just the
    // file. It is opened after the core is written, since that is what creates the folders.
    set_mode(home.system_drive() / "VPN" / "QuorvelWindowsClient", 0777);
    auto core_path = ensure_runtime_files();
    ASSERT_FALSE(core_path);
    EXPECT_FALSE(std::filesystem::exists(runtime() / "sing-box.exe"));
    EXPECT_TRUE(logged_as_ignored(legacy_runtime_dir() / "sing-box.exe",
                                  "/QuorvelWindowsClient is writable by its group"))
        << backend_log();
}

TEST_F(FixedFolderTrust, GroupWritableDevelopmentCoreIsPassedOverForATrustedOlderOne) {
    write_bytes(development_runtime_assets_dir() / "sing-box.exe", "planted");
    // Here the folder is in order and the file alone is writable by its group. One refused place
    // does not end the search: the older folder is still looked at.
    set_mode(development_runtime_assets_dir() / "sing-box.exe", 0664);
    write_bytes(legacy_runtime_dir() / "sing-box.exe", "older core");
    auto core_path = ensure_runtime_files();
    ASSERT_TRUE(core_path) << core_path.error().message;
    EXPECT_EQ(read_bytes(*core_path), "older core");
    EXPECT_TRUE(logged_as_ignored(development_runtime_assets_dir() / "sing-box.exe",
                                  "/sing-box.exe is writable by its group"))
        << backend_log();
}

TEST_F(FixedFolderTrust, CoreOfAnotherUserIsNeitherInstalledNorReady) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    constexpr uid_t stranger = 4242;
    auto planted = development_runtime_assets_dir() / "sing-box.exe";
    write_bytes(planted, "planted");
    // A number is enough for `chown`, no account with it has to exist. The group -1 leaves the
    // group as it is, so only the owner differs.
    ASSERT_EQ(::chown(planted.c_str(), stranger, static_cast<gid_t>(-1)), 0);
    // The question whether a core is installed, the readiness answer and the copying must agree. A
    // core that one of them counted and another refused would be reported as ready and then fail
    // to start.
    EXPECT_FALSE(runtime_installed());
    EXPECT_EQ(app_routing_readiness("selected_apps", {.elevated = [] { return true; }}).note,
              readiness_note_no_core);
    EXPECT_FALSE(ensure_runtime_files());
    EXPECT_TRUE(logged_as_ignored(planted, "/sing-box.exe belongs to another user (uid 4242)"))
        << backend_log();
}

TEST_F(FixedFolderTrust, CoreBehindALinkIntoAnOpenFolderIsRefused) {
    auto open_place = home.root() / "open";
    write_bytes(open_place / "sing-box.exe", "planted");
    set_mode(open_place, 0777);
    std::filesystem::create_directories(legacy_runtime_dir().parent_path());
    // By its path the core seems to lie in the older folder, while in truth it lies in one that
    // everyone may write to. The refusal names the link itself, so it does not depend on the mode
    // of the folder behind it.
    std::filesystem::create_directory_symlink(open_place, legacy_runtime_dir());
    EXPECT_FALSE(runtime_installed());
    EXPECT_FALSE(ensure_runtime_files());
    EXPECT_TRUE(logged_as_ignored(legacy_runtime_dir() / "sing-box.exe", "/runtime is a symbolic link"))
        << backend_log();
}

TEST_F(FixedFolderTrust, ProperlyOwnedTreeKeepsWorking) {
    // Core and driver come from different fixed folders, so each file is searched for by itself
    // and the folders need not be complete.
    write_bytes(development_runtime_assets_dir() / "sing-box.exe", "development core");
    write_bytes(legacy_runtime_dir() / "wintun.dll", "driver");
    EXPECT_TRUE(runtime_installed());
    auto core_path = ensure_runtime_files();
    ASSERT_TRUE(core_path) << core_path.error().message;
    EXPECT_EQ(read_bytes(*core_path), "development core");
    EXPECT_EQ(read_bytes(runtime() / "wintun.dll"), "driver");
    EXPECT_EQ(backend_log().find("ignored untrusted"), std::string::npos) << backend_log();
}

TEST_F(FixedFolderTrust, TheSameRefusalIsLoggedOnce) {
    write_bytes(development_runtime_assets_dir() / "sing-box.exe", "planted");
    set_mode(development_runtime_assets_dir(), 0777);
    // Both calls have to refuse the core, but only the first may write a line; otherwise each
    // repeated question would add the same line to the log.
    EXPECT_FALSE(runtime_installed());
    EXPECT_FALSE(runtime_installed());
    auto log = backend_log();
    auto first = log.find("ignored untrusted");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("ignored untrusted", first + 1), std::string::npos) << log;
}

TEST(CoreFiles, MissingCoreFails) {
    TempHome home;
    auto core_path = ensure_runtime_files();
    ASSERT_FALSE(core_path);
    EXPECT_EQ(core_path.error().message, "sing-box.exe не найден. Сначала подготовьте runtime.");
}

struct CheckCase {
    const char* name;
    // The body of a small shell script that takes the place of the core. It decides what is
    // printed on which stream and with which status it ends.
    std::string script; // the stand-in for the core's check
    // The full error text expected, or empty when the check has to accept the configuration.
    std::string message;
};

class CoreCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    TempHome home;
};

TEST_P(CoreCheck, ReportsTheReasonOfARejection) {
    auto core_path = home.data_dir() / "runtime" / "sing-box.exe";
    write_bytes(core_path, "#!/bin/sh\n" + GetParam().script + "\n");
    // Adds the right to execute, without which the script could not be started and each case would
    // end in the message of `ACoreThatCannotStartIsReported`.
    std::filesystem::permissions(core_path, std::filesystem::perms::owner_all);
    // The configuration file is never written: the scripts do not read it, and only its path is
    // passed along.
    auto checked = check_singbox_config(home.data_dir() / "runtime" / "sing-box.json");
    if (GetParam().message.empty()) {
        EXPECT_TRUE(checked);
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, GetParam().message);
    }
}

// The reason is the trimmed error output, or the trimmed standard output when the former is blank,
// or nothing after the prefix when both are. The byte 0xFF, written as octal 377, is not valid
// UTF-8 and becomes U+FFFD, the bytes EF BF BD. The last script checks its own folder and
// arguments and prints what it got, so a mismatch shows up in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoreCheck,
    ::testing::Values(
        CheckCase{"Accepted", "exit 0", ""},
        CheckCase{"ErrorLineTrimmed", "echo ' bad field \t' >&2; echo ignored; exit 1",
                  "sing-box не принял конфиг: bad field"},
        CheckCase{"OutputWhenErrorIsBlank", "echo '  ' >&2; echo ' from stdout '; exit 2",
                  "sing-box не принял конфиг: from stdout"},
        CheckCase{"NothingSaid", "exit 1", "sing-box не принял конфиг: "},
        CheckCase{"InvalidUtf8Replaced", "printf 'bad \\377 byte' >&2; exit 1",
                  "sing-box не принял конфиг: bad \xEF\xBF\xBD byte"},
        CheckCase{
            "RunsInTheRuntimeFolderWithTheCheckArguments",
            "[ \"$(basename \"$PWD\")\" = runtime ] && [ \"$1 $2 $3\" = '--disable-color check -c' ] || { echo \"$PWD $*\" >&2; "
            "exit 1; }",
            ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CoreCheckStart, ACoreThatCannotStartIsReported) {
    TempHome home;
    // Neither a binary nor a script with an interpreter line, so the system cannot run it. There
    // is no output to quote then, and the message carries no reason.
    write_bytes(home.data_dir() / "runtime" / "sing-box.exe", "not a program");
    auto checked = check_singbox_config(home.data_dir() / "runtime" / "sing-box.json");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "Не удалось проверить sing-box конфиг");
}

// ---- Tunnel lock -------------------------------------------------------------------------------

TEST(TunnelLockTest, OtherHoldersWaitOrAreTurnedAway) {
    TempHome home;
    auto held = TunnelLock::acquire();
    ASSERT_TRUE(held);
    auto other = std::async(std::launch::async, [] { return TunnelLock::try_acquire(); }).get();
    // The outer result says that the attempt itself went without an error; the empty value inside
    // it says that someone else holds the lock. Being turned away is an ordinary answer and not a
    // failure.
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());

    // Written by the waiting thread and read here while that thread still runs, hence atomic.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto lock = TunnelLock::acquire();
        got = lock.has_value();
    });
    // Gives the thread time to reach `acquire`. If the lock did not exclude it, `got` would most
    // likely be set by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    { auto release = std::move(*held); }
    // Moving the lock into `release` ends its life at the closing brace, while `held` itself lasts
    // until the end of the test. That lets the waiter through; without it this join would never
    // return.
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(TunnelLockTest, AnotherProcessIsExcludedToo) {
    TempHome home;
    auto held = TunnelLock::acquire();
    ASSERT_TRUE(held);
    auto lock_file = home.data_dir() / "tunnel.lock";
    // With `-n` the tool gives up at once instead of waiting. If it got the lock it would run
    // `true` and end with 0, so another status shows that the lock also holds between processes.
    auto run = run_program("/usr/bin/flock", {"-n", platform::path_to_utf8(lock_file), "true"});
    EXPECT_NE(run.exit_code, 0);
}

} // namespace
} // namespace quorvel::testing
