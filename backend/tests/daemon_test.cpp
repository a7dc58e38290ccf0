// The daemon through the real program and real sockets: the wire protocol, its edge cases and
// the port argument.

#include "backend_process.h"
#include "daemon.h"
#include "temp_home.h"

#include <gtest/gtest.h>
#include <thread>

namespace quorvel::testing {
namespace {

// These tests start the real backend as a daemon and talk to it over loopback, one request line
// per connection. A request is answered with one JSON line or, when it is malformed, by closing
// without a reply. DaemonProtocol gives each of its tests a fresh home and daemon, and the
// exchange table sends exact bytes through it. The remaining tests cover start-up, quitting and
// the choice of port, partly by running the backend once and reading its output and exit code.
const std::string pong = pong_reply() + "\n";

class DaemonProtocol : public ::testing::Test {
protected:
    // Declared before the daemon because the daemon starts with this home's environment.
    // Destruction runs in reverse, so the daemon is gone before its home is.
    TempHome home;
    Daemon daemon{home.environment()};
};

struct ExchangeCase {
    std::string name;
    std::string request;
    // Whether the client ends its sending side after the request, so that the daemon sees the end
    // of input while the reply can still be read.
    bool half_close;
    // Empty when the daemon must close without sending anything.
    std::string expected_reply;
};

// Takes only the parameter interface, because DaemonProtocol already derives from Test and
// TestWithParam would bring in a second Test base.
class DaemonExchange : public DaemonProtocol, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(DaemonExchange, RepliesOrClosesSilently) {
    const auto& param = GetParam();
    EXPECT_EQ(exchange(daemon.port(), param.request, param.half_close), param.expected_reply);
}

// A well-formed request with an unknown command gets an error line, while a malformed one gets
// silence. The end of input can stand in for the line feed, as in HalfClosedWithoutLineFeed. The
// bytes C0 A0 and E0 80 A0 are overlong forms of a space, and ED A0 80 encodes a surrogate; a
// lenient decoder could skip or accept them, so each must make the request invalid.
INSTANTIATE_TEST_SUITE_P(
    Requests, DaemonExchange,
    ::testing::Values(
        ExchangeCase{"PingWithArgs", "{\"cmd\":\"ping\",\"args\":[]}\n", false, pong},
        ExchangeCase{"ArgsMayBeAbsent", "{\"cmd\":\"ping\"}\n", false, pong},
        ExchangeCase{"ExtraKeysIgnored", "{\"cmd\":\"ping\",\"args\":[],\"extra\":1}\n", false, pong},
        ExchangeCase{"LeadingSpacesAndCarriageReturn", "   {\"cmd\":\"ping\"}\r\n", false, pong},
        ExchangeCase{"OnlyTheFirstLineIsServed", "{\"cmd\":\"ping\"}\n{\"cmd\":\"nope\"}\n", false, pong},
        ExchangeCase{"HalfClosedWithoutLineFeed", "{\"cmd\":\"ping\"}", true, pong},
        ExchangeCase{"LongLineAcrossManyReads",
                     "{\"cmd\":\"ping\",\"args\":[\"" + std::string(100000, 'x') + "\"]}\n", false, pong},
        ExchangeCase{"ServeIsAnUnknownCommand", "{\"cmd\":\"serve\",\"args\":[]}\n", false,
                     "{\"error\":\"unknown command: serve\",\"ok\":false}\n"},
        ExchangeCase{"NonStringArgument", "{\"cmd\":\"ping\",\"args\":[1]}\n", false, ""},
        ExchangeCase{"ArgsNotAnArray", "{\"cmd\":\"ping\",\"args\":\"x\"}\n", false, ""},
        ExchangeCase{"MissingCmd", "{\"args\":[]}\n", false, ""},
        ExchangeCase{"CmdNotAString", "{\"cmd\":1}\n", false, ""},
        ExchangeCase{"DuplicateKey", "{\"cmd\":\"ping\",\"cmd\":\"ping\"}\n", false, ""},
        ExchangeCase{"NotAnObject", "[\"ping\"]\n", false, ""},
        ExchangeCase{"TrailingText", "{\"cmd\":\"ping\"} x\n", false, ""},
        ExchangeCase{"EmptyLine", "\n", false, ""}, ExchangeCase{"WhitespaceOnly", "  \t \r\n", false, ""},
        ExchangeCase{"InvalidUtf8", "{\"cmd\":\"p\xff\"}\n", false, ""},
        ExchangeCase{"OverlongSpaceBefore", "\xC0\xA0{\"cmd\":\"ping\"}\n", false, ""},
        ExchangeCase{"OverlongSpaceAfter", "{\"cmd\":\"ping\"}\xE0\x80\xA0\n", false, ""},
        ExchangeCase{"SurrogateAfter", "{\"cmd\":\"ping\"}\xED\xA0\x80\n", false, ""},
        ExchangeCase{"ClosedWithoutAnything", "", true, ""}),
    [](const auto& test) { return test.param.name; });

TEST_F(DaemonProtocol, ReplyIsByteForByteTheOneShotLine) {
    // Covers a success, a failure and a command that reads stored state. Both sides use the same
    // home, or the get-config outputs could differ for reasons unrelated to the protocol.
    for (const std::string command : {"ping", "nope", "get-config"}) {
        auto one_shot = run_backend({command}, home.environment());
        EXPECT_EQ(daemon.request("{\"cmd\":\"" + command + "\"}\n"), one_shot.out) << command;
    }
}

TEST_F(DaemonProtocol, KeepsServingAfterBadRequestsAndFailedCommands) {
    exchange(daemon.port(), "garbage\n");
    exchange(daemon.port(), "{\"cmd\":\"nope\"}\n");
    exchange(daemon.port(), "", true);
    // The replies to the three bad exchanges are not examined here; what matters is that the
    // daemon still answers afterwards.
    EXPECT_EQ(daemon.request("{\"cmd\":\"ping\"}\n"), pong);
}

TEST_F(DaemonProtocol, ServesConnectionsInParallel) {
    // A client that has not sent its line yet does not hold up the others.
    auto stalled = platform::connect_to_loopback(daemon.port(), std::chrono::seconds(5));
    // `stalled` stays open until the test ends, so the ping below is served while this connection
    // is still waiting.
    ASSERT_TRUE(stalled.has_value());
    EXPECT_EQ(daemon.request("{\"cmd\":\"ping\"}\n"), pong);
}

TEST_F(DaemonProtocol, AGrantedQuitEndsTheProgramAfterItsReply) {
    EXPECT_EQ(daemon.request("{\"cmd\":\"quit\"}\n"), "{\"ok\":true}\n");
    // The listener goes with the program. (The helper reaps the process itself when it goes.)
    bool listening = true;
    // The reply arrives before the program has ended, so the port is tried repeatedly: up to 600
    // times with 50 ms between attempts, about 30 seconds of waiting. The first refused connection
    // ends the loop.
    for (int attempt = 0; attempt < 600 && listening; ++attempt) {
        listening = platform::connect_to_loopback(daemon.port(), std::chrono::seconds(5)).has_value();
        if (listening) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_FALSE(listening);
}

TEST(DaemonOneShot, QuitIsOnlyTheDaemonsCommand) {
    TempHome home;
    auto run = run_backend({"quit"}, home.environment());
    EXPECT_EQ(run.out, "{\"error\":\"unknown command: quit\",\"ok\":false}\n");
    EXPECT_EQ(run.exit_code, 1);
}

TEST(DaemonStartUp, SecondDaemonOnAUsedPortFailsAndTheFirstKeepsServing) {
    TempHome home;
    Daemon first(home.environment());
    // Runs to its end instead of serving, because the port is already held.
    auto second = run_backend({"serve", std::to_string(first.port())}, home.environment());
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out, "{\"error\":\"Не удалось открыть daemon порт " + std::to_string(first.port()) +
                              "\",\"ok\":false}\n");
    EXPECT_EQ(first.request("{\"cmd\":\"ping\"}\n"), pong);
}

TEST(DaemonStartUp, FreshDaemonServesAtOnceOnThePortOfOneThatEnded) {
    // Served connections leave TIME_WAIT entries on the port; the client ends its daemon after
    // every disconnect and starts a new one on the same port.
    TempHome home;
    // Chosen up front so that both daemons are given the same port.
    auto port = free_loopback_port();
    {
        // The inner block ends the first daemon before the second one starts.
        Daemon first(home.environment(), port);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(first.request("{\"cmd\":\"ping\"}\n"), pong);
        }
    }
    // The daemon helper gives up, throwing, when every start on the port exits at once.
    EXPECT_NO_THROW({
        Daemon second(home.environment(), port);
        EXPECT_EQ(second.request("{\"cmd\":\"ping\"}\n"), pong);
    });
}

struct PortCase {
    // No value means that no argument was given, which is a separate case from an empty one.
    std::optional<std::string> argument;
    std::uint16_t expected;
};

class PortArgument : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortArgument, SelectsThePortOrTheDefault) {
    EXPECT_EQ(daemon_port_from(GetParam().argument), GetParam().expected);
}

