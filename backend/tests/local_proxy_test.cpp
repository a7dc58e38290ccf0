// Everything that depends on the core's fixed local proxy port 127.0.0.1:10809 being served or
// closed: lookups and probes through the proxy, the route test with a running core, the route
// checks and their retries, and the speed test through the proxy. The loopback world's SOCKS5
// forwarder stands in for the core; its connections reach the world's "tunnel" listener, whose
// geolocation answer differs from the direct route's.

#include "app_config.h"
#include "endpoints.h"
#include "geo_lookup.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "route_check.h"
#include "route_test.h"
#include "runtime_state.h"
#include "speed_test.h"
#include "temp_home.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A runtime state naming these process ids, as connect would store them.
BackendRuntimeState state_with(std::optional<std::uint32_t> pid, std::optional<std::uint32_t> sing_box_pid) {
    // Only these three fields are set; the rest of the state keeps its defaults. An id given as
    // nullopt is stored as absent, so a test can record a core process without naming any other
    // process.
    BackendRuntimeState state;
    state.connected = true;
    state.pid = pid;
    state.sing_box_pid = sing_box_pid;
    return state;
}

// The world's built-in answers for the two routes.
const GeoInfo direct_geo{"198.51.100.20", "Россия", "Москва", "RU"};
// Differs from direct_geo in each field, so comparing a whole answer with one of the two is enough
// to tell which route served it. The ip values also appear literally in the expected log lines and
// error messages below, so they have to change together.
const GeoInfo tunnel_geo{"203.0.113.40", "Нидерланды", "Амстердам", "NL"};
const std::string geo_host(endpoints::geo_service.host);

// Records the test's own process id as the core's, because that process is certain to be alive
// while the test runs. Tests that leave this out have no recorded core, and the route test then
// answers "sing-box не запущен" without trying the proxy.
void record_running_core() {
    ASSERT_TRUE(save_runtime_state(state_with(std::nullopt, static_cast<std::uint32_t>(::getpid()))));
}

// Copies the requests whose "route" field equals the given name, "direct" or "tunnel", in the
// order the world lists them. The result is a snapshot: requests made after the call do not appear
// in it.
std::vector<Json> requests_on(const LoopbackWorld& world, std::string_view route) {
    std::vector<Json> selected;
    for (const auto& request : world.requests()) {
        if (request["route"] == route) {
            selected.push_back(request);
        }
    }
    return selected;
}

// The messages of the route-check log, without their time prefixes, which are checked here.
std::vector<std::string> route_check_log(const TempHome& home) {
    // A log file that does not exist gives an empty list, since the first getline fails at once.
    // Expecting an empty log therefore covers both a file never created and a file without lines.
    std::vector<std::string> messages;
    std::ifstream log(home.data_dir() / "logs" / "route-check.log");
    for (std::string line; std::getline(log, line);) {
        EXPECT_THAT(line, MatchesRegex("\\[[0-9]+\\] .*"));
        // Cuts after the first "] ", so brackets later in a message survive. In "[17] route
        // verified" the pair is found at index 3, and the text from index 5 on is kept.
        messages.push_back(line.substr(line.find("] ") + 2));
    }
    return messages;
}

// Gives each test a new home and a world whose forwarder answers on the proxy port. Members are
// built in the order of declaration, so the home exists before the world starts and outlives it at
// the end.
class ProxyServed : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world{LocalProxyPort::Served};
};

// The counterpart with nothing listening on the proxy port. Because the port stays free, a test
// may also open it itself and so play the core.
class ProxyClosed : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world{LocalProxyPort::Closed};
};

// ---- Geo lookup ---------------------------------------------------------------------------------

TEST_F(ProxyServed, LookupThroughTheProxyLetsTheProxyResolveTheName) {
    auto result = lookup_geo(/*via_proxy=*/true);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, tunnel_geo);
    // One request on the tunnel and none on the direct route show that the lookup neither bypassed
    // the proxy nor asked twice.
    EXPECT_EQ(requests_on(world, "tunnel").size(), 1u);
    EXPECT_TRUE(requests_on(world, "direct").empty());
}

TEST_F(ProxyClosed, LookupThroughAProxyThatIsNotListeningFails) {
    auto result = lookup_geo(/*via_proxy=*/true);
    ASSERT_FALSE(result);
    // Only the beginning is compared, because the rest is the connection error's own text. The
    // empty request list that follows proves that a failed proxy lookup does not fall back to the
    // direct route.
    EXPECT_THAT(result.error().message, ::testing::StartsWith("request to https://ipwho.is/?lang=ru failed: "));
    EXPECT_TRUE(world.requests().empty());
}

TEST_F(ProxyClosed, ClosedPortIsReportedClosed) {
    EXPECT_FALSE(probe_local_proxy());
}

