// The route test without the core's proxy port: verdicts, the core-alive test, single probes,
// and the command while the core is not running. Cases that need 127.0.0.1:10809 open or
// closed live in local_proxy_test.cpp.

#include "backend_process.h"
#include "endpoints.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "route_test.h"
#include "runtime_state.h"
#include "temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include "win32_test_support.h"
#endif

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// A runtime state naming these process ids, as connect would store them.
BackendRuntimeState state_with(std::optional<std::uint32_t> pid, std::optional<std::uint32_t> sing_box_pid) {
    BackendRuntimeState state;
    // The flag is set whatever the ids are, so a test using an ended process shows that the
    // process id decides and not the stored flag.
    state.connected = true;
    state.pid = pid;
    state.sing_box_pid = sing_box_pid;
    return state;
}

std::uint32_t own_process_id() {
    // The test's own process is certain to be alive while the test runs, which makes its id a
    // dependable live one.
    return platform::current_process_id();
}

#ifdef _WIN32
// The System process, which runs as SYSTEM.
constexpr std::uint32_t other_users_process_id = 4;
#else
// init, which runs as root.
constexpr std::uint32_t other_users_process_id = 1;
#endif

// The four inputs stand in the order in which route_verdict() takes them.
struct VerdictCase {
    bool core_running;
    bool port_open;
    bool system_ok;
    bool proxy_ok;
    std::string_view verdict;
};

class RouteVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(RouteVerdict, FirstMatchingRowWins) {
    const auto& row = GetParam();
    EXPECT_EQ(route_verdict(row.core_running, row.port_open, row.system_ok, row.proxy_ok), row.verdict);
}

// The rows show the precedence. A stopped core decides even when the other three are true; next
// comes a closed port; after that a working proxy route is enough, with or without the system
// route. The system route matters only once the proxy has failed: {true, true, true, false} says
// the site is reachable directly, {true, true, false, false} that neither route answers.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteVerdict,
    ::testing::Values(VerdictCase{false, false, false, false, "sing-box не запущен"},
                      VerdictCase{false, true, true, true, "sing-box не запущен"},
                      VerdictCase{true, false, true, true, "Локальный порт sing-box не отвечает"},
                      VerdictCase{true, false, false, false, "Локальный порт sing-box не отвечает"},
                      VerdictCase{true, true, true, true, "VPN-маршрут работает"},
                      VerdictCase{true, true, false, true, "VPN-маршрут работает"},
                      VerdictCase{true, true, true, false,
                                  "Сайт доступен системным маршрутом, но proxy-маршрут не отвечает"},
                      VerdictCase{true, true, false, false, "Сайт не отвечает системным и proxy-маршрутом"}));

// The state is made by a function so that process ids are obtained when the test runs, not when
// the cases are registered; an ended id could be reused in the meantime.
struct AliveCase {
    std::string name;
    std::function<BackendRuntimeState()> state;
    bool alive;
};

class CoreProcessAlive : public ::testing::TestWithParam<AliveCase> {};

TEST_P(CoreProcessAlive, LooksAtTheCoresProcessId) {
#ifdef _WIN32
    if (GetParam().name == "ProcessOfAnotherUser" && running_under_wine()) {
        GTEST_SKIP() << "Wine runs every process as the one user and has no System process; a process of "
                        "another user is tested on Linux";
    }
#endif
    EXPECT_EQ(core_process_alive(GetParam().state()), GetParam().alive);
}

// A stored sing_box_pid settles the answer: in SingBoxIdWinsOverPid it has ended, and the live pid
// beside it does not help. A process of another account counts as alive even if the test may not
// signal it. Zero and 0xFFFFFFFF must be turned down before any POSIX kill(), where 0 means the
// caller's own process group and the other, read as -1, means all processes.
INSTANTIATE_TEST_SUITE_P(
    States, CoreProcessAlive,
    ::testing::Values(
        AliveCase{"NoIdsStored", [] { return BackendRuntimeState{}; }, false},
        AliveCase{"SingBoxIdAlive", [] { return state_with(std::nullopt, own_process_id()); }, true},
        AliveCase{"PidAliveWithoutSingBoxId", [] { return state_with(own_process_id(), std::nullopt); },
                  true},
        AliveCase{"SingBoxIdWinsOverPid", [] { return state_with(own_process_id(), ended_process_id()); },
                  false},
        AliveCase{"EndedProcess", [] { return state_with(std::nullopt, ended_process_id()); }, false},
        AliveCase{"ProcessOfAnotherUser", [] { return state_with(std::nullopt, other_users_process_id); },
                  true},
        AliveCase{"IdZero", [] { return state_with(std::nullopt, 0U); }, false},
        AliveCase{"IdBeyondTheSystemsRange", [] { return state_with(std::nullopt, 0xFFFFFFFFU); }, false}),
    [](const auto& test_case) { return test_case.param.name; });

struct ProbeCase {
    std::string name;
    // Written without a host, which the test adds before it hands the rule to the loopback world.
    Json rule; // for the YouTube target's host
    bool ok;
};

class RouteProbe : public ::testing::TestWithParam<ProbeCase> {
protected:
    // Members are built in this order and destroyed in reverse, so the home exists before the
    // world starts and outlasts it.
    TempHome home;
    LoopbackWorld world;
};

