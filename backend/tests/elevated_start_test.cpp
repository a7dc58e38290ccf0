// The elevated start: the task's definition, its registration from an elevated run of the command
// line, the protected copy with its digests, the refusal of a core that no longer matches them,
// and the logon start's order. POSIX stands in for Windows' rights with the test hook
// QUORVEL_TEST_ELEVATED and for its scheduler with files of the Internet Settings store's folder.

#include "backend_process.h"
#include "core_process.h"
#include "elevated_start.h"
#include "elevated_task.h"
#include "locations.h"
#include "logon_marker.h"
#include "platform.h"
#include "protected_copy.h"
#include "runtime_state.h"
#include "temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::Environment;
using ::testing::HasSubstr;
using testing::read_bytes;
using testing::run_backend;
using testing::run_program;
using testing::ScopedVariable;
using testing::TempHome;
using testing::write_bytes;

// ---- The task's definition --------------------------------------------------------------------

// The text of `child` inside the first `parent` element of `xml`; nothing when either is missing.
std::optional<std::string> text_in(const std::string& xml, const std::string& parent,
                                   const std::string& child) {
    auto start = xml.find("<" + parent);
    auto end = xml.find("</" + parent + ">");
    if (start == std::string::npos || end == std::string::npos) {
        return std::nullopt;
    }
    auto block = xml.substr(start, end - start);
    auto open = "<" + child + ">";
    auto from = block.find(open);
    auto to = block.find("</" + child + ">");
    if (from == std::string::npos || to == std::string::npos) {
        return std::nullopt;
    }
    return block.substr(from + open.size(), to - from - open.size());
}

struct DefinitionCase {
    const char* parent;
    const char* child;
    const char* expected;
};

const ElevatedTaskDefinition sample_definition{"S-1-5-21-1-2-3-1001",
                                               "C:\\ProgramData\\QuorvelVPN & Co\\quorvel_backend.exe",
                                               "serve 46721", "C:\\ProgramData\\QuorvelVPN & Co"};

class TaskDefinition : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(TaskDefinition, SaysWhoWhenAndWhat) {
    auto xml = elevated_task_xml(sample_definition);
    EXPECT_EQ(text_in(xml, GetParam().parent, GetParam().child), std::string(GetParam().expected)) << xml;
}

INSTANTIATE_TEST_SUITE_P(
    Members, TaskDefinition,
    ::testing::Values(DefinitionCase{"Principal", "UserId", "S-1-5-21-1-2-3-1001"},
                      DefinitionCase{"Principal", "LogonType", "InteractiveToken"},
                      DefinitionCase{"Principal", "RunLevel", "HighestAvailable"},
                      DefinitionCase{"LogonTrigger", "UserId", "S-1-5-21-1-2-3-1001"},
                      DefinitionCase{"LogonTrigger", "Enabled", "true"},
                      DefinitionCase{"Settings", "AllowStartOnDemand", "true"},
                      DefinitionCase{"Settings", "MultipleInstancesPolicy", "IgnoreNew"},
                      DefinitionCase{"Settings", "ExecutionTimeLimit", "PT0S"},
                      DefinitionCase{"Settings", "DisallowStartIfOnBatteries", "false"},
                      DefinitionCase{"Exec", "Command",
                                     "C:\\ProgramData\\QuorvelVPN &amp; Co\\quorvel_backend.exe"},
                      DefinitionCase{"Exec", "Arguments", "serve 46721"},
                      DefinitionCase{"Exec", "WorkingDirectory", "C:\\ProgramData\\QuorvelVPN &amp; Co"}),
    [](const auto& test_case) {
        return std::string(test_case.param.parent) + std::string(test_case.param.child);
    });

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST(TaskDefinitionShape, HasOneTriggerAndOneActionThatRunsAsItsPrincipal) {
    auto xml = elevated_task_xml(sample_definition);
    EXPECT_THAT(xml, HasSubstr("<Actions Context=\"Author\">"));
    EXPECT_THAT(xml, HasSubstr("<Principal id=\"Author\">"));
    // At logon only; the on-demand start is a setting, not a trigger.
    auto triggers = xml.substr(xml.find("<Triggers>"), xml.find("</Triggers>") - xml.find("<Triggers>"));
    EXPECT_EQ(occurrences(triggers, "Trigger>"), 2U) << triggers; // <LogonTrigger> and its end
    EXPECT_EQ(occurrences(triggers, "<LogonTrigger>"), 1U);
    EXPECT_EQ(occurrences(xml, "<Exec>"), 1U);
}