TEST_F(ProxyServed, ServedPortIsReportedOpen) {
    EXPECT_TRUE(probe_local_proxy());
}

// ---- The wait for a started core --------------------------------------------------------------

// The world's forwarder holds the port: it answers, but for another program than the core.
TEST_F(ProxyServed, APortThatAnswersForAnotherProgramIsNotTheCoreUp) {
    // The id passed as the core's is the test's own: a live process that does not hold the
    // listener. That is why the answer is Starting and not Exited, although the port accepts
    // connections.
    EXPECT_EQ(probe_started_core(platform::current_process_id(), /*app_routing=*/false),
              StartedCoreState::Starting);
}

TEST_F(ProxyClosed, TheCoresOwnListenerIsTheCoreUpAndInApplicationRoutingOnlyWithItsTun) {
    // The test process opens the proxy port itself, so the id it passes below is both alive and
    // the owner of the listener. That satisfies the check outside application routing.
    auto own = platform::listen_on_loopback(local_proxy_port, 8);
    ASSERT_TRUE(own) << own.error().message;
    auto self = platform::current_process_id();
    EXPECT_EQ(probe_started_core(self, /*app_routing=*/false), StartedCoreState::Up);
    EXPECT_EQ(probe_started_core(self, /*app_routing=*/true), StartedCoreState::Starting);
    // In application routing the listener alone gives Starting; the TUN interface must exist too.
    // This variable makes the interface count as present without creating one, and the same probe
    // then turns to Up.
    ScopedVariable tun("QUORVEL_TEST_INTERFACES", std::string(core_tun_interface_name).c_str());
    EXPECT_EQ(probe_started_core(self, /*app_routing=*/true), StartedCoreState::Up);
}

TEST_F(ProxyClosed, AClosedPortIsACoreStillStartingAndAnEndedCoreHasExited) {
    EXPECT_EQ(probe_started_core(platform::current_process_id(), false), StartedCoreState::Starting);
    // The child leaves through _exit, so it runs none of the destructors or exit handlers it
    // inherited from the test process.
    pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    // Reaping comes before the probe: an ended child that nobody has waited for stays in the
    // process table as a zombie, and its id would still exist.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(probe_started_core(static_cast<std::uint32_t>(child), false), StartedCoreState::Exited);
}

// ---- Route test ---------------------------------------------------------------------------------

TEST_F(ProxyClosed, CoreAliveButPortClosedNamesThePort) {
    record_running_core();
    auto reply = route_test_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    for (const auto& entry : (*reply)["results"]) {
        EXPECT_EQ(entry["verdict"], "Локальный порт sing-box не отвечает");
        EXPECT_EQ(entry["vpn_ok"], false);
        EXPECT_EQ(entry["vpn_ms"], 0);
        EXPECT_EQ(entry["direct_ok"], true);
    }
    // One direct request for each of the three targets. The closed port adds none, which agrees
    // with the zero vpn_ms in each entry.
    EXPECT_EQ(world.requests().size(), 3u);
}

TEST_F(ProxyServed, CoreNotRunningSkipsTheProxyEvenWithThePortOpen) {
    // No state was saved, so no core counts as running. The open port does not change that: the
    // recorded process decides before the proxy is tried.
    auto reply = route_test_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    for (const auto& entry : (*reply)["results"]) {
        EXPECT_EQ(entry["verdict"], "sing-box не запущен");
        EXPECT_EQ(entry["vpn_ms"], 0);
    }
    EXPECT_TRUE(requests_on(world, "tunnel").empty());
}

struct RouteTestCase {
    std::string name;
    Json rules;
    std::vector<bool> direct_ok; // per target, in table order
    std::vector<bool> vpn_ok;
    std::vector<std::string> verdicts;
};

class RouteTestThroughTheCore : public ProxyServed, public ::testing::WithParamInterface<RouteTestCase> {};

TEST_P(RouteTestThroughTheCore, ProbesBothRoutesOfEveryTarget) {
    record_running_core();
    world.set_rules(GetParam().rules);
    // The response limit is far below the 5000 ms delay used in the rules, so a delayed target
    // fails after about 1.5 seconds and the suite does not sit through the whole delay.
    auto reply = run_route_test({.connect = 10s, .response = 1500ms});
    ASSERT_TRUE(reply) << reply.error().message;
    const auto& results = (*reply)["results"];
    // Must stop the test on failure, since the loop below reads three entries by index.
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t index = 0; index < 3; ++index) {
        const auto& entry = results[index];
        EXPECT_EQ(entry["direct_ok"], GetParam().direct_ok[index]) << index;
        EXPECT_EQ(entry["vpn_ok"], GetParam().vpn_ok[index]) << index;
        EXPECT_EQ(entry["verdict"], GetParam().verdicts[index]) << index;
    }
    // Both probes of every target ran, one after the other, and their times were measured.
    EXPECT_EQ(requests_on(world, "direct").size(), 3u);
    EXPECT_EQ(requests_on(world, "tunnel").size(), 3u);
}

