// The daemon of the Windows build through real loopback sockets: the same-user test of each
// peer, the request line and its reply, the limits on what a caller can make it hold, and the
// configuration store behind the commands.

#include "backend_process.h"
#include "daemon.h"
#include "json_text.h"
#include "platform.h"
#include "win32_test_support.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <array>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr int backlog = 16;
constexpr auto reply_limit = 10s;
constexpr const char* peer_variable = "QUORVEL_TEST_PEER_PID";

// A daemon served by this process on a port of the system's choosing.
class InProcessDaemon {
public:
    explicit InProcessDaemon(DaemonLimits limits = {})
        : listener_(platform::listen_on_loopback(0, backlog).value()),
          port_(platform::local_port(listener_).value()),
          thread_([this, limits](std::stop_token stop) { serve_connections(listener_, limits, stop); }) {}
    InProcessDaemon(const InProcessDaemon&) = delete;
    InProcessDaemon& operator=(const InProcessDaemon&) = delete;
    ~InProcessDaemon() {
        thread_.request_stop();
        // Winsock ends a waiting accept only when its socket is closed.
        ::closesocket(static_cast<SOCKET>(listener_.release()));
    }

    std::uint16_t port() const { return port_; }

private:
    platform::Socket listener_;
    std::uint16_t port_;
    std::jthread thread_;
};

// Sends one request line and returns everything the daemon sent before it closed.
std::string exchange(std::uint16_t port, std::string_view line) {
    auto connection = platform::connect_to_loopback(port, reply_limit);
    EXPECT_TRUE(connection) << connection.error().message;
    if (!connection || !platform::send_all(*connection, line) ||
        !platform::set_receive_timeout(*connection, reply_limit)) {
        return "<no connection>";
    }
    std::string reply;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto received = platform::receive_some(*connection, buffer);
        if (!received || *received == 0) {
            return reply;
        }
        reply.append(buffer.data(), *received);
    }
}

Json parsed(const std::string& reply) {
    auto value = parse_strict_json(reply);
    return value ? *value : Json();
}

// The daemon's client is this very process. Wine's TCP table may name no owner (process 0, which
// the check refuses), so under Wine the test build is told the owner; its token is compared
// with the daemon's all the same.
class SameUserPeer {
public:
    SameUserPeer() : variable_(peer_variable, running_under_wine() ? own_pid().c_str() : nullptr) {}

private:
    static const std::string& own_pid() {
        static const std::string text = std::to_string(platform::current_process_id());
        return text;
    }
    ScopedVariable variable_;
};

std::filesystem::path backend_program() {
    auto tests = platform::executable_path()->parent_path();
    return (tests / platform::path_from_utf8(QUORVEL_BACKEND_FROM_TESTS)).lexically_normal();
}

// A port the system chose and that is free again.
std::uint16_t free_port() {
    auto probe = platform::listen_on_loopback(0, 1);
    return probe ? platform::local_port(*probe).value_or(0) : 0;
}

// The shipped program serving on a free port, ended with the test.
class BackendDaemon {
public:
    BackendDaemon() : port_(free_port()) {
        auto started =
            platform::start_detached(backend_program(), {"serve", std::to_string(port_)}, {},
                                     platform::OutputFile::discard(), platform::OutputFile::discard());
        pid_ = started ? *started : 0;
    }
    BackendDaemon(const BackendDaemon&) = delete;
    BackendDaemon& operator=(const BackendDaemon&) = delete;
    ~BackendDaemon() { platform::end_process(pid_); }

