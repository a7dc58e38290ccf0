// Loopback TCP of the Windows layer and the daemon's same-user test of a connection's peer.

#include "platform.h"
#include "win32_test_support.h"

#include <array>
#include <gtest/gtest.h>
#include <thread>
#include <winsock2.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Queue length given to each listener here. It has to hold at least one connection, because
// connected_pair connects before it accepts.
constexpr int backlog = 16;

// Both ends of one connection: client is the connecting end, server the accepted one.
struct Pair {
    platform::Socket client;
    platform::Socket server;
};

// Runs on one thread: the system completes the connection in the listener's queue, so the connect
// can return before accept_connection is called. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value.
Pair connected_pair(const platform::Socket& listener) {
    auto port = platform::local_port(listener);
    EXPECT_TRUE(port);
    auto client = platform::connect_to_loopback(*port, 2s);
    EXPECT_TRUE(client) << client.error().message;
    auto server = platform::accept_connection(listener);
    EXPECT_TRUE(server) << server.error().message;
    return Pair{std::move(*client), std::move(*server)};
}

// Collects bytes until the peer ends its sending side. A failed receive ends the loop the same
// way, so the caller gets what had arrived and has to compare it with the full text.
std::string receive_all(const platform::Socket& socket) {
    std::string text;
    std::array<char, 512> buffer{};
    for (;;) {
        auto received = platform::receive_some(socket, buffer);
        if (!received || *received == 0) {
            return text;
        }
        // Appends only the received count; the rest of the buffer may hold bytes of an earlier
        // round.
        text.append(buffer.data(), *received);
    }
}

TEST(Sockets, RequestAndReplyCrossALoopbackConnection) {
    auto listener = platform::listen_on_loopback(0, backlog);
    ASSERT_TRUE(listener) << listener.error().message;
    auto [client, server] = connected_pair(*listener);
    std::string request = R"({"cmd":"status"})"
                          "\n";
    ASSERT_TRUE(platform::send_all(client, request));
    // Ends only the client's sending direction. Without it receive_all(server) would keep waiting
    // for more, while the client can still read the reply.
    platform::shutdown_send(client);
    EXPECT_EQ(receive_all(server), request);
    std::string reply(300'000, 'r');
    // A reply of 300,000 bytes may not fit the socket buffers, so sending it on this thread could
    // block with nobody reading. The close after it gives receive_all(client) its end of stream.
    std::thread replier([&] {
        EXPECT_TRUE(platform::send_all(server, reply));
        platform::close_gracefully(std::move(server));
    });
    EXPECT_EQ(receive_all(client), reply);
    replier.join();
}

TEST(Sockets, TakenPortCannotBeListenedOnTwice) {
    auto first = platform::listen_on_loopback(0, backlog);
    ASSERT_TRUE(first);
    // The first listener is still open here, so the port is taken; 10048 is WSAEADDRINUSE.
    auto second = platform::listen_on_loopback(*platform::local_port(*first), backlog);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().message.ends_with(" (os error 10048)")) << second.error().message;
}

TEST(Sockets, ListenerTakesThePortAgainRightAfterServedConnections) {
    // As the daemon serves: the client reads its reply and closes, the server closes gracefully.
    // Connections left in TIME_WAIT on the listener's port would make the next exclusive
    // listener fail there.
    std::uint16_t port = 0;
    {
        auto listener = platform::listen_on_loopback(0, backlog);
        ASSERT_TRUE(listener);
        port = *platform::local_port(*listener);
        for (int i = 0; i < 3; ++i) {
            auto [client, server] = connected_pair(*listener);
            std::thread replier([&server] {
                EXPECT_TRUE(platform::send_all(server, "pong\n"));
                platform::close_gracefully(std::move(server));
            });
            std::array<char, 16> buffer{};
            EXPECT_TRUE(platform::receive_some(client, buffer));
            // Gives up the client's end before the join, so the replier's graceful close need not
            // finish while this end is still held.
            client = platform::Socket();
            replier.join();
        }
    }
    auto again = platform::listen_on_loopback(port, backlog);
    EXPECT_TRUE(again) << again.error().message;
}

