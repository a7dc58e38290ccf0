// The HTTP client against the loopback world over real TLS sockets: routes, limits, redirects,
// headers and bodies.

#include "backend_process.h"
#include "endpoints.h"
#include "http_client.h"
#include "loopback_world.h"
#include "platform.h"
#include "temp_home.h"

#include <array>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string host(endpoints::route_target_telegram.host);
std::string url(std::string_view path) {
    return "https://" + host + std::string(path);
}

// Limits that a loaded machine meets easily unless a test means to exceed one of them.
HttpClientSettings settings(std::chrono::milliseconds response = 10s, std::chrono::milliseconds read = 10s) {
    // With no limit on the whole body, only the wait for a single read bounds it. Tests that need
    // a total limit set whole_body_limit on the returned value.
    return {.route = HttpRoute::Direct,
            .connect_limit = 10s,
            .response_limit = response,
            .body_read_limit = read,
            .whole_body_limit = std::nullopt};
}

class HttpClientTest : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world;

    // Creates a client for this one call, so nothing carries over between two fetches. A failed
    // creation and a failed request both come back as an error, but the status is dropped: a 503
    // with a body would look like a success here. Tests that care about the status use the client
    // directly.
    Result<std::string> fetch(const HttpClientSettings& client_settings, const HttpRequest& request) {
        auto client = HttpClient::create(client_settings);
        if (!client) {
            return std::unexpected(client.error());
        }
        // The cap is 1,048,576 bytes; a longer body would be an error, not a shortened text.
        auto text = client->fetch_text(request, 1 << 20);
        if (!text) {
            return std::unexpected(text.error());
        }
        return text->body;
    }
};

TEST_F(HttpClientTest, SendsOnlyTheGivenHeadersAndNoUserAgent) {
    // The two given headers must arrive unchanged, and the two checked for absence are ones that
    // an HTTP client might add by itself.
    ASSERT_TRUE(fetch(settings(), {.url = url("/"), .headers = {"x-probe: 1", "cache-control: no-cache"}}));
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0]["headers"];
    EXPECT_FALSE(headers.contains("user-agent"));
    EXPECT_FALSE(headers.contains("accept-encoding"));
    EXPECT_EQ(headers["x-probe"], "1");
    EXPECT_EQ(headers["cache-control"], "no-cache");
    EXPECT_EQ(requests[0]["route"], "direct");
}

TEST_F(HttpClientTest, ReturnsTheStatusWithoutJudgingIt) {
    world.set_rules(Json::array({{{"host", host}, {"status", 503}, {"body", "busy"}}}));
    auto client = HttpClient::create(settings());
    ASSERT_TRUE(client);
    auto head = client->send({.url = url("/")});
    ASSERT_TRUE(head) << head.error().message;
    // An HTTP error status is still a successful send. The error side is for requests that got no
    // usable answer, so callers have to look at the status themselves.
    EXPECT_EQ(head->status, 503);
}

struct RedirectCase {
    std::string name;
    int redirects;
    bool succeeds;
};

// WithParamInterface only adds the parameter. TestWithParam would bring in ::testing::Test a
// second time, next to the one that HttpClientTest already derives from.
class HttpClientRedirects : public HttpClientTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpClientRedirects, FollowsAtMostTenInARow) {
    // Builds a chain with one rule per hop. For one redirect, /hop0 points to /hop1, which answers
    // "arrived". For eleven, /hop0 to /hop10 redirect and the text waits at /hop11, one hop past
    // the limit.
    Json rules = Json::array();
    for (int step = 0; step < GetParam().redirects; ++step) {
        rules.push_back({{"path", "/hop" + std::to_string(step)},
                         {"status", 302},
                         {"location", "/hop" + std::to_string(step + 1)},
                         {"body", "moved"}});
    }
    rules.push_back({{"path", "/hop" + std::to_string(GetParam().redirects)}, {"body", "arrived"}});
    world.set_rules(rules);
    auto body = fetch(settings(), {.url = url("/hop0")});
    // Running over the limit gives an error rather than the last 302 as an answer.
    EXPECT_EQ(body.has_value(), GetParam().succeeds);
    if (GetParam().succeeds) {
        EXPECT_EQ(*body, "arrived"); // the bodies of the redirects are not part of it
    }
}