    // Whether it listens within the limit.
    bool listening() const {
        auto deadline = std::chrono::steady_clock::now() + reply_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (platform::connect_to_loopback(port_, reply_limit)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::uint32_t pid_ = 0;
};

// A client in another process of our user (this test) is served by the shipped program.
TEST(Daemon, ClientOfAnotherProcessOfOurUserIsServed) {
    SameUserPeer peer;
    BackendDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    EXPECT_EQ(exchange(daemon.port(), "{\"cmd\":\"ping\"}\n"), pong_reply() + "\n");
}

struct Exchange {
    std::string name;
    std::string request;
    std::string reply;
};

class DaemonExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(DaemonExchange, RepliesWithOneLineThenCloses) {
    SameUserPeer peer;
    InProcessDaemon daemon;
    EXPECT_EQ(exchange(daemon.port(), GetParam().request), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Lines, DaemonExchange,
                         ::testing::Values(Exchange{"Ping", "{\"cmd\":\"ping\"}\n", pong_reply() + "\n"},
                                           Exchange{"PingWithCarriageReturn",
                                                    "{\"cmd\":\"ping\",\"args\":[]}\r\n",
                                                    pong_reply() + "\n"},
                                           Exchange{"UnknownCommandInCyrillic", "{\"cmd\":\"пинг\"}\n",
                                                    "{\"error\":\"unknown command: пинг\",\"ok\":false}\n"},
                                           Exchange{"NotJsonIsClosedWithoutReply", "ping\n", ""},
                                           Exchange{"DuplicateKeyIsClosedWithoutReply",
                                                    "{\"cmd\":\"ping\",\"cmd\":\"ping\"}\n", ""}),
                         [](const auto& param_info) { return param_info.param.name; });

// Everything the daemon sends on `connection` until it closes, or "<open>" when it is still open
// after `limit`. A reset counts as a close.
std::string read_until_closed(const platform::Socket& connection, std::chrono::milliseconds limit) {
    if (!platform::set_receive_timeout(connection, limit)) {
        return "<no timeout>";
    }
    std::string received;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto count = platform::receive_some(connection, buffer);
        if (!count) {
            return count.error().message.find(std::to_string(WSAETIMEDOUT)) != std::string::npos
                       ? received + "<open>"
                       : received;
        }
        if (*count == 0) {
            return received;
        }
        received.append(buffer.data(), *count);
    }
}

TEST(DaemonLimits, SilentConnectionIsClosedAfterTheFirstByteDeadline) {
    SameUserPeer peer;
    InProcessDaemon daemon(DaemonLimits{.first_byte_deadline = 200ms, .request_deadline = 60s});
    auto silent = platform::connect_to_loopback(daemon.port(), reply_limit);
    ASSERT_TRUE(silent) << silent.error().message;
    EXPECT_EQ(read_until_closed(*silent, reply_limit), "");
    EXPECT_EQ(exchange(daemon.port(), "{\"cmd\":\"ping\"}\n"), pong_reply() + "\n");
}

TEST(DaemonLimits, EndlessLineIsCutOffAndTheProgramGoesOnServing) {
    SameUserPeer peer;
    BackendDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    auto connection = platform::connect_to_loopback(daemon.port(), reply_limit);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(platform::send_all(*connection, "{\"cmd\":\"ping\",\"args\":[\""));
    // Far more than the limit and what the sockets' buffers can hold between the two ends.
    constexpr std::size_t give_up_after = 16 * max_request_line_bytes;
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < give_up_after && platform::send_all(*connection, chunk)) {
        sent += chunk.size();
    }
    EXPECT_LT(sent, give_up_after) << "the daemon kept reading the line";
    EXPECT_EQ(read_until_closed(*connection, reply_limit), "");
    EXPECT_EQ(exchange(daemon.port(), "{\"cmd\":\"ping\"}\n"), pong_reply() + "\n");
}

TEST(DaemonLimits, PingIsAnsweredWhileManyConnectionsSendNothing) {
    SameUserPeer peer;
    BackendDaemon daemon;
    ASSERT_TRUE(daemon.listening());
    constexpr int idle_connections = 200;
    std::vector<platform::Socket> idle;
    for (int i = 0; i < idle_connections; ++i) {
        auto connection = platform::connect_to_loopback(daemon.port(), reply_limit);
        ASSERT_TRUE(connection) << connection.error().message;
        idle.push_back(std::move(*connection));
    }
    EXPECT_EQ(exchange(daemon.port(), "{\"cmd\":\"ping\"}\n"), pong_reply() + "\n");
}

TEST(Daemon, ConfigurationSavedThroughTheDaemonComesBackAndIsStored) {
    if (!running_under_wine()) {
        GTEST_SKIP() << "changes the user's data folder: runs only in the throwaway Wine prefix";
    }
    SameUserPeer peer;
    TempHome home;
    InProcessDaemon daemon;
    auto fresh = parsed(exchange(daemon.port(), "{\"cmd\":\"get-config\"}\n"));
    ASSERT_TRUE(fresh.is_object());
    ASSERT_EQ(fresh["ok"], true);
    Json config = fresh["config"];
    config["direct_apps"] = Json::array({"Яндекс Браузер"});
    Json request{{"cmd", "save-config"}, {"args", Json::array({config.dump()})}};
    EXPECT_EQ(exchange(daemon.port(), request.dump() + "\n"), "{\"ok\":true}\n");

    auto stored = parsed(exchange(daemon.port(), "{\"cmd\":\"get-config\"}\n"));
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["config"]["direct_apps"], Json::array({"Яндекс Браузер"}));
    auto file = read_bytes(home.data_dir() / "state.json");
    EXPECT_NE(file.find("Яндекс Браузер"), std::string::npos) << file;
}

} // namespace
} // namespace quorvel::testing
