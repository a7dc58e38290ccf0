// The speed test over the system route against the loopback world: modes, the three requests,
// the rates and the failures. The run through the core's proxy lives in local_proxy_test.cpp.

#include "app_config.h"
#include "endpoints.h"
#include "http_client.h"
#include "loopback_world.h"
#include "platform.h"
#include "runtime_state.h"
#include "speed_test.h"
#include "temp_home.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A runtime state naming these process ids, as connect would store them.
BackendRuntimeState state_with(std::optional<std::uint32_t> pid, std::optional<std::uint32_t> sing_box_pid) {
    BackendRuntimeState state;
    // The connected flag is true whichever ids are given, so a refusal in a test that stores this
    // state must come from the process ids and not from the flag.
    state.connected = true;
    state.pid = pid;
    state.sing_box_pid = sing_box_pid;
    return state;
}

// Owned strings, because the same names go into the JSON rules given to the world and are compared
// with the "host" of the requests it recorded.
const std::string download_host(endpoints::speed_download.host);
const std::string upload_host(endpoints::speed_upload.host);
const std::string latency_host(endpoints::speed_latency.host);

struct RateCase {
    std::uint64_t bytes;
    double seconds;
    double mbps;
};

class MegabitsPerSecond : public ::testing::TestWithParam<RateCase> {};

TEST_P(MegabitsPerSecond, CountsBitsOverAtLeastOneMillisecond) {
    EXPECT_DOUBLE_EQ(megabits_per_second(GetParam().bytes, GetParam().seconds), GetParam().mbps);
}

// The rate is bytes * 8 / 1e6 / seconds. 250000 bytes are 2 megabits, which over 0.5 s gives 4.
// For 1000 bytes, 0.008 megabits, both 0 s and 0.4 ms are raised to 1 ms and give 8, so a zero
// duration never divides by zero.
INSTANTIATE_TEST_SUITE_P(Formula, MegabitsPerSecond,
                         ::testing::Values(RateCase{10485760, 1.0, 83.88608}, RateCase{250000, 0.5, 4.0},
                                           RateCase{1000, 0.0, 8.0}, RateCase{1000, 0.0004, 8.0},
                                           RateCase{0, 2.0, 0.0}));

class SpeedTest : public ::testing::Test {
protected:
    // Declared before the world, so it is built first and removed last, after the world has shut
    // down.
    TempHome home;
    LoopbackWorld world;

    // The ASSERT macros return from this helper and not from the calling test, so a failed save is
    // reported but the test body still runs on.
    static void record_running_core(std::string routing_mode) {
        // This test program's own id stands for the core: it is certain to belong to a live
        // process for as long as the test runs.
        ASSERT_TRUE(save_runtime_state(state_with(std::nullopt, platform::current_process_id())));
        auto config = default_config();
        config.routing_mode = std::move(routing_mode);
        ASSERT_TRUE(save_config(config));
    }
};

// The test adds the host and full_body to the rule itself, so a case lists only what is special
// about its delivery.
struct DownloadCapCase {
    std::string name;
    Json rule;
    SpeedTestLimits limits;
    std::uint64_t full_body;
};

class SpeedTestDownloadCaps : public SpeedTest, public ::testing::WithParamInterface<DownloadCapCase> {};

TEST_P(SpeedTestDownloadCaps, StopAndMeasureWhatArrived) {
    auto rule = GetParam().rule;
    rule["host"] = download_host;
    rule["body_bytes"] = GetParam().full_body;
    world.set_rules(Json::array({rule}));
    // No limit is set on the whole body, so the cut has to come from the caps in SpeedTestLimits.
    // The ten-second read limit is far above the 100 ms gaps of the trickling case and does not
    // end it first.
    auto client = HttpClient::create({.route = HttpRoute::Direct,
                                      .connect_limit = std::nullopt,
                                      .response_limit = 10s,
                                      .body_read_limit = 10s,
                                      .whole_body_limit = std::nullopt});
    ASSERT_TRUE(client);
    auto measured = measure_download(*client, GetParam().limits);
    ASSERT_TRUE(measured) << measured.error().message;
    // The exact count depends on how the bytes arrive, so the test asks for something between
    // nothing and the full body. Reaching full_body would mean that neither cap took effect.
    EXPECT_GT(measured->bytes, 0u);
    EXPECT_LT(measured->bytes, GetParam().full_body);
}