// Ten and eleven sit on either side of the limit, so a count that is off by one fails one of them.
INSTANTIATE_TEST_SUITE_P(Chains, HttpClientRedirects,
                         ::testing::Values(RedirectCase{"One", 1, true}, RedirectCase{"Ten", 10, true},
                                           RedirectCase{"Eleven", 11, false}),
                         [](const auto& test_case) { return test_case.param.name; });

struct ThreeHundredCase {
    int status;
    bool with_location;
};

class HttpClientThreeHundreds : public HttpClientTest,
                                public ::testing::WithParamInterface<ThreeHundredCase> {};

TEST_P(HttpClientThreeHundreds, ReportTheStatusOfTheResponseCurlEndedOn) {
    // libcurl follows a Location on every 3xx, 304 and 305 included; a 3xx without one is the
    // final answer. The client reports where curl ended.
    const auto [status, with_location] = GetParam();
    // No body: a 304 has none, and bytes after its head would be read as the next answer.
    Json rule = {{"path", "/moved"}, {"status", status}, {"body", ""}};
    if (with_location) {
        rule["location"] = "/gone";
    }
    // The target answers 404, a status that no redirect row uses, so the two possible final
    // responses can't be mistaken for each other.
    world.set_rules(Json::array({rule, {{"path", "/gone"}, {"status", 404}, {"body", "gone"}}}));
    auto client = HttpClient::create(settings());
    ASSERT_TRUE(client);
    auto head = client->send({.url = url("/moved")});
    ASSERT_TRUE(head) << head.error().message;
    // The world's own count tells whether a second request was made, independently of what the
    // client reports. A 302 with a Location gives two requests, status 404, one redirect and the
    // URL of /gone. Without one it gives a single request, status 302, no redirect and /moved. The
    // last check then ties the hop to the header.
    auto arrived_at_gone = world.requests().size() == 2;
    EXPECT_EQ(head->status, arrived_at_gone ? 404 : status);
    EXPECT_EQ(head->redirect_count, arrived_at_gone ? 1 : 0);
    EXPECT_EQ(head->effective_url, url(arrived_at_gone ? "/gone" : "/moved"));
    EXPECT_EQ(arrived_at_gone, with_location);
}