TEST(TaskDefinitionShape, TheTaskIsTheUsersToRunButNotToChange) {
    EXPECT_EQ(elevated_task_name("S-1-5-21-9"), "QuorvelVPN elevated start S-1-5-21-9");
    EXPECT_EQ(elevated_task_security("S-1-5-21-9"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;S-1-5-21-9)");
}

// ---- Registration and the protected copy ------------------------------------------------------------

constexpr const char* core_bytes = "#!/bin/sh\necho core\n";

class ProtectedCopy : public ::testing::Test {
protected:
    ProtectedCopy() : program_data_("QUORVEL_PROGRAM_DATA", machine_text().c_str()) {}

    std::string machine_text() const { return platform::path_to_utf8(home_.root() / "machine"); }
    // The copy of the user the tests run as.
    fs::path folder() const {
        return home_.root() / "machine" / "QuorvelVPN" /
               platform::path_from_utf8(platform::current_user_id().value());
    }
    fs::path user_runtime() const { return home_.data_dir() / "runtime"; }
    fs::path copy() const { return folder() / "quorvel_backend"; }

    Environment environment(bool elevated) const {
        auto environment = home_.environment();
        environment["QUORVEL_PROGRAM_DATA"] = platform::path_to_utf8(home_.root() / "machine");
        if (elevated) {
            environment["QUORVEL_TEST_ELEVATED"] = "1";
        }
        return environment;
    }

    void put_core_in_user_runtime() {
        write_bytes(user_runtime() / "sing-box.exe", core_bytes);
        fs::permissions(user_runtime() / "sing-box.exe", fs::perms::owner_all);
    }

    testing::ProcessOutput register_task(bool elevated = true) {
        return run_backend({"register-elevated-task"}, environment(elevated));
    }

    std::optional<std::string> registered_definition() {
        auto user = platform::current_user_id();
        return user ? platform::scheduled_task_definition(elevated_task_name(*user)) : std::nullopt;
    }

    TempHome home_;
    ScopedVariable program_data_;
};

TEST_F(ProtectedCopy, RegistrationCopiesBackendGuardAndCoreWithTheirDigestsAndRegistersTheTask) {
    put_core_in_user_runtime();
    // Left by someone who made the folder first: a library the core would load.
    write_bytes(folder() / "version.dll", "planted");
    auto run = register_task();
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("\"task\":\"QuorvelVPN elevated start "));

    EXPECT_EQ(read_bytes(copy()), read_bytes(QUORVEL_BACKEND_PATH));
    EXPECT_EQ(read_bytes(folder() / "quorvel_logon_guard"), read_bytes(QUORVEL_LOGON_GUARD_PATH));
    EXPECT_EQ(read_bytes(folder() / "sing-box.exe"), core_bytes);
    EXPECT_FALSE(fs::exists(folder() / "version.dll"));
    auto record = load_protected_record(folder());
    ASSERT_TRUE(record);
    for (const char* name : {"quorvel_backend", "quorvel_logon_guard", "sing-box.exe"}) {
        EXPECT_EQ(record->digests[name], *file_digest(folder() / name)) << name;
    }
    EXPECT_EQ(record->origin,
              platform::path_to_utf8(platform::path_from_utf8(QUORVEL_BACKEND_PATH).parent_path()));
    EXPECT_TRUE(platform::check_path_protected(folder() / "sing-box.exe", home_.root() / "machine"));

    auto user = platform::current_user_id();
    ASSERT_TRUE(user);
    ElevatedTaskDefinition expected{*user, platform::path_to_utf8(copy()), "serve 46721",
                                    platform::path_to_utf8(folder())};
    EXPECT_EQ(registered_definition(), elevated_task_xml(expected));
}

TEST_F(ProtectedCopy, OnlyAnElevatedRunOfTheCommandLineRegisters) {
    auto run = register_task(/*elevated=*/false);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              "{\"error\":\"register-elevated-task: run it with administrator rights\",\"ok\":false}\n");
    EXPECT_EQ(registered_definition(), std::nullopt);

    // The daemon, which any program of the user reaches, does not know the commands at all.
    testing::Daemon daemon(environment(/*elevated=*/true));
    for (const char* command : {"register-elevated-task", "unregister-elevated-task"}) {
        EXPECT_EQ(daemon.request(std::string(R"({"cmd":")") + command + "\"}\n"),
                  std::string(R"({"error":"unknown command: )") + command + "\",\"ok\":false}\n");
    }
    EXPECT_EQ(registered_definition(), std::nullopt);
}

