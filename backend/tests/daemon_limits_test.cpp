// The daemon's own limits: who may talk to it, how long and how large a request line may be, how
// many connections may wait for their line, and how many commands it serves at once.

#include "backend_process.h"
#include "daemon.h"
#include "temp_home.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto ping_line = "{\"cmd\":\"ping\"}\n";
const std::string pong = pong_reply() + "\n";
constexpr uid_t nobody = 65534;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the peer closes or `timeout` passes; "<open>" when it was still open then.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return received + "<open>";
        }
        ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
        if (count <= 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
}

// A command that runs until the test lets it end, for seeing what waits behind it.
class HeldCommand {
public:
    static constexpr std::string_view name = "hold";

    CommandRunner runner() {
        return [this](std::string_view command, const Arguments& arguments) {
            if (command == name) {
                std::unique_lock lock(mutex_);
                ++running_;
                changed_.notify_all();
                changed_.wait(lock, [this] { return released_; });
                return CommandResult(Json::object());
            }
            return dispatch(command, arguments);
        };
    }
    bool wait_until_running(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return running_ > 0; });
    }
    void release() {
        std::scoped_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    ~HeldCommand() { release(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool released_ = false;
};

// A daemon served by this process, with limits small enough to observe.
class InProcessDaemon {
public:
    explicit InProcessDaemon(
        DaemonLimits limits, QuitAction on_quit = [] { ADD_FAILURE() << "quit granted"; },
        CommandRunner run = dispatch)
        : listener_(platform::listen_on_loopback(0, 16).value()),
          port_(platform::local_port(listener_).value()),
          thread_([this, limits, on_quit, run](std::stop_token stop) {
              serve_connections(listener_, limits, stop, on_quit, run);
          }) {}

    ~InProcessDaemon() {
        thread_.request_stop();
        ::shutdown(static_cast<int>(listener_.handle()), SHUT_RDWR);
    }

    std::uint16_t port() const { return port_; }

private:
    platform::Socket listener_;
    std::uint16_t port_;
    std::jthread thread_;
};

// Connections of a test, closed when it ends.
class Connections {
public:
    Connections() = default;
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    ~Connections() {
        for (int fd : fds_) {
            ::close(fd);
        }
    }
    // A new connection that has sent `bytes`; -1 when it could not be made.
    int open(std::uint16_t port, std::string_view bytes = {}) {
        int fd = connect_to(port);
        if (fd >= 0) {
            fds_.push_back(fd);
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        return fd;
    }

private:
    std::vector<int> fds_;
};

constexpr auto reply_limit = 10s;
// Long enough to tell that the daemon left a connection alone, well inside its own deadlines.
constexpr auto left_alone = 500ms;

struct DeadlineCase {
    std::string name;
    std::string sent;
    DaemonLimits limits;
    bool closed;
};

class RequestDeadlines : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(RequestDeadlines, CloseWithoutReplyOnlyWhenPassed) {
    TempHome home;
    InProcessDaemon daemon(GetParam().limits);
    Connections connections;
    int fd = connections.open(daemon.port(), GetParam().sent);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_until_closed(fd, GetParam().closed ? reply_limit : left_alone),
              GetParam().closed ? "" : "<open>");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RequestDeadlines,
    ::testing::Values(DeadlineCase{"LineNeverCompleted", "{\"cmd\":", {.request_deadline = 200ms}, true},
                      DeadlineCase{"NothingSentBeforeTheFirstByteDeadline",
                                   "",
                                   {.first_byte_deadline = 200ms, .request_deadline = 60s},
                                   true},
                      // Once the first byte is in, the line has until the whole line's deadline.
                      DeadlineCase{"LineBegunBeforeTheFirstByteDeadline",
                                   "{",
                                   {.first_byte_deadline = 200ms, .request_deadline = 60s},
                                   false}),
    [](const auto& test) { return test.param.name; });

TEST(DaemonLimits, SilentConnectionsHoldNoPlaceAmongTheCommandsServed) {
    TempHome home;
    InProcessDaemon daemon(
        DaemonLimits{.first_byte_deadline = 60s, .request_deadline = 60s, .max_connections = 2});
    Connections connections;
    for (int i = 0; i < 5; ++i) {
        ASSERT_GE(connections.open(daemon.port()), 0);
    }
    int pinging = connections.open(daemon.port(), ping_line);
    EXPECT_EQ(read_until_closed(pinging, reply_limit), pong);
}

TEST(DaemonLimits, WhenEveryWaitingPlaceIsTakenTheLongestIdleMakesRoom) {
    TempHome home;
    InProcessDaemon daemon(
        DaemonLimits{.first_byte_deadline = 60s, .request_deadline = 60s, .waiting_places = 2});
    Connections connections;
    int oldest = connections.open(daemon.port());
    ASSERT_GE(oldest, 0);
    // The daemon has taken the silent connection once it answers a ping that came after it.
    EXPECT_EQ(read_until_closed(connections.open(daemon.port(), ping_line), reply_limit), pong);
    int younger = connections.open(daemon.port(), "{");
    EXPECT_EQ(read_until_closed(connections.open(daemon.port(), ping_line), reply_limit), pong);
    EXPECT_EQ(read_until_closed(oldest, reply_limit), "");
    EXPECT_EQ(read_until_closed(younger, left_alone), "<open>");
}

TEST(DaemonLimits, PartialLinesPastTheByteBudgetLoseTheLongest) {
    TempHome home;
    constexpr std::size_t line_limit = 1024 * 1024;
    constexpr std::size_t partial = 900 * 1024;
    InProcessDaemon daemon(DaemonLimits{.first_byte_deadline = 60s,
                                        .request_deadline = 60s,
                                        .max_line_bytes = line_limit,
                                        .max_buffered_bytes = 2 * line_limit});
    Connections connections;
    std::vector<int> partials;
    for (int i = 0; i < 3; ++i) {
        partials.push_back(
            connections.open(daemon.port(), "{\"cmd\":\"ping\",\"args\":[\"" + std::string(partial, 'x')));
        ASSERT_GE(partials.back(), 0);
    }
    // Two fit the budget, the third does not: exactly one of them is closed.
    EXPECT_EQ(read_until_closed(connections.open(daemon.port(), ping_line), reply_limit), pong);
    int closed = 0;
    for (int fd : partials) {
        closed += read_until_closed(fd, left_alone) == "" ? 1 : 0;
    }
    EXPECT_EQ(closed, 1);
}

TEST(DaemonLimits, CompleteRequestsWaitForAPlaceAmongTheCommandsServed) {
    TempHome home;
    HeldCommand held;
    InProcessDaemon daemon(
        DaemonLimits{.max_connections = 1}, [] { ADD_FAILURE() << "quit granted"; }, held.runner());
    Connections connections;
    int holding = connections.open(daemon.port(), "{\"cmd\":\"hold\"}\n");
    ASSERT_TRUE(held.wait_until_running(reply_limit));
    int waiting = connections.open(daemon.port(), ping_line);
    EXPECT_EQ(read_until_closed(waiting, left_alone), "<open>");

    held.release();
    EXPECT_EQ(read_until_closed(holding, reply_limit), "{\"ok\":true}\n");
    EXPECT_EQ(read_until_closed(waiting, reply_limit), pong);
}

constexpr auto quit_line = "{\"cmd\":\"quit\"}\n";
constexpr auto granted = "{\"ok\":true}\n";

// The quit action runs once the peer has read the reply and closed: a moment after the reply.
int quits_after_a_while(const std::atomic<int>& quits) {
    for (int attempt = 0; attempt < 600 && quits.load() == 0; ++attempt) {
        std::this_thread::sleep_for(50ms);
    }
    return quits.load();
}

// A quit ends the daemon only when it is the one connection served; otherwise the command that
// another connection is about to send would be cut off.
TEST(DaemonQuit, GrantedWhenAloneAndThenNothingIsServed) {
    TempHome home;
    std::atomic<int> quits = 0;
    InProcessDaemon daemon(DaemonLimits{.first_byte_deadline = 60s, .request_deadline = 60s},
                           [&quits] { ++quits; });
    EXPECT_EQ(exchange(daemon.port(), quit_line), granted);
    EXPECT_EQ(quits_after_a_while(quits), 1);
    EXPECT_EQ(exchange(daemon.port(), ping_line), "");
    EXPECT_EQ(exchange(daemon.port(), quit_line), "");
    EXPECT_EQ(quits.load(), 1);
}

TEST(DaemonQuit, RefusedWhileAnotherConnectionIsServed) {
    TempHome home;
    std::atomic<int> quits = 0;
    InProcessDaemon daemon(DaemonLimits{.first_byte_deadline = 60s, .request_deadline = 60s},
                           [&quits] { ++quits; });
    int waiting = connect_to(daemon.port());
    ASSERT_GE(waiting, 0);
    // The daemon has taken the silent connection once it serves a ping that came after it.
    EXPECT_EQ(exchange(daemon.port(), ping_line), pong);
    EXPECT_EQ(exchange(daemon.port(), quit_line),
              "{\"error\":\"" + std::string(quit_refused_message) + "\",\"ok\":false}\n");
    EXPECT_EQ(quits.load(), 0);

    ::close(waiting);
    // Granted once the other connection is gone (its thread may take a moment to notice).
    std::string reply;
    for (int attempt = 0; attempt < 600 && reply != granted; ++attempt) {
        reply = exchange(daemon.port(), quit_line);
        if (reply != granted) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(reply, granted);
    EXPECT_EQ(quits_after_a_while(quits), 1);
}

// A ping line of exactly `length` bytes before its line feed.
std::string ping_of_length(std::size_t length) {
    const std::string head = "{\"cmd\":\"ping\",\"args\":[\"";
    const std::string tail = "\"]}";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail + "\n";
}

struct LineLengthCase {
    std::string name;
    std::size_t length;
    bool served;
};

class RequestLineLength : public ::testing::TestWithParam<LineLengthCase> {};

TEST_P(RequestLineLength, ServedUpToTheLimitAndRefusedPastIt) {
    TempHome home;
    Daemon daemon(home.environment());
    EXPECT_EQ(exchange(daemon.port(), ping_of_length(GetParam().length), false, reply_limit),
              GetParam().served ? pong : "");
}

INSTANTIATE_TEST_SUITE_P(Limit, RequestLineLength,
                         ::testing::Values(LineLengthCase{"AtTheLimit", max_request_line_bytes, true},
                                           LineLengthCase{"OneBytePast", max_request_line_bytes + 1, false}),
                         [](const auto& test) { return test.param.name; });

TEST(DaemonLimits, EndlessLineIsCutOffAndTheDaemonGoesOnServing) {
    TempHome home;
    Daemon daemon(home.environment());
    Connections connections;
    int fd = connections.open(daemon.port(), "{\"cmd\":\"ping\",\"args\":[\"");
    ASSERT_GE(fd, 0);
    // Far more than the limit and what the sockets' buffers can hold between the two ends.
    constexpr std::size_t give_up_after = 16 * max_request_line_bytes;
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < give_up_after) {
        ssize_t count = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (count <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(count);
    }
    EXPECT_LT(sent, give_up_after) << "the daemon kept reading the line";
    EXPECT_EQ(read_until_closed(fd, reply_limit), "");
    EXPECT_EQ(daemon.request(ping_line), pong);
}

TEST(DaemonLimits, PingIsAnsweredWhileManyConnectionsSendNothing) {
    TempHome home;
    Daemon daemon(home.environment());
    Connections connections;
    constexpr int idle_connections = 200;
    for (int i = 0; i < idle_connections; ++i) {
        ASSERT_GE(connections.open(daemon.port()), 0);
    }
    EXPECT_EQ(exchange(daemon.port(), ping_line, false, reply_limit), pong);
}

TEST(DaemonPeers, PeerOfAnotherUserIsClosedWithoutReply) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a client under another user";
    }
    TempHome home;
    Daemon daemon(home.environment());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(3);
        }
        int fd = connect_to(daemon.port());
        if (fd < 0) {
            ::_exit(4);
        }
        ::send(fd, ping_line, std::strlen(ping_line), MSG_NOSIGNAL);
        char buffer[64];
        ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        // An orderly close or a reset: either way no reply byte arrived.
        ::_exit(received <= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the stranger got a reply; 3/4: the client could not start";
    EXPECT_EQ(daemon.request(ping_line), pong);
}

} // namespace
} // namespace quorvel::testing