// Seven statuses, with and without a Location, give fourteen cases.
std::vector<ThreeHundredCase> three_hundred_cases() {
    std::vector<ThreeHundredCase> cases;
    for (int status : {301, 302, 303, 304, 305, 307, 308}) {
        cases.push_back({status, true});
        cases.push_back({status, false});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpClientThreeHundreds, ::testing::ValuesIn(three_hundred_cases()),
                         [](const auto& test_case) {
                             // The cases have no name member, so the name is put together from
                             // both values, such as "304WithLocation". The status alone would
                             // occur twice, and GoogleTest needs unique names.
                             return std::to_string(test_case.param.status) +
                                    (test_case.param.with_location ? "WithLocation" : "WithoutLocation");
                         });

TEST_F(HttpClientTest, RefusesARedirectFromHttpsToPlainHttp) {
    // A plain HTTP server on loopback that would answer anything with 200.
    auto listener = platform::listen_on_loopback(0, 4);
    ASSERT_TRUE(listener);
    // The listener was opened on port 0, which lets the system choose a free port, so the number
    // has to be asked for before the redirect can name it.
    auto port = *platform::local_port(*listener);
    // The thread takes one connection and ends. It holds the listener by reference, so it must be
    // joined before the listener goes out of scope. No ASSERT may stand between here and the join:
    // leaving the test early would destroy a joinable thread and terminate the program.
    std::thread plain([&listener] {
        auto connection = platform::accept_connection(*listener);
        if (connection) {
            std::array<char, 4096> request{};
            (void)platform::receive_some(*connection, request);
            (void)platform::send_all(*connection,
                                     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        }
    });
    world.set_rules(Json::array({{{"path", "/down"},
                                  {"status", 302},
                                  {"location", "http://127.0.0.1:" + std::to_string(port) + "/"}}}));
    auto body = fetch(settings(), {.url = url("/down")});
    // The body is read only when the check fails, and that is exactly when there is one. EXPECT
    // rather than ASSERT lets the test go on to the join.
    EXPECT_FALSE(body) << "followed to plain HTTP and got: " << *body;
    // Ends the plain server's wait when the redirect was refused.
    (void)platform::connect_to_loopback(port, 2s);
    plain.join();
}

TEST_F(HttpClientTest, RefusesACertificateWithoutTheExtraAuthority) {
    // The variable is taken away before fetch creates its client, and the scope ends with the
    // test. The client then has no reason to accept the world's certificate, and the request fails
    // instead of going on without verification.
    ScopedVariable no_extra_authority("QUORVEL_CA_FILE", nullptr);
    auto body = fetch(settings(), {.url = url("/")});
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message, HasSubstr("request to https://telegram.org/ failed"));
}

TEST_F(HttpClientTest, DirectRouteIgnoresProxyVariables) {
    // Nothing listens on this port, so a request sent through the proxy can't succeed. libcurl
    // reads https_proxy for https URLs and ALL_PROXY as the general fallback, so both are set.
    auto dead_proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    ScopedVariable https_proxy("https_proxy", dead_proxy.c_str());
    ScopedVariable all_proxy("ALL_PROXY", dead_proxy.c_str());
    EXPECT_TRUE(fetch(settings(), {.url = url("/")}));

    // This is the control for the check above: with the same variables, the route that honours
    // them fails. Without it, the test would also pass if the variables had no effect at all.
    auto through_environment = settings();
    through_environment.route = HttpRoute::EnvironmentProxy;
    EXPECT_FALSE(fetch(through_environment, {.url = url("/")}));
}

TEST_F(HttpClientTest, UnreachableHostFailsWithTheClientsMessage) {
    world.make_unreachable(host);
    auto body = fetch(settings(), {.url = url("/")});
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message, HasSubstr("request to https://telegram.org/ failed: "));
}

TEST_F(HttpClientTest, GivesUpWaitingForTheHeadAfterTheResponseLimit) {
    // The delay is ten times the response limit, so the outcome doesn't hang on a slow machine.
    // The connect limit stays at ten seconds and doesn't come into play.
    world.set_rules(Json::array({{{"host", host}, {"delay_ms", 3000}}}));
    auto body = fetch(settings(300ms), {.url = url("/")});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "no response from https://telegram.org/ within 300 ms");
}

// The rule describes only the pace of the body; the test adds the host and the length, which are
// the same for all rows.
struct BodyPaceCase {
    std::string name;
    Json rule;
    std::optional<std::chrono::milliseconds> whole_body_limit;
    std::string expected_failure; // empty: the whole body arrives
};

class HttpClientBodyPace : public HttpClientTest, public ::testing::WithParamInterface<BodyPaceCase> {};

TEST_P(HttpClientBodyPace, LimitsEachReadNotTheWholeBody) {
    // A copy, because the parameter is const and the rule still needs its host and length.
    auto rule = GetParam().rule;
    rule["host"] = host;
    rule["body_bytes"] = 20000; // 40 pieces of 500 bytes at the slow pace
    world.set_rules(Json::array({rule}));
    // The read limit is far above the 50 ms between two pieces, so it fires only on a real stall.
    // The slow body needs about two seconds, so a limit applied to the total by mistake would show
    // up.
    auto client_settings = settings(10s, 1000ms);
    client_settings.whole_body_limit = GetParam().whole_body_limit;
    auto client = HttpClient::create(client_settings);
    ASSERT_TRUE(client);
    std::size_t received = 0;
    // Returning true asks for more bytes. The lambda counts through a reference, so the counter
    // must stay alive until read_body has returned.
    auto head = client->send({.url = url("/")}, [&](std::string_view bytes) {
        received += bytes.size();
        return true;
    });
    // The head must succeed in every row, even when no byte of the body follows. The stall and the
    // total limit are reported by read_body.
    ASSERT_TRUE(head) << head.error().message;
    auto body = client->read_body();
    if (GetParam().expected_failure.empty()) {
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(received, 20000u);
    } else {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message, GetParam().expected_failure);
        // Bytes that came before the failure may already have been handed over, so what the
        // callback has received is complete only once read_body succeeds.
        EXPECT_LT(received, 20000u);
    }
}

