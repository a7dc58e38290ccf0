// The runtime state: reading its file, the file's bytes, the core's process id and whether it
// still runs, and the store.

#include "platform.h"
#include "runtime_state.h"
#include "stored_file.h"
#include "temp_home.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Pins the JSON reader and writer of the runtime state, the choice of the core's process id, the
// check that the core still runs, and loading and saving through a real file. Two parameterised
// suites drive the reader and the id choice from tables of cases, while the store tests work on a
// file inside a temporary home. connected_state() is the shared sample: the writer is compared
// with its exact bytes, the liveness tests alter its ids and start time, and the store tests save
// it and expect it back.
BackendRuntimeState connected_state() {
    return BackendRuntimeState{
        .connected = true,
        .pid = 4242,
        .xray_pid = std::nullopt,
        .sing_box_pid = 4242,
        .last_ip = "203.0.113.7",
        .last_country = "Нидерланды",
        .last_city = "Амстердам",
        .last_country_code = "NL",
        .last_geo_lookup_unix = 1700000000,
        .last_route_check_unix = 1700000060,
        .route_fail_count = 2,
        .sing_box_start_time = 133000000000000000,
        .last_recovery_unix = 1700000090,
        .last_recovery_cause = "resume",
    };
}

// ---- Reading the file ------------------------------------------------------------------------------

struct ReadCase {
    // Becomes the suffix of the generated test name, so it has to be a valid identifier part and
    // unique within its table.
    std::string name;
    std::string text;
    // Applied to a default state to build the expected one, so a row names only the members that
    // differ. An empty lambda therefore means "accepted, and equal to the default", which is not
    // the same as holding no function.
    std::optional<std::function<void(BackendRuntimeState&)>> expected; // nothing: rejected
};

class ReadRuntimeStateDocument : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRuntimeStateDocument, ReadsOrRejects) {
    auto read = read_runtime_state_document(GetParam().text);
    // Rejected rows end here, as there is neither a state to compare nor a function to call.
    if (!GetParam().expected) {
        EXPECT_FALSE(read);
        return;
    }
    // Has to be an ASSERT: the comparison below dereferences the result, which an EXPECT would
    // still reach after a failed read.
    ASSERT_TRUE(read);
    // Starting from the default also checks that members absent from the text keep their default
    // values.
    BackendRuntimeState expected;
    (*GetParam().expected)(expected);
    EXPECT_EQ(*read, expected);
}

using Change = std::function<void(BackendRuntimeState&)>;
const std::optional<Change> rejected = std::nullopt;