// Sets the two download caps and leaves the other limits at their defaults.
SpeedTestLimits capped(std::uint64_t bytes, std::chrono::milliseconds time) {
    SpeedTestLimits limits;
    limits.download_bytes_cap = bytes;
    limits.download_time_cap = time;
    return limits;
}

// In each case one cap is out of reach so that the other must act. The 64 MiB body meets a 64 KiB
// size cap with 60 s to spare; the 100-byte body would need about 10 s at one byte per 100 ms and
// meets a 300 ms cap.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SpeedTestDownloadCaps,
    ::testing::Values(
        // Far longer than the test file: cut at the size cap.
        DownloadCapCase{"EndlessBody", Json::object(), capped(64 * 1024, 60s), 64 * 1024 * 1024},
        // One byte at a time: cut at the time cap, long before it is all there.
        DownloadCapCase{
            "TricklingBody", {{"chunk_bytes", 1}, {"chunk_interval_ms", 100}}, capped(1 << 20, 300ms), 100}),
    [](const auto& test) { return test.param.name; });

TEST_F(SpeedTest, WithoutArgumentsMeasuresDirectly) {
    auto reply = speedtest_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->size(), 1u);
    const auto& report = (*reply)["result"];
    // The mode and the three figures, with no further members.
    EXPECT_EQ(report.size(), 4u);
    EXPECT_EQ(report["mode"], "direct");
    EXPECT_TRUE(report["download_mbps"].is_number_float());
    EXPECT_GT(report["download_mbps"].get<double>(), 0.0);
    EXPECT_TRUE(report["upload_mbps"].is_number_float());
    EXPECT_GT(report["upload_mbps"].get<double>(), 0.0);
    EXPECT_TRUE(report["ping_ms"].is_number_unsigned());

    // The indexes below also fix the order of the run: latency, then download, then upload.
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["host"], latency_host);
    EXPECT_EQ(requests[0]["target"], "/generate_204");
    EXPECT_EQ(requests[1]["host"], download_host);
    // Compared by hand: the Windows build's GoogleTest knows only simple regular expressions.
    const std::string download_target = requests[1]["target"].get<std::string>();
    // The query must end in at least one digit and nothing but digits; its value differs between
    // runs, so the whole target cannot be compared.
    const std::string_view fresh_query = "/10mb.test?cache=";
    EXPECT_TRUE(download_target.starts_with(fresh_query) && download_target.size() > fresh_query.size() &&
                std::ranges::all_of(download_target.substr(fresh_query.size()),
                                    [](char c) { return c >= '0' && c <= '9'; }))
        << download_target;
    // Asks for the body uncompressed, so that the bytes counted are those of the file.
    EXPECT_EQ(requests[1]["headers"].value("accept-encoding", ""), "identity");
    EXPECT_EQ(requests[2]["host"], upload_host);
    EXPECT_EQ(requests[2]["method"], "POST");
    EXPECT_EQ(requests[2]["target"], "/post");
    EXPECT_EQ(requests[2]["body_bytes"], 250000);
    EXPECT_EQ(requests[2]["headers"].value("content-type", ""), "application/octet-stream");
    EXPECT_EQ(requests[2]["headers"].value("connection", ""), "close");
    for (const auto& request : requests) {
        EXPECT_EQ(request["route"], "direct");
        EXPECT_FALSE(request["headers"].contains("user-agent"));
    }
}

TEST_F(SpeedTest, EveryRunAsksForANewDownloadAddress) {
    // An argument after the mode is accepted and has no effect.
    ASSERT_TRUE(speedtest_command({"direct", "ignored"}));
    ASSERT_TRUE(speedtest_command({"direct"}));
    std::vector<std::string> downloads;
    for (const auto& request : world.requests()) {
        if (request["host"] == download_host) {
            downloads.push_back(request["target"]);
        }
    }
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_NE(downloads[0], downloads[1]);
}

struct RefusedCase {
    std::string name;
    Arguments arguments;
    std::string message;
};

class SpeedTestRefuses : public SpeedTest, public ::testing::WithParamInterface<RefusedCase> {};

// The empty request list shows that the arguments and the stored state are checked before anything
// is sent.
TEST_P(SpeedTestRefuses, BeforeAnyRequest) {
    auto reply = speedtest_command(GetParam().arguments);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, GetParam().message);
    EXPECT_TRUE(world.requests().empty());
}