// The last row uses the pace that completes in the first one, so only the total limit makes the
// difference: 300 ms allow roughly six pieces, about 3000 of the 20000 bytes.
INSTANTIATE_TEST_SUITE_P(
    Paces, HttpClientBodyPace,
    ::testing::Values(
        // Two seconds in all, yet never a second without bytes.
        BodyPaceCase{
            "SlowButSteadyCompletes", {{"chunk_bytes", 500}, {"chunk_interval_ms", 50}}, std::nullopt, ""},
        BodyPaceCase{"StallFailsAfterTheReadLimit",
                     {{"stall_after_bytes", 5000}},
                     std::nullopt,
                     "the response body from https://telegram.org/ stalled for 1000 ms"},
        BodyPaceCase{"StallAtTheFirstByteFailsToo",
                     {{"stall_after_bytes", 0}},
                     std::nullopt,
                     "the response body from https://telegram.org/ stalled for 1000 ms"},
        BodyPaceCase{"WholeBodyLimitCutsASlowBody",
                     {{"chunk_bytes", 500}, {"chunk_interval_ms", 50}},
                     300ms,
                     "the response body from https://telegram.org/ took longer than 300 ms"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST_F(HttpClientTest, PostsTheBodyWithoutWaitingForAContinue) {
    auto client = HttpClient::create(settings());
    ASSERT_TRUE(client);
    // The body is all NUL bytes, so the full count arrives only if the length comes from the
    // string's size and not from a terminator. libcurl can add "Expect: 100-continue" to a large
    // POST and hold the body back until the server agrees; the header check below rules that out.
    auto head = client->send({.method = HttpMethod::Post,
                              .url = "https://httpbin.org/post",
                              .headers = {"content-type: application/octet-stream"},
                              .body = std::string(250000, '\0')});
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body_bytes"], 250000);
    EXPECT_FALSE(requests[0]["headers"].contains("expect"));
}

TEST_F(HttpClientTest, NextRequestAbandonsAnUnreadBody) {
    // The rule covers only /big, so the second request gets the world's built-in page. Five
    // megabytes, 5,242,880 bytes, are more than the cap of the second fetch, so leftovers of the
    // first body could not pass for its answer.
    world.set_rules(Json::array({{{"host", host}, {"path", "/big"}, {"body_bytes", 5 << 20}}}));
    auto client = HttpClient::create(settings());
    ASSERT_TRUE(client);
    // The head is taken and the body is left unread on purpose; the same client then has to drop
    // it and start anew.
    ASSERT_TRUE(client->send({.url = url("/big")}));
    auto second = client->fetch_text({.url = url("/")}, 1 << 20);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->status, 200);
    EXPECT_THAT(second->body, HasSubstr("<html>"));
}

TEST_F(HttpClientTest, RefusesABodyLongerThanAsked) {
    world.set_rules(Json::array({{{"host", host}, {"body_bytes", 5000}}}));
    auto client = HttpClient::create(settings());
    ASSERT_TRUE(client);
    // The answer has 5000 bytes and 1000 are allowed. The caller gets an error and not the first
    // 1000 bytes, so a cut text can't be taken for a whole one.
    auto body = client->fetch_text({.url = url("/")}, 1000);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "the response from https://telegram.org/ is longer than 1000 bytes");
}

} // namespace
} // namespace quorvel::testing