// Every row carries "connected", the one key the reader insists on; the first two rows show that
// it is enough alone. Process ids and the start time may also be null, which reads the same as
// leaving them out.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ReadRuntimeStateDocument,
    ::testing::Values(
        ReadCase{"OnlyConnectedFalse", R"({"connected":false})", Change([](BackendRuntimeState&) {})},
        ReadCase{"OnlyConnectedTrue", R"({"connected":true})",
                 Change([](BackendRuntimeState& s) { s.connected = true; })},
        ReadCase{"NullProcessIds", R"({"connected":true,"pid":null,"xray_pid":null,"sing_box_pid":null})",
                 Change([](BackendRuntimeState& s) { s.connected = true; })},
        ReadCase{"LargestProcessId", R"({"connected":false,"pid":4294967295,"xray_pid":0})",
                 Change([](BackendRuntimeState& s) {
                     // The top of the 32-bit range, 2^32 - 1. The next number, 4294967296, is in
                     // the rejected table, so the two rows fix the limit from both sides.
                     s.pid = 4294967295u;
                     // Zero is kept as a set id and is not folded into "no id", which is what null
                     // stands for.
                     s.xray_pid = 0;
                 })},
        ReadCase{
            "LargestTimes",
            R"({"connected":false,"last_geo_lookup_unix":18446744073709551615,"last_route_check_unix":1})",
            Change([](BackendRuntimeState& s) {
                // This is 2^64 - 1. A reader that went through a double would round it to 2^64, so
                // the row also proves that large integers are read exactly.
                s.last_geo_lookup_unix = 18446744073709551615u;
                s.last_route_check_unix = 1;
            })},
        ReadCase{"UnknownKeysIgnored", R"({"connected":false,"extra":{"x":[null]},"route_fail_count":3})",
                 Change([](BackendRuntimeState& s) { s.route_fail_count = 3; })},
        ReadCase{"LargestStartTime",
                 R"({"connected":true,"sing_box_pid":7,"sing_box_start_time":18446744073709551615})",
                 Change([](BackendRuntimeState& s) {
                     s.connected = true;
                     s.sing_box_pid = 7;
                     s.sing_box_start_time = 18446744073709551615u;
                 })},
        ReadCase{"NullStartTime", R"({"connected":false,"sing_box_start_time":null})",
                 Change([](BackendRuntimeState&) {})},
        ReadCase{"RecoveryRecord",
                 R"({"connected":true,"last_recovery_unix":1700000090,"last_recovery_cause":"core_exited"})",
                 Change([](BackendRuntimeState& s) {
                     s.connected = true;
                     s.last_recovery_unix = 1700000090;
                     s.last_recovery_cause = "core_exited";
                 })},
        ReadCase{"AddressFields",
                 R"( {"last_ip":"::1","last_country":"Чехия","last_city":"","last_country_code":"cz",)"
                 R"("connected":false} )",
                 Change([](BackendRuntimeState& s) {
                     // The text also holds an empty "last_city", which equals the default and so
                     // needs no line here. Spaces around the object and "connected" coming last
                     // are accepted, and the lower-case country code is kept as written.
                     s.last_ip = "::1";
                     s.last_country = "Чехия";
                     s.last_country_code = "cz";
                 })}),
    [](const auto& case_info) { return case_info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Rejected, ReadRuntimeStateDocument,
    ::testing::Values(
        ReadCase{"EmptyText", "", rejected}, ReadCase{"NotJson", "connected", rejected},
        ReadCase{"EmptyObject", "{}", rejected}, ReadCase{"TopLevelArray", "[]", rejected},
        ReadCase{"ConnectedNull", R"({"connected":null})", rejected},
        ReadCase{"ConnectedText", R"({"connected":"true"})", rejected},
        ReadCase{"ConnectedNumber", R"({"connected":1})", rejected},
        ReadCase{"NegativePid", R"({"connected":false,"pid":-1})", rejected},
        ReadCase{"TextPid", R"({"connected":false,"pid":"123"})", rejected},
        ReadCase{"FractionalPid", R"({"connected":false,"sing_box_pid":1.5})", rejected},
        ReadCase{"WholeFloatPid", R"({"connected":false,"sing_box_pid":12.0})", rejected},
        ReadCase{"PidAbove32Bits", R"({"connected":false,"xray_pid":4294967296})", rejected},
        ReadCase{"TimeAbove64Bits", R"({"connected":false,"last_route_check_unix":18446744073709551616})",
                 rejected},
        ReadCase{"NegativeTime", R"({"connected":false,"last_geo_lookup_unix":-5})", rejected},
        ReadCase{"NullTime", R"({"connected":false,"last_geo_lookup_unix":null})", rejected},
        ReadCase{"NullCount", R"({"connected":false,"route_fail_count":null})", rejected},
        ReadCase{"CountAbove32Bits", R"({"connected":false,"route_fail_count":4294967296})", rejected},
        ReadCase{"NegativeStartTime", R"({"connected":false,"sing_box_start_time":-1})", rejected},
        ReadCase{"TextStartTime", R"({"connected":false,"sing_box_start_time":"1"})", rejected},
        ReadCase{"FractionalStartTime", R"({"connected":false,"sing_box_start_time":0.5})", rejected},
        ReadCase{"StartTimeAbove64Bits", R"({"connected":false,"sing_box_start_time":18446744073709551616})",
                 rejected},
        ReadCase{"NegativeRecoveryTime", R"({"connected":false,"last_recovery_unix":-1})", rejected},
        ReadCase{"NullRecoveryTime", R"({"connected":false,"last_recovery_unix":null})", rejected},
        ReadCase{"NumericRecoveryCause", R"({"connected":false,"last_recovery_cause":1})", rejected},
        ReadCase{"NullAddress", R"({"connected":false,"last_ip":null})", rejected},
        ReadCase{"NumericAddress", R"({"connected":false,"last_ip":1})", rejected},
        ReadCase{"NumericCountryCode", R"({"connected":false,"last_country_code":49})", rejected},
        ReadCase{"DuplicateKey", R"({"connected":false,"connected":false})", rejected},
        ReadCase{"DuplicateKeyNested", R"({"connected":false,"x":{"a":1,"a":1}})", rejected},
        ReadCase{"TrailingGarbage", R"({"connected":false} x)", rejected}),
    [](const auto& case_info) { return case_info.param.name; });

// ---- The core's process id ----------------------------------------------------------------------------

struct CorePidCase {
    std::string name;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> sing_box_pid;
    // Empty when neither id is set.
    std::optional<std::uint32_t> expected;
};

class CorePid : public ::testing::TestWithParam<CorePidCase> {};

TEST_P(CorePid, PrefersTheSingBoxId) {
    BackendRuntimeState state;
    state.pid = GetParam().pid;
    state.sing_box_pid = GetParam().sing_box_pid;
    // No row expects 99, so a fallback to this id would show up, above all in the "Neither" row.
    state.xray_pid = 99; // never consulted
    EXPECT_EQ(core_pid(state), GetParam().expected);
}

