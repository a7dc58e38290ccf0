// The address shown before connecting, against the loopback world: the reply, the one lookup a
// minute (on a clock of the test's own), its distance from the other lookups of the process, what
// it answers while a core runs, a failing service, and the daemon's and the one-shot run's replies.

#include "backend_process.h"
#include "direct_address.h"
#include "endpoints.h"
#include "geo_lookup.h"
#include "loopback_world.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <thread>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves twice in the spacing test: as the response limit of the route check's lookup and as the
// limit on waiting for its request to show up.
constexpr auto generous_wait = 30s;

// What a lookup yields while the world has no rules set: tests get it both before any set_rules
// call and after setting an empty array.
const GeoInfo home_geo{world_home_address, "Россия", "Москва", "RU"};
// The country is in Russian although other_address_rule sends "Germany", so a match also shows
// that the service's own name for the country was not passed on. The city is expected exactly as
// sent.
const GeoInfo other_geo{"192.0.2.55", "Германия", "Frankfurt am Main", "DE"};

// The geolocation service's answer for the other address, with the country named in English.
Json other_address_rule() {
    return {{"host", endpoints::geo_service.host},
            {"json",
             {{"ip", other_geo.ip},
              {"success", true},
              {"country", "Germany"},
              {"country_code", "DE"},
              {"city", other_geo.city}}}};
}

// The "rate limited" text must not surface: the tests expect direct_address_failed for 429 and 500
// alike.
Json failing_service_rule(int status) {
    return {
        {"host", endpoints::geo_service.host}, {"status", status}, {"json", {{"message", "rate limited"}}}};
}

// Counts requests that reached the world, whatever they were answered with, so a refused lookup
// counts as well: one failure followed by one success gives 2.
std::size_t geo_requests(const LoopbackWorld& world) {
    std::size_t count = 0;
    for (const auto& request : world.requests()) {
        if (request["host"] == endpoints::geo_service.host) {
            ++count;
        }
    }
    return count;
}

// The memory reads its clock and the core's state through `this`, so a test moves time or starts a
// core by assigning `now` or `core_running`, without sleeping. Both are declared before `memory`
// and so outlive it.
class DirectAddressMemoryTest : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world;
    Clock::time_point now{};
    bool core_running = false;
    DirectAddressMemory memory{{
        .now = [this] { return now; },
        .tunnel_running = [this] { return core_running; },
    }};
};

TEST_F(DirectAddressMemoryTest, AsksTheServiceOverTheSystemRouteForRussianNames) {
    auto geo = memory.address();
    ASSERT_TRUE(geo) << geo.error().message;
    EXPECT_EQ(*geo, home_geo);
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["route"], "direct");
    EXPECT_EQ(requests[0]["target"], "/?lang=ru");
}

// The rule set after the first answer makes a fresh lookup recognisable by its address. One second
// short of direct_address_reuse the old answer stands; at exactly that age the service is asked
// again.
TEST_F(DirectAddressMemoryTest, AsksAtMostOnceAMinute) {
    ASSERT_EQ(memory.address(), home_geo);
    world.set_rules(Json::array({other_address_rule()}));
    now += direct_address_reuse - 1s;
    EXPECT_EQ(memory.address(), home_geo);
    EXPECT_EQ(geo_requests(world), 1u);

    now += 1s;
    EXPECT_EQ(memory.address(), other_geo);
    EXPECT_EQ(geo_requests(world), 2u);
}

// The clock stands still between the failure and the retry, so the second request shows that a
// failure starts no waiting period of its own.
TEST_F(DirectAddressMemoryTest, AFailedLookupFailsInRussianAndIsNotRemembered) {
    world.set_rules(Json::array({failing_service_rule(429)}));
    auto refused = memory.address();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, direct_address_failed);

    world.set_rules(Json::array());
    EXPECT_EQ(memory.address(), home_geo);
    EXPECT_EQ(geo_requests(world), 2u);

    // Within the minute the remembered answer stands, whatever the service would say.
    world.set_rules(Json::array({failing_service_rule(500)}));
    now += 30s;
    EXPECT_EQ(memory.address(), home_geo);
    EXPECT_EQ(geo_requests(world), 2u);
}

TEST_F(DirectAddressMemoryTest, AnUnreachableServiceFailsInRussian) {
    world.make_unreachable(endpoints::geo_service.host);
    auto refused = memory.address();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, direct_address_failed);
}