TEST(Sockets, ConnectionToAClosedPortFails) {
    std::uint16_t port = 0;
    {
        auto listener = platform::listen_on_loopback(0, backlog);
        ASSERT_TRUE(listener);
        // The port outlives the listener, which goes at the end of this block, leaving a number
        // that was just free and has no listener.
        port = *platform::local_port(*listener);
    }
    auto client = platform::connect_to_loopback(port, 2s);
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message.find("(os error "), std::string::npos) << client.error().message;
}

TEST(Sockets, ReceiveGivesUpAfterItsTimeout) {
    auto listener = platform::listen_on_loopback(0, backlog);
    ASSERT_TRUE(listener);
    auto [client, server] = connected_pair(*listener);
    // The client stays open and sends nothing, so neither data nor an end of stream can finish the
    // receive before the 200 ms pass.
    ASSERT_TRUE(platform::set_receive_timeout(server, 200ms));
    std::array<char, 16> buffer{};
    auto started = std::chrono::steady_clock::now();
    auto received = platform::receive_some(server, buffer);
    EXPECT_FALSE(received);
    // A loose upper bound that leaves room for a slow machine; it only tells a timeout from a
    // hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Wine's TCP table names no owning process for some connections (process id 0), and such a peer
// is of unknown owner and counts as a stranger; on Windows the owner's token decides.
constexpr const char* owner_unknown_under_wine =
    "Wine's TCP owner table named process 0 for this connection, so its peer counts as a stranger; the "
    "same-user answer is to be confirmed on Windows (the daemon tests name the owner through "
    "QUORVEL_TEST_PEER_PID)";

TEST(Sockets, PeerOfOurOwnConnectionIsTheSameUser) {
    auto listener = platform::listen_on_loopback(0, backlog);
    ASSERT_TRUE(listener);
    auto [client, server] = connected_pair(*listener);
    bool server_side = platform::peer_is_same_user(server);
    bool client_side = platform::peer_is_same_user(client);
    // One unrecognised side is enough to skip under Wine; elsewhere both answers must be true.
    if (!(server_side && client_side) && running_under_wine()) {
        GTEST_SKIP() << owner_unknown_under_wine;
    }
    EXPECT_TRUE(server_side);
    EXPECT_TRUE(client_side);
}

TEST(Sockets, PeerOfAnotherProcessOfTheSameUserIsTheSameUser) {
    // The helper runs as we do; its end of the connection is found in the system's TCP table.
    auto listener = platform::listen_on_loopback(0, backlog);
    ASSERT_TRUE(listener);
    auto port = *platform::local_port(*listener);
    // The helper runs on its own thread because run_and_wait lasts until it exits, while this
    // thread has to accept its connection.
    std::thread client([&] {
        auto run = platform::run_and_wait(helper_program(), {"connect", std::to_string(port)});
        EXPECT_TRUE(run && run->exit_code == 0);
    });
    auto server = platform::accept_connection(*listener);
    ASSERT_TRUE(server) << server.error().message;
    // Asked before the reply and the close, while the connection still exists to be looked up.
    bool same_user = platform::peer_is_same_user(*server);
    ASSERT_TRUE(platform::send_all(*server, "done"));
    platform::close_gracefully(std::move(*server));
    // Joined before the skip below, which returns: destroying a joinable thread would terminate
    // the program.
    client.join();
    if (!same_user && running_under_wine()) {
        GTEST_SKIP() << owner_unknown_under_wine;
    }
    EXPECT_TRUE(same_user);
}

TEST(Sockets, UnconnectedSocketHasNoKnownPeer) {
    auto listener = platform::listen_on_loopback(0, backlog);
    ASSERT_TRUE(listener);
    // A listening socket has a local port but no peer, and an unknown peer must not count as the
    // same user.
    EXPECT_FALSE(platform::peer_is_same_user(*listener));
}

} // namespace
} // namespace quorvel::testing