// The choice goes by whether an id is present, not by its value: with pid 1 and sing_box_pid 0 the
// result is 0, where a test for non-zero would wrongly give 1.
INSTANTIATE_TEST_SUITE_P(Cases, CorePid,
                         ::testing::Values(CorePidCase{"Both", 1, 2, 2}, CorePidCase{"OnlySingBox", {}, 2, 2},
                                           CorePidCase{"OnlyPid", 1, {}, 1},
                                           CorePidCase{"Neither", {}, {}, std::nullopt},
                                           CorePidCase{"ZeroIsAnId", 1, 0, 0}),
                         [](const auto& case_info) { return case_info.param.name; });

// ---- Whether the core still runs ------------------------------------------------------------------

// The state a connect leaves for a core of this id and start time.
BackendRuntimeState running_core(std::uint32_t pid, std::optional<std::uint64_t> start_time) {
    auto state = connected_state();
    // Both ids get the same value, so the result does not depend on which of them core_pid()
    // prefers.
    state.pid = pid;
    state.sing_box_pid = pid;
    state.sing_box_start_time = start_time;
    return state;
}

TEST(CoreProcessAlive, TheSameIdWithAnotherStartTimeIsAnotherProcess) {
    // The test's own process is the one id certain to be running for the whole test.
    auto own = platform::current_process_id();
    auto started = platform::process_start_time(own);
    ASSERT_TRUE(started);
    EXPECT_TRUE(core_process_alive(running_core(own, started)));
    // The system may hand an old id to a new process, so a live id alone proves nothing once a
    // start time is recorded. The match is exact: a difference of one unit in either direction
    // already means another process.
    EXPECT_FALSE(core_process_alive(running_core(own, *started + 1)));
    EXPECT_FALSE(core_process_alive(running_core(own, *started - 1)));
}

TEST(CoreProcessAlive, AStateWithoutAStartTimeGoesByTheIdAlone) {
    auto own = platform::current_process_id();
    EXPECT_TRUE(core_process_alive(running_core(own, std::nullopt)));
    // Id 0 is never a running core, although core_pid() passes it on as an id. A bare POSIX
    // kill(0, 0) probe would succeed here, since 0 addresses the caller's own process group.
    EXPECT_FALSE(core_process_alive(running_core(0, std::nullopt)));
}

// ---- The file's bytes ------------------------------------------------------------------------------------

TEST(EncodeRuntimeStateFile, EmptyStateWritesNullProcessIds) {
    // The comparison is byte for byte: two-space indent, no newline at the end, unset ids as null,
    // and empty strings and zeros written out instead of being left out.
    const std::string expected = R"({
  "connected": false,
  "pid": null,
  "xray_pid": null,
  "sing_box_pid": null,
  "last_ip": "",
  "last_country": "",
  "last_city": "",
  "last_country_code": "",
  "last_geo_lookup_unix": 0,
  "last_route_check_unix": 0,
  "route_fail_count": 0,
  "sing_box_start_time": null,
  "last_recovery_unix": 0,
  "last_recovery_cause": ""
})";
    EXPECT_EQ(encode_runtime_state_file(BackendRuntimeState{}), expected);
}

TEST(EncodeRuntimeStateFile, ConnectedStateWritesEveryFieldInDeclarationOrder) {
    const std::string expected = R"({
  "connected": true,
  "pid": 4242,
  "xray_pid": null,
  "sing_box_pid": 4242,
  "last_ip": "203.0.113.7",
  "last_country": "Нидерланды",
  "last_city": "Амстердам",
  "last_country_code": "NL",
  "last_geo_lookup_unix": 1700000000,
  "last_route_check_unix": 1700000060,
  "route_fail_count": 2,
  "sing_box_start_time": 133000000000000000,
  "last_recovery_unix": 1700000090,
  "last_recovery_cause": "resume"
})";
    EXPECT_EQ(encode_runtime_state_file(connected_state()), expected);
}

// ---- The store ---------------------------------------------------------------------------------------

class RuntimeStateStore : public ::testing::Test {
protected:
    // Built apart from the store's own path logic, so a store that wrote to another place or name
    // would fail the tests.
    fs::path state_path() const { return home_.data_dir() / "runtime_state.json"; }

    std::vector<std::string> data_folder_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(home_.data_dir())) {
            names.push_back(platform::path_to_utf8(entry.path().filename()));
        }
        // Directory iteration has no specified order, so the names are sorted to make the result
        // comparable.
        std::ranges::sort(names);
        return names;
    }

    // GoogleTest builds a new fixture for each test, so each one starts with its own home and no
    // saved state. The tests count on the store resolving its data folder to this object's
    // data_dir().
    TempHome home_;
};