TEST_F(ProtectedCopy, UnregistrationRemovesTheTaskAndTheFolder) {
    put_core_in_user_runtime();
    ASSERT_EQ(register_task().exit_code, 0);
    auto unelevated = run_backend({"unregister-elevated-task"}, environment(false));
    EXPECT_EQ(unelevated.out,
              "{\"error\":\"unregister-elevated-task: run it with administrator rights\",\"ok\":false}\n");
    auto run = run_backend({"unregister-elevated-task"}, environment(true));
    EXPECT_EQ(run.out, "{\"ok\":true,\"removed\":true}\n");
    EXPECT_EQ(registered_definition(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder()));
    // Nothing left to remove needs no rights.
    EXPECT_EQ(run_backend({"unregister-elevated-task"}, environment(false)).out,
              "{\"ok\":true,\"removed\":false}\n");
}

// Each user's copy lies in a folder of its own: this user's registration and removal leave
// another user's copy, which that user's task runs, as it was.
TEST_F(ProtectedCopy, AnotherUsersCopyOutlivesThisUsersSwitch) {
    put_core_in_user_runtime();
    auto other = folder().parent_path() / "S-1-5-21-another-user";
    write_bytes(other / "sing-box.exe", "another user's core");
    ASSERT_EQ(register_task().exit_code, 0);
    EXPECT_EQ(read_bytes(other / "sing-box.exe"), "another user's core");
    ASSERT_EQ(run_backend({"unregister-elevated-task"}, environment(true)).out,
              "{\"ok\":true,\"removed\":true}\n");
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(read_bytes(other / "sing-box.exe"), "another user's core");
}

// After an upgrade the installer asks for a refresh: only a copy whose backend is not this folder's
// needs the rights, and the refresh puts this folder's backend in with its digest.
TEST_F(ProtectedCopy, RefreshReplacesOnlyACopyOfAnotherBackend) {
    const std::string refreshed = "{\"ok\":true,\"refreshed\":true}\n";
    const std::string nothing_to_do = "{\"ok\":true,\"refreshed\":false}\n";
    put_core_in_user_runtime();
    EXPECT_EQ(run_backend({"refresh-elevated-task"}, environment(false)).out, nothing_to_do) << "no task yet";
    ASSERT_EQ(register_task().exit_code, 0);
    EXPECT_EQ(run_backend({"refresh-elevated-task"}, environment(false)).out, nothing_to_do)
        << "copy current";

    // The copy an older version made: other bytes, recorded with their own digest.
    write_bytes(copy(), "an older backend");
    auto record = load_protected_record(folder()).value();
    record.digests[backend_program_name()] = file_digest(copy()).value();
    ASSERT_TRUE(save_protected_record(folder(), record));
    auto unelevated = run_backend({"refresh-elevated-task"}, environment(false));
    EXPECT_EQ(unelevated.out,
              "{\"error\":\"refresh-elevated-task: run it with administrator rights\",\"ok\":false}\n");
    EXPECT_EQ(read_bytes(copy()), "an older backend");

    EXPECT_EQ(run_backend({"refresh-elevated-task"}, environment(true)).out, refreshed);
    EXPECT_EQ(read_bytes(copy()), read_bytes(QUORVEL_BACKEND_PATH));
    EXPECT_EQ(load_protected_record(folder()).value().digests.at(backend_program_name()),
              file_digest(copy()).value());
    EXPECT_NE(registered_definition(), std::nullopt);
    EXPECT_EQ(run_backend({"refresh-elevated-task"}, environment(false)).out, nothing_to_do);
}

struct TamperCase {
    const char* name;
    const char* file;
    bool recorded_before; // the file was there when the digests were recorded
    const char* message_end;
};

class TamperedCopy : public ProtectedCopy, public ::testing::WithParamInterface<TamperCase> {};

// A core that runs means the check of the stored link comes next: with none stored, that check's
// refusal shows the core files passed.
TEST_P(TamperedCopy, TheTasksDaemonRefusesToRunTheCore) {
    put_core_in_user_runtime();
    ASSERT_EQ(register_task().exit_code, 0);
    auto untouched = run_program(platform::path_to_utf8(copy()), {"check-app-routing"}, environment(true));
    EXPECT_THAT(untouched.out, ::testing::Not(HasSubstr("SHA-256")));
    EXPECT_THAT(untouched.out, ::testing::Not(HasSubstr("контрольной суммы")));

    if (GetParam().recorded_before) {
        write_bytes(folder() / GetParam().file, read_bytes(folder() / GetParam().file) + "tampered");
    } else {
        write_bytes(folder() / GetParam().file, "planted library");
    }
    auto run = run_program(platform::path_to_utf8(copy()), {"check-app-routing"}, environment(true));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out,
              "{\"error\":\"" + std::string(GetParam().file) + GetParam().message_end + "\",\"ok\":false}\n");
}

