// The daemon's own limits: who may talk to it, how long a request line may take, and how many
// connections it serves at once.

#include "backend_process.h"
#include "daemon.h"
#include "temp_home.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// A daemon served by this process, with limits small enough to observe.
class InProcessDaemon {
public:
    explicit InProcessDaemon(
        DaemonLimits limits, QuitAction on_quit = [] { ADD_FAILURE() << "quit granted"; })
        : listener_(platform::listen_on_loopback(0, 16).value()),
          port_(platform::local_port(listener_).value()),
          thread_([this, limits, on_quit](std::stop_token stop) {
              serve_connections(listener_, limits, stop, on_quit);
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

TEST(DaemonLimits, ConnectionThatNeverCompletesItsLineIsClosedWithoutReply) {
    TempHome home;
    InProcessDaemon daemon(DaemonLimits{.request_deadline = 200ms, .max_connections = 4});
    int fd = connect_to(daemon.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "{\"cmd\":", 7, MSG_NOSIGNAL);
    EXPECT_EQ(read_until_closed(fd, 10s), "");
    ::close(fd);
}

TEST(DaemonLimits, FurtherConnectionsWaitUntilASlotIsFree) {
    TempHome home;
    InProcessDaemon daemon(DaemonLimits{.request_deadline = 60s, .max_connections = 2});
    int first = connect_to(daemon.port());
    int second = connect_to(daemon.port());
    int waiting = connect_to(daemon.port());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_GE(waiting, 0);
    ::send(waiting, ping_line, std::strlen(ping_line), MSG_NOSIGNAL);
    EXPECT_EQ(read_until_closed(waiting, 300ms), "<open>");

    ::close(first);
    EXPECT_EQ(read_until_closed(waiting, 10s), pong);
    ::close(second);
    ::close(waiting);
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
    InProcessDaemon daemon(DaemonLimits{.request_deadline = 60s, .max_connections = 4},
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
    InProcessDaemon daemon(DaemonLimits{.request_deadline = 60s, .max_connections = 4},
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