TEST_F(RuntimeStateStore, MissingFileGivesTheEmptyStateAndIsNotCreated) {
    // A missing file is a normal first start, not an error, and loading must not write anything.
    auto state = load_runtime_state();
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, BackendRuntimeState{});
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(RuntimeStateStore, InvalidFileGivesTheEmptyStateAndStaysUntilTheNextSave) {
    write_bytes(state_path(), R"({"connected":true,"pid":-3})");
    auto state = load_runtime_state();
    ASSERT_TRUE(state);
    // Nothing is salvaged from a rejected file: it says "connected": true, yet the loaded state
    // has the default false.
    EXPECT_EQ(*state, BackendRuntimeState{});
    // Loading neither repairs nor deletes the bad file; only the save below replaces it.
    EXPECT_EQ(read_bytes(state_path()), R"({"connected":true,"pid":-3})");
    ASSERT_TRUE(save_runtime_state(connected_state()));
    EXPECT_EQ(read_bytes(state_path()), encode_runtime_state_file(connected_state()));
}

TEST_F(RuntimeStateStore, SavedStatesRoundTrip) {
    // Mixes one set id with two unset ones, so a null that came back as 0 would be noticed.
    auto only_pid = BackendRuntimeState{};
    only_pid.pid = 7;
    // All three go through the same file, so each later save also has to replace the previous
    // content completely.
    for (const auto& state : {BackendRuntimeState{}, connected_state(), only_pid}) {
        ASSERT_TRUE(save_runtime_state(state));
        auto loaded = load_runtime_state();
        ASSERT_TRUE(loaded);
        EXPECT_EQ(*loaded, state);
    }
}

// Files of older versions carry neither the start time, nor a recovery, nor a country code.
TEST_F(RuntimeStateStore, FileOfAnOlderVersionWithoutTheNewerMembersLoads) {
    write_bytes(state_path(), R"({
  "connected": true,
  "pid": 4242,
  "xray_pid": null,
  "sing_box_pid": 4242,
  "last_ip": "203.0.113.7",
  "last_country": "Нидерланды",
  "last_city": "Амстердам",
  "last_geo_lookup_unix": 1700000000,
  "last_route_check_unix": 1700000060,
  "route_fail_count": 2
})");
    auto state = load_runtime_state();
    ASSERT_TRUE(state) << state.error().message;
    auto expected = connected_state();
    // The four members missing from the text must come back as defaults, while the others still
    // match the sample.
    expected.sing_box_start_time.reset();
    expected.last_recovery_unix = 0;
    expected.last_recovery_cause.clear();
    expected.last_country_code.clear();
    EXPECT_EQ(*state, expected);
}

TEST_F(RuntimeStateStore, FileIsReadableByTheOwnerAlone) {
    ASSERT_TRUE(save_runtime_state(connected_state()));
    // The mask keeps only the nine read, write and execute bits, so the check is for exactly 0600:
    // any group or other access fails it.
    EXPECT_EQ(fs::status(state_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(RuntimeStateStore, InterruptedSaveLeavesTheOldFileIntact) {
    ASSERT_TRUE(save_runtime_state(connected_state()));
    // The hook makes the save fail just before the new file would take the old one's place, the
    // last moment at which the old content can still survive.
    set_replace_fault_for_tests([] { return Status(fail("injected failure before rename")); });
    auto saved = save_runtime_state(BackendRuntimeState{});
    // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
    // the fault active for the saves of later tests.
    set_replace_fault_for_tests(nullptr);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "injected failure before rename");
    EXPECT_EQ(read_bytes(state_path()), encode_runtime_state_file(connected_state()));
    // The state file must be the only name left: a failed save has to remove any temporary file it
    // wrote.
    EXPECT_EQ(data_folder_names(), std::vector<std::string>{"runtime_state.json"});
}

TEST_F(RuntimeStateStore, UnreadableFileFailsWithTheSystemMessage) {
    // A directory in the file's place cannot be read as a file by any user, whereas removed
    // permissions would not stop root.
    fs::create_directories(state_path());
    auto state = load_runtime_state();
    // Unlike a missing or invalid file, a failed read must not pass for the empty state.
    ASSERT_FALSE(state);
    // Only the marker is looked for, since the system's wording and error number can differ
    // between platforms.
    EXPECT_NE(state.error().message.find("(os error "), std::string::npos) << state.error().message;
}

TEST_F(RuntimeStateStore, UnresolvableDataFolderFailsLoadAndSave) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    // With both variables gone there is no folder to look in, and load has to report that instead
    // of treating it as a missing file.
    auto state = load_runtime_state();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().message, "cannot resolve data directory");
    auto saved = save_runtime_state(BackendRuntimeState{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "cannot resolve data directory");
}

} // namespace
} // namespace quorvel::testing