// The verdict follows the proxy route first: if it answered, this text is given even when the
// system route failed. The other two apply only when the proxy probe failed, and differ by whether
// the system route answered.
const std::string works = "VPN-маршрут работает";
const std::string only_system = "Сайт доступен системным маршрутом, но proxy-маршрут не отвечает";
const std::string neither = "Сайт не отвечает системным и proxy-маршрутом";

INSTANTIATE_TEST_SUITE_P(
    Targets, RouteTestThroughTheCore,
    ::testing::Values(
        RouteTestCase{
            "AllAnswer", Json::array(), {true, true, true}, {true, true, true}, {works, works, works}},
        RouteTestCase{"NotFoundBothWays",
                      Json::array({{{"host", "www.youtube.com"}, {"status", 404}, {"body", "no"}}}),
                      {false, true, true},
                      {false, true, true},
                      {neither, works, works}},
        RouteTestCase{"SystemRouteTimesOutWhileTheProxyWorks",
                      Json::array({{{"route", "direct"}, {"host", "telegram.org"}, {"delay_ms", 5000}}}),
                      {true, false, true},
                      {true, true, true},
                      {works, works, works}},
        RouteTestCase{"OnlyTheSystemRouteAnswers",
                      Json::array({{{"route", "tunnel"}, {"host", "chatgpt.com"}, {"status", 502}}}),
                      {true, true, true},
                      {true, true, false},
                      {works, works, only_system}}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(ProxyServed, TimedOutSystemProbeReportsTheWholeWait) {
    record_running_core();
    world.set_rules(Json::array({{{"route", "direct"}, {"host", "www.youtube.com"}, {"delay_ms", 5000}}}));
    auto reply = run_route_test({.connect = 10s, .response = 1500ms});
    ASSERT_TRUE(reply) << reply.error().message;
    const auto& youtube = (*reply)["results"][0];
    EXPECT_EQ(youtube["direct_ok"], false);
    // A probe that timed out reports the time it waited, here at least the 1500 ms response limit.
    // A zero would mean that the probe was skipped, as in the tests with a closed port or no core.
    EXPECT_GE(youtube["direct_ms"].get<std::uint64_t>(), 1500u);
    EXPECT_EQ(youtube["vpn_ok"], true);
    EXPECT_GT(youtube["vpn_ms"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(youtube["verdict"], works);
}

// ---- Route checks -------------------------------------------------------------------------------

TEST_F(ProxyServed, SiteRoutingChecksOnlyTheProxyRoute) {
    auto result = check_system_route(routing_mode_proxy_domains);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, tunnel_geo);
    EXPECT_TRUE(requests_on(world, "direct").empty());
    EXPECT_THAT(route_check_log(home), ElementsAre("proxy route verified: ip=203.0.113.40"));
}

TEST_F(ProxyServed, ModeInOtherLetterCaseIsNotApplicationRouting) {
    // The mode is compared exactly. Were this spelling taken for application routing, the direct
    // route would be asked as well, and the two differing addresses would make the check fail.
    auto result = check_system_route("Selected_Apps");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, tunnel_geo);
    EXPECT_TRUE(requests_on(world, "direct").empty());
}

TEST_F(ProxyServed, ApplicationRoutingWithEqualAddressesGivesTheSystemRoutesAnswer) {
    // The tunnel's answer gets the direct route's ip but another country and city. Success shows
    // that only the ip is compared, and the result equal to direct_geo shows whose answer is
    // returned.
    world.set_rules(
        Json::array({{{"route", "tunnel"},
                      {"host", geo_host},
                      {"json", {{"ip", direct_geo.ip}, {"country", "Elsewhere"}, {"city", "Other"}}}}}));
    auto result = check_system_route(routing_mode_selected_apps);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, direct_geo);
    EXPECT_THAT(route_check_log(home), ElementsAre("route verified through TUN: ip=198.51.100.20"));
}

TEST_F(ProxyServed, ApplicationRoutingWithDifferentAddressesNamesBoth) {
    auto result = check_system_route(routing_mode_selected_apps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "SYSTEM_ROUTE_NOT_TUN: системный IP 198.51.100.20, proxy IP 203.0.113.40");
    // A failed check writes nothing to the log by itself. The retry lines seen in the verification
    // tests come from verify_route, which calls for the check repeatedly.
    EXPECT_TRUE(route_check_log(home).empty());
}

TEST_F(ProxyServed, ApplicationRoutingComparesTheAddressesByteForByte) {
    world.set_rules(
        Json::array({{{"route", "tunnel"}, {"host", geo_host}, {"json", {{"ip", "::ffff:198.51.100.20"}}}}}));
    auto result = check_system_route(routing_mode_selected_apps);
    ASSERT_FALSE(result);
    // The same address written another way still differs.
    EXPECT_EQ(result.error().message,
              "SYSTEM_ROUTE_NOT_TUN: системный IP 198.51.100.20, proxy IP ::ffff:198.51.100.20");
}

TEST_F(ProxyServed, ApplicationRoutingWithTheSystemRouteDownBlamesIt) {
    world.make_unreachable(geo_host);
    auto result = check_system_route(routing_mode_selected_apps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "системный маршрут не отвечает");
    EXPECT_TRUE(requests_on(world, "tunnel").empty()); // the proxy is not asked after that
}

TEST_F(ProxyClosed, ApplicationRoutingWithTheProxyDownBlamesTheProxy) {
    auto result = check_system_route(routing_mode_selected_apps);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "локальный sing-box proxy не отвечает");
    // The system route is asked first and answers, so the failure belongs to the proxy lookup that
    // follows. With the system route down, the order is the same but the check ends before the
    // proxy.
    EXPECT_EQ(requests_on(world, "direct").size(), 1u);
}