// The mode is matched exactly, with no trimming and no folding of case. An empty argument is an
// unknown mode, whereas no argument at all means direct. The last case names a valid mode but has
// no stored connection.
INSTANTIATE_TEST_SUITE_P(
    Modes, SpeedTestRefuses,
    ::testing::Values(RefusedCase{"CapitalVpn", {"VPN"}, "unknown speedtest mode: VPN"},
                      RefusedCase{"Empty", {""}, "unknown speedtest mode: "},
                      RefusedCase{"Padded", {" direct"}, "unknown speedtest mode:  direct"},
                      RefusedCase{"VpnWhileDisconnected", {"vpn"}, "Сначала включите VPN"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(SpeedTest, VpnWithAnEndedCoreIsRefused) {
    // The state says connected, yet its ids name no running core: one is zero and the other is
    // absent.
    ASSERT_TRUE(save_runtime_state(state_with(0U, std::nullopt)));
    auto reply = speedtest_command({"vpn"});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "Сначала включите VPN");
    EXPECT_TRUE(world.requests().empty());
}

// The report still says "vpn", but the requests go out directly: in this routing mode the speed
// test does not address the core's proxy itself.
TEST_F(SpeedTest, VpnInApplicationRoutingUsesNoProxy) {
    record_running_core(std::string(routing_mode_selected_apps));
    auto reply = speedtest_command({"vpn"});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["result"]["mode"], "vpn");
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request["route"], "direct");
    }
}

// An error status does not fail the download; whatever body came with it is timed. The upper bound
// is 13 * 8 / 1e6 / 0.001, or 0.104 Mbit/s.
TEST_F(SpeedTest, ShortNotFoundPageIsMeasured) {
    world.set_rules(Json::array({{{"host", download_host}, {"status", 404}, {"body", "<h1>gone</h1>"}}}));
    auto reply = speedtest_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    // 13 bytes over at least a millisecond.
    double rate = (*reply)["result"]["download_mbps"];
    EXPECT_GT(rate, 0.0);
    EXPECT_LE(rate, 13 * 8 / 1e6 / 0.001);
}

// A failed upload costs only its own figure, unlike a failed latency request or a stalled
// download, which end the run with an error.
TEST_F(SpeedTest, UnreachableUploadGivesZero) {
    world.make_unreachable(upload_host);
    auto reply = speedtest_command({});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["result"]["upload_mbps"], 0.0);
    EXPECT_GT((*reply)["result"]["download_mbps"].get<double>(), 0.0);
}

TEST_F(SpeedTest, UploadAnsweredAfterTheLimitGivesZero) {
    world.set_rules(Json::array({{{"host", upload_host}, {"delay_ms", 5000}}}));
    // run_speed_test takes the wait as an option, so a 5 s delay can overrun a 1.5 s limit without
    // a long test.
    auto reply = run_speed_test({}, {.wait = 1500ms});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ((*reply)["result"]["upload_mbps"], 0.0);
}

TEST_F(SpeedTest, FailedLatencyRequestFailsTheRun) {
    world.make_unreachable(latency_host);
    auto reply = speedtest_command({});
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message,
                ::testing::StartsWith("request to https://www.google.com/generate_204 failed: "));
}

// The 100000 bytes that did arrive are not turned into a rate: a download that stops midway fails
// the run, and the message carries the limit in milliseconds.
TEST_F(SpeedTest, StalledDownloadFailsAfterTheLimit) {
    world.set_rules(Json::array({{{"host", download_host}, {"stall_after_bytes", 100000}}}));
    auto reply = run_speed_test({}, {.wait = 1500ms});
    ASSERT_FALSE(reply);
    EXPECT_THAT(reply.error().message, HasSubstr("stalled for 1500 ms"));
}

TEST_F(SpeedTest, SlowSteadyDownloadCompletes) {
    // Three seconds in all, never more than a tenth of a second without bytes.
    world.set_rules(Json::array({{{"host", download_host},
                                  {"body_bytes", 30000},
                                  {"chunk_bytes", 1000},
                                  {"chunk_interval_ms", 100}}}));
    // The transfer lasts about twice the 1500 ms wait and still succeeds, so the wait bounds the
    // silence between bytes and not the whole download.
    auto reply = run_speed_test({}, {.wait = 1500ms});
    ASSERT_TRUE(reply) << reply.error().message;
    double rate = (*reply)["result"]["download_mbps"];
    EXPECT_GT(rate, 0.0);
    // 30000 bytes are 0.24 megabits, so the bound is 0.24 Mbit/s; the expected rate over three
    // seconds is near 0.08.
    EXPECT_LT(rate, 30000 * 8 / 1e6 / 1.0); // took well over a second
}

} // namespace
} // namespace quorvel::testing