INSTANTIATE_TEST_SUITE_P(Files, TamperedCopy,
                         ::testing::Values(TamperCase{"ChangedCore", "sing-box.exe", true,
                                                      message_protected_digest_mismatch.data()},
                                           TamperCase{"UnrecordedLibrary", "libcronet.dll", false,
                                                      message_protected_not_recorded.data()}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(ProtectedCopy, TheTasksDaemonNeverTakesTheCoreFromTheUsersFolders) {
    ASSERT_EQ(register_task().exit_code, 0); // no core anywhere yet
    put_core_in_user_runtime();
    auto run = run_program(platform::path_to_utf8(copy()), {"check-app-routing"}, environment(true));
    EXPECT_EQ(run.out, "{\"error\":\"sing-box.exe не найден. Сначала подготовьте runtime.\",\"ok\":false}\n");
    EXPECT_FALSE(fs::exists(folder() / "sing-box.exe"));
}

TEST_F(ProtectedCopy, AnotherElevatedBackendBringsTheCoreInOnceAndRunsItFromThere) {
    put_core_in_user_runtime();
    auto run = run_backend({"check-app-routing"}, environment(true));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("sing-box.exe")));
    EXPECT_EQ(read_bytes(folder() / "sing-box.exe"), core_bytes);
    auto record = load_protected_record(folder());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->digests["sing-box.exe"], *file_digest(folder() / "sing-box.exe"));

    // A newer core in the user's folder is not taken: the recorded one stays.
    write_bytes(user_runtime() / "sing-box.exe", "#!/bin/sh\necho other\n");
    (void)run_backend({"check-app-routing"}, environment(true));
    EXPECT_EQ(read_bytes(folder() / "sing-box.exe"), core_bytes);
}

// ---- The logon start ---------------------------------------------------------------------------

struct LogonCase {
    const char* name;
    bool connect_on_launch;
    bool clean_up_succeeds;
    std::vector<std::string> expected_steps;
};

class LogonStart : public ::testing::TestWithParam<LogonCase> {
protected:
    LogonStartSteps recording(std::vector<std::string>& steps, bool connect_on_launch,
                              bool clean_up_succeeds) {
        return LogonStartSteps{
            .clean_up = [&steps, clean_up_succeeds]() -> Status {
                steps.push_back("clean-up");
                return clean_up_succeeds ? Status{} : fail("a core outlived the stop");
            },
            .connect_on_launch = [connect_on_launch] { return connect_on_launch; },
            .connect = [&steps]() -> Status {
                steps.push_back("connect");
                return {};
            },
        };
    }

    TempHome home_;
    ScopedVariable logon_{"QUORVEL_TEST_LOGON_ID", "logon 1"};
};

TEST_P(LogonStart, ConnectsAfterTheCleanUpOnlyWhenAskedTo) {
    std::vector<std::string> steps;
    (void)run_logon_start(recording(steps, GetParam().connect_on_launch, GetParam().clean_up_succeeds));
    EXPECT_EQ(steps, GetParam().expected_steps);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogonStart,
                         ::testing::Values(LogonCase{"ConnectOnLaunch", true, true, {"clean-up", "connect"}},
                                           LogonCase{"NoConnectOnLaunch", false, true, {"clean-up"}},
                                           LogonCase{"CleanUpFailed", true, false, {"clean-up"}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(LogonStart, ALaterStartInTheSameLogonDoesNotConnectAgainButTheNextLogonDoes) {
    std::vector<std::string> steps;
    (void)run_logon_start(recording(steps, true, true));
    (void)run_logon_start(recording(steps, true, true));
    EXPECT_EQ(steps, (std::vector<std::string>{"clean-up", "connect", "clean-up"}));
    ScopedVariable next("QUORVEL_TEST_LOGON_ID", "logon 2");
    (void)run_logon_start(recording(steps, true, true));
    EXPECT_EQ(steps.back(), "connect");
}

// The guard that runs after the daemon's clean-up of the same logon leaves the tunnel that the
// daemon brought up alone; at the next logon it cleans up as before.
TEST_F(LogonStart, TheGuardCleansUpOncePerLogonWhoeverComesFirst) {
    BackendRuntimeState connected;
    connected.connected = true;
    connected.sing_box_pid = testing::ended_process_id();
    ASSERT_TRUE(save_runtime_state(connected));
    ASSERT_TRUE(save_logon_marker(LogonMarker{"logon 1", "logon 1"}));
    ASSERT_TRUE(clean_up_at_logon());
    EXPECT_TRUE(load_runtime_state()->connected);

    ScopedVariable next("QUORVEL_TEST_LOGON_ID", "logon 2");
    ASSERT_TRUE(clean_up_at_logon());
    EXPECT_FALSE(load_runtime_state()->connected);
    EXPECT_EQ(load_logon_marker().cleaned_up, "logon 2");
}

} // namespace
} // namespace quorvel