TEST_F(ProxyServed, UnsuccessfulProxyAnswerFailsTheCheck) {
    // Here the proxy does respond, but with "success" false in the body. The caller gets the same
    // message as for a closed port, so the message alone does not tell the two apart.
    world.set_rules(Json::array({{{"route", "tunnel"}, {"host", geo_host}, {"json", {{"success", false}}}}}));
    auto result = check_system_route(routing_mode_proxy_domains);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "локальный sing-box proxy не отвечает");
}

TEST_F(ProxyServed, VerificationPassingAtOnceLogsNoRetry) {
    auto result = verify_route(routing_mode_proxy_domains);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, tunnel_geo);
    EXPECT_THAT(route_check_log(home), ElementsAre("proxy route verified: ip=203.0.113.40"));
}

TEST_F(ProxyClosed, VerificationGivesUpAfterItsBudgetWithTheLastMessage) {
    // Attempts repeat with a 100 ms pause until the 1000 ms budget is spent, and each failure adds
    // a retry line. How many fit depends on the speed of the machine, so the log is only required
    // to hold at least two. The final error is the last attempt's message behind the
    // VPN_ROUTE_NOT_VERIFIED prefix.
    auto result = verify_route(routing_mode_proxy_domains, {.budget = 1000ms, .pause = 100ms, .lookup = {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "VPN_ROUTE_NOT_VERIFIED: локальный sing-box proxy не отвечает");
    auto log = route_check_log(home);
    ASSERT_GE(log.size(), 2u);
    for (const auto& message : log) {
        EXPECT_EQ(message, "route verification retry: локальный sing-box proxy не отвечает");
    }
}

TEST_F(ProxyServed, VerificationKeepsTheLatestFailure) {
    // Both lookups succeed here, but the built-in addresses differ, so repeating cannot help. The
    // error carries two prefixes: the outer one from the verification and the inner one from the
    // check's own message.
    auto result = verify_route(routing_mode_selected_apps, {.budget = 500ms, .pause = 100ms, .lookup = {}});
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message,
        "VPN_ROUTE_NOT_VERIFIED: SYSTEM_ROUTE_NOT_TUN: системный IP 198.51.100.20, proxy IP 203.0.113.40");
}

TEST_F(ProxyClosed, VerificationAlwaysMakesTheFirstAttempt) {
    // With no budget at all there is still exactly one attempt, so the budget limits only the
    // repeats. Its failure is logged with the retry wording even though no second attempt follows.
    auto result = verify_route(routing_mode_proxy_domains, {.budget = 0ms, .pause = 0ms, .lookup = {}});
    ASSERT_FALSE(result);
    EXPECT_THAT(route_check_log(home),
                ElementsAre("route verification retry: локальный sing-box proxy не отвечает"));
}

// ---- Speed test through the proxy -----------------------------------------------------------------

TEST_F(ProxyServed, VpnSpeedTestOutsideApplicationRoutingGoesThroughTheProxy) {
    // The command receives only the word "vpn", so the running core and the routing mode have to
    // be saved in the home before it is called.
    record_running_core();
    auto config = default_config();
    config.routing_mode = "sites"; // any mode but application routing
    ASSERT_TRUE(save_config(config));
    auto reply = speedtest_command({"vpn"});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["result"]["mode"], "vpn");
    EXPECT_GT((*reply)["result"]["upload_mbps"].get<double>(), 0.0);
    // The whole measurement takes three requests, and each of them passes through the proxy; a
    // single one on the direct route would mean that part of it measured the wrong path.
    EXPECT_EQ(requests_on(world, "tunnel").size(), 3u);
    EXPECT_TRUE(requests_on(world, "direct").empty());
}

} // namespace
} // namespace quorvel::testing