// One leading plus and leading zeros are accepted, and 0 is kept as a real value. Everything else
// unusable falls back to the default instead of wrapping: cut to 16 bits, 65536 would become 0,
// 99999 would become 34463 and -1 would become 65535. The twenty-digit value does not fit in 64
// bits either.
INSTANTIATE_TEST_SUITE_P(
    Values, PortArgument,
    ::testing::Values(PortCase{std::nullopt, 46721}, PortCase{"", 46721}, PortCase{"47000", 47000},
                      PortCase{"+47000", 47000}, PortCase{"0", 0}, PortCase{"65535", 65535},
                      PortCase{"0047000", 47000}, PortCase{"65536", 46721}, PortCase{"99999", 46721},
                      PortCase{"-1", 46721}, PortCase{"abc", 46721}, PortCase{"++1", 46721},
                      PortCase{"+", 46721}, PortCase{" 47000", 46721}, PortCase{"47000 ", 46721},
                      PortCase{"99999999999999999999", 46721}));

TEST(DaemonStartUp, UnusablePortArgumentsListenOnTheDefaultPort) {
    // Holding the default port shows which port each start tried: all fail on 46721.
    TempHome home;
    // Must stay open through the loop below. With the port free, a start that falls back to it
    // would succeed and keep serving instead of returning an error.
    auto holder = platform::listen_on_loopback(default_daemon_port, 1);
    if (!holder) {
        GTEST_SKIP() << "the default port is taken by something else: " << holder.error().message;
    }
    for (const std::string argument : {"99999", "-1", "abc"}) {
        auto output = run_backend({"serve", argument}, home.environment());
        EXPECT_EQ(output.exit_code, 1) << argument;
        EXPECT_EQ(output.out, "{\"error\":\"Не удалось открыть daemon порт 46721\",\"ok\":false}\n")
            << argument;
    }
}

} // namespace
} // namespace quorvel::testing