TEST_P(RouteProbe, OkWhenAResponseBelow400Arrives) {
    auto rule = GetParam().rule;
    rule["host"] = endpoints::route_target_youtube.host;
    // The /landing rule stands first because the case's rule names no path and would match that
    // request too: the redirect would then be answered with another 302 instead of the final 200.
    world.set_rules(Json::array({{{"path", "/landing"}, {"status", 200}, {"body", "here"}}, rule}));
    auto outcome = probe_route(endpoints::route_target_youtube.url(), /*via_proxy=*/false);
    EXPECT_EQ(outcome.ok, GetParam().ok);
    auto requests = world.requests();
    // Stops the test before requests[0] is read from an empty list. A followed redirect records
    // more than one request; the headers of the first are checked.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["headers"].value("cache-control", ""), "no-cache");
    EXPECT_FALSE(requests[0]["headers"].contains("user-agent"));
}

// The limit lies between 399, which passes, and 404, which does not. A 302 with a location is
// judged by the page it leads to.
INSTANTIATE_TEST_SUITE_P(
    Answers, RouteProbe,
    ::testing::Values(ProbeCase{"NoContent", {{"status", 204}}, true},
                      ProbeCase{"Ok", {{"status", 200}, {"body", "fine"}}, true},
                      ProbeCase{"Status399", {{"status", 399}}, true},
                      ProbeCase{"NotFound", {{"status", 404}, {"body", "missing"}}, false},
                      ProbeCase{"ServerError", {{"status", 500}}, false},
                      ProbeCase{"RedirectFollowed", {{"status", 302}, {"location", "/landing"}}, true},
                      // Only the head is awaited: a body that never comes does not matter.
                      ProbeCase{"BodyNeverArrives",
                                {{"status", 200}, {"body_bytes", 1000}, {"stall_after_bytes", 0}},
                                true}),
    [](const auto& test_case) { return test_case.param.name; });

class RouteTestCommand : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world;
};

TEST_F(RouteTestCommand, ProbesOnlyTheSystemRouteWhileTheCoreIsNotRunning) {
    // The stored state says connected, but its process has ended, so the command has to find out
    // for itself that the core is not running.
    ASSERT_TRUE(save_runtime_state(state_with(std::nullopt, ended_process_id())));
    auto reply = route_test_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->size(), 1u);
    const auto& results = (*reply)["results"];
    ASSERT_EQ(results.size(), 3u);
    const std::vector<std::string> targets = {"YouTube", "Telegram", "ChatGPT"};
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const auto& entry = results[index];
        // Six keys are exactly those checked below, so a key added to the reply has to be added
        // here.
        EXPECT_EQ(entry.size(), 6u);
        EXPECT_EQ(entry["target"], targets[index]);
        EXPECT_EQ(entry["direct_ok"], true);
        // A loopback answer may take less than a millisecond, so the value may be 0 and the type
        // alone is checked; vpn_ms is exactly 0 because no proxy probe was made.
        EXPECT_TRUE(entry["direct_ms"].is_number_unsigned());
        EXPECT_EQ(entry["vpn_ok"], false);
        EXPECT_EQ(entry["vpn_ms"], 0);
        EXPECT_EQ(entry["verdict"], "sing-box не запущен");
    }
    auto requests = world.requests();
    // Three requests for three targets: an attempted probe through the proxy would show up as a
    // difference here or in the routes below.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["host"], "www.youtube.com");
    EXPECT_EQ(requests[0]["target"], "/generate_204");
    EXPECT_EQ(requests[1]["host"], "telegram.org");
    EXPECT_EQ(requests[1]["target"], "/");
    EXPECT_EQ(requests[2]["host"], "chatgpt.com");
    EXPECT_EQ(requests[2]["target"], "/cdn-cgi/trace");
    for (const auto& request : requests) {
        EXPECT_EQ(request["route"], "direct");
    }
}

// Nothing is saved first: a home without a state file must read as "no core" and still give a full
// reply, unlike the unreadable state in the next test.
TEST_F(RouteTestCommand, NoStoredStateMeansNoCore) {
    auto reply = route_test_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    for (const auto& entry : (*reply)["results"]) {
        EXPECT_EQ(entry["verdict"], "sing-box не запущен");
    }
}

TEST_F(RouteTestCommand, FailsWhenTheRuntimeStateCannotBeRead) {
    // A folder under the state file's name makes reading fail, where a missing file would not.
    std::filesystem::create_directories(home.data_dir() / runtime_state_file_name);
    // The expected text is taken from the loader itself, because the system's wording may differ
    // between platforms.
    auto expected = load_runtime_state();
    ASSERT_FALSE(expected);
    auto reply = route_test_command({});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, expected.error().message);
    // The state is read before any probe, so the failure costs no network request.
    EXPECT_TRUE(world.requests().empty());
}

TEST_F(RouteTestCommand, TimedOutProbeReportsItsWait) {
    world.set_rules(Json::array({{{"host", "telegram.org"}, {"delay_ms", 5000}}}));
    // The answer would come after 5000 ms but the response limit is 500 ms, and the 10 s connect
    // limit is far away, so it is the response wait that ends the probe.
    auto outcome =
        probe_route(endpoints::route_target_telegram.url(), false, {.connect = 10s, .response = 500ms});
    EXPECT_FALSE(outcome.ok);
    EXPECT_GE(outcome.elapsed_ms, 500u);
}

TEST_F(RouteTestCommand, UnreachableTargetIsNotOk) {
    // A refused connection is an ordinary outcome with ok set to false, not an error the caller
    // has to handle.
    world.make_unreachable(endpoints::route_target_chatgpt.host);
    auto outcome = probe_route(endpoints::route_target_chatgpt.url(), false);
    EXPECT_FALSE(outcome.ok);
}

} // namespace
} // namespace quorvel::testing
