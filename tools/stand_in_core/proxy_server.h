#pragma once

// The local proxy of the stand-in core: every listener speaks both SOCKS5 (no authentication,
// CONNECT only, names resolved here) and HTTP proxy (CONNECT tunnels and absolute-URI requests
// forwarded with "Connection: close"), told apart by the first byte. Each accepted connection
// runs on a thread of its own. Destinations pass through the connect-to table first; one that no
// entry matches is refused, so nothing leaves the loopback test world.

#include "connect_to.h"
#include "core_config.h"
#include "core_log.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::stand_in {

class ProxyServer {
public:
    enum class End {
        stop_requested, // the stop descriptor became readable (a termination signal arrived)
        deadline_passed,
    };

    ProxyServer(ConnectToTable table, CoreLog& log);
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;
    ~ProxyServer();

    // Opens the inbound's listening socket and returns the address it is bound to ("ip:port",
    // with the real port when the file asked for port 0).
    std::expected<std::string, std::string> listen(const ProxyInbound& inbound);

    // Accepts on every open listener until `stop_fd` is readable or the deadline passes. With no
    // listener it only waits.
    End serve(int stop_fd, std::optional<std::chrono::steady_clock::time_point> deadline);

    // Closes the listeners, cuts every open connection and waits for the connection threads.
    void stop();

private:
    struct Listener {
        int fd;
        std::string name; // "inbound/mixed[mixed-in]", the prefix of its log lines
    };

    void accept_from(const Listener& listener);
    void serve_connection(int client, const std::string& name);
    void serve_socks5(int client, const std::string& name);
    void serve_http(int client, const std::string& name);
    // A connected socket to where `wanted` is redirected, or the failure already logged. The
    // error carries the kind of failure for the reply.
    enum class Failure { refused, unresolved, unreachable };
    std::expected<int, Failure> open_upstream(const Destination& wanted, const std::string& name,
                                              const std::string& protocol);

    // Every socket a connection thread uses is tracked so `stop` can cut it.
    bool track(int fd);
    void release(int fd);

    ConnectToTable table_;
    CoreLog& log_;
    std::vector<Listener> listeners_;

    std::mutex mutex_;
    std::condition_variable threads_done_;
    std::set<int> open_sockets_;
    std::size_t running_threads_ = 0;
    bool stopping_ = false;
};

} // namespace quorvel::stand_in