// With nothing remembered the call is refused before any request leaves. With an answer
// remembered, even one ten times older than direct_address_reuse is returned rather than
// refreshed, so the count stays at 1.
TEST_F(DirectAddressMemoryTest, WhileACoreRunsItNeverAsksAndAnswersOnlyWhatItKnows) {
    core_running = true;
    auto refused = memory.address();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, direct_address_while_tunnel);
    EXPECT_EQ(geo_requests(world), 0u);

    core_running = false;
    ASSERT_EQ(memory.address(), home_geo);
    core_running = true;
    now += 10 * direct_address_reuse;
    EXPECT_EQ(memory.address(), home_geo);
    EXPECT_EQ(geo_requests(world), 1u);
}

TEST(DirectAddressCoreStart, AnAnswerThatMayHaveComeThroughTheTunnelIsNeitherGivenNorRemembered) {
    TempHome home;
    LoopbackWorld world;
    int looks = 0;
    // No core before the lookup, one after it; then none again.
    DirectAddressMemory memory{{.tunnel_running = [&looks] { return ++looks == 2; }}};
    auto refused = memory.address();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, direct_address_while_tunnel);
    EXPECT_EQ(memory.address(), home_geo);
    EXPECT_EQ(geo_requests(world), 2u);
}

// The service counts requests per client address: the direct lookup keeps a second away from
// the route check's lookups of the same process, also from one still under way.
TEST(DirectAddressSpacing, StartsASecondAfterTheRouteChecksLookupEnded) {
    TempHome home;
    LoopbackWorld world;
    constexpr long slow_answer_ms = 800;
    // The rule sets a delay and no reply of its own; the lookup is still expected to succeed, just
    // 800 ms later.
    world.set_rules(Json::array({{{"host", endpoints::geo_service.host}, {"delay_ms", slow_answer_ms}}}));
    Clock::time_point route_check_end;
    std::thread route_check([&route_check_end] {
        EXPECT_TRUE(lookup_geo(/*via_proxy=*/false, {.response = generous_wait}));
        route_check_end = Clock::now();
    });
    auto deadline = Clock::now() + generous_wait;
    // The direct lookup must begin while the other is under way, so wait until the world has
    // recorded the request; starting the thread alone would not guarantee that.
    while (geo_requests(world) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(geo_requests(world), 1u) << "the route check's lookup never reached the world";
    // The direct lookup must be answered without the delay: its own 800 ms would otherwise count
    // towards the measured gap and could hide a pause that is too short.
    world.set_rules(Json::array());

    DirectAddressMemory memory;
    auto geo = memory.address();
    auto direct_end = Clock::now();
    // route_check_end is written by the other thread, so it may be read only after the join.
    // direct_end is taken before it, which keeps the time spent joining out of the gap.
    route_check.join();
    ASSERT_TRUE(geo) << geo.error().message;
    EXPECT_GE(direct_end - route_check_end, geo_request_spacing);
    EXPECT_EQ(geo_requests(world), 2u);
}

class DirectAddressCommand : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world;
};

// Keys are in alphabetical order because the replies are compared as text. The line feed is added
// where the reply is compared.
const std::string home_reply = R"({"city":"Москва","country":"Россия","country_code":"RU","ip":")" +
                               world_home_address + R"(","ok":true})";

TEST_F(DirectAddressCommand, TheDaemonAsksOnceAndAnswersTheSameWithinTheMinute) {
    Daemon daemon(home.environment());
    EXPECT_EQ(daemon.request(R"({"cmd":"direct-address"})"
                             "\n"),
              home_reply + "\n");
    // From here a second lookup would bring the other address, so an unchanged reply must come
    // from the daemon's memory. The extra argument must not lead to a new lookup either.
    world.set_rules(Json::array({other_address_rule()}));
    EXPECT_EQ(daemon.request(R"({"cmd":"direct-address","args":["ignored"]})"
                             "\n"),
              home_reply + "\n");
    EXPECT_EQ(geo_requests(world), 1u);
}

// Each run is a process of its own and remembers nothing from the one before, hence two requests
// for two runs.
TEST_F(DirectAddressCommand, AOneShotRunAsksEveryTime) {
    for (int run = 0; run < 2; ++run) {
        auto output = run_backend({"direct-address"}, home.environment());
        EXPECT_EQ(output.exit_code, 0) << output.err;
        EXPECT_EQ(output.out, home_reply + "\n");
    }
    EXPECT_EQ(geo_requests(world), 2u);
}

// The failure is reported as JSON on standard output, like a success; the exit code 1 and
// "ok":false tell them apart.
TEST_F(DirectAddressCommand, AFailingServiceIsAnOrdinaryFailureReply) {
    world.set_rules(Json::array({failing_service_rule(500)}));
    auto output = run_backend({"direct-address"}, home.environment());
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out, R"({"error":")" + std::string(direct_address_failed) + R"(","ok":false})" + "\n");
}

} // namespace
} // namespace quorvel::testing
