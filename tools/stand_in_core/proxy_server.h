#pragma once

// The local proxy of the stand-in core: every listener speaks both SOCKS5 (no authentication,
// CONNECT only, names resolved here) and HTTP proxy (CONNECT tunnels and absolute-URI requests
// forwarded with "Connection: close"), told apart by the first byte. Each accepted connection
// runs on a thread of its own. The route rules choose an outbound for each connection: a direct
// one connects from 127.0.0.1, a tunnel (any other type but block) from the tunnel's own loopback
// address 127.0.0.2, so the far end can tell the two routes apart; block refuses. Destinations
// pass through the connect-to table first; one that no entry matches is refused, so nothing
// leaves the loopback test world.

#include "connect_to.h"
#include "core_config.h"
#include "core_log.h"
#include "net.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::stand_in {

class ProxyServer {
public:
    enum class End {
        stop_requested, // the stop signal's socket became readable
        deadline_passed,
    };

    // The loopback address tunnelled connections leave from.
    static constexpr const char* tunnel_source_address = "127.0.0.2";

    // With `tunnel_down` every connection routed into the tunnel fails, as when the VPN server
    // cannot be reached.
    ProxyServer(ConnectToTable table, Routing routing, bool tunnel_down, CoreLog& log);
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;
    ~ProxyServer();

    // Opens the inbound's listening socket and returns the address it is bound to ("ip:port",
    // with the real port when the file asked for port 0).
    std::expected<std::string, std::string> listen(const ProxyInbound& inbound);

    // Opens a listener on 127.0.0.1:`port` that stands in for the TUN inbound `tag`: it takes
    // plain TLS connections as if they had been captured on their way out, finds the destination
    // name in the TLS ClientHello (as the core's sniffing does) and routes them like any other.
    std::expected<std::string, std::string> listen_captured(const std::string& tag, std::uint16_t port);

    // Opens the control API's listener: GET "/connections" with "Authorization: Bearer <secret>"
    // (any request when the secret is empty) answers the bytes carried so far and one entry per
    // live connection, as the core's API does; a wrong secret gets 401. Returns "ip:port".
    std::expected<std::string, std::string> listen_control(const ControlApiSettings& settings);

    // Accepts on every open listener until `stop` is readable or the deadline passes. With no
    // listener it only waits.
    End serve(net::Handle stop, std::optional<std::chrono::steady_clock::time_point> deadline);

    // Closes the listeners, cuts every open connection and waits for the connection threads.
    void stop();

private:
    struct Listener {
        net::Handle socket;
        std::string tag;       // the inbound's tag, which route rules name
        std::string name;      // "inbound/mixed[mixed-in]", the prefix of its log lines
        bool captured = false; // a TUN stand-in: no proxy protocol, the destination is sniffed
        bool control = false;  // the control API, no proxy
    };

    // A connection carried now, as the control API lists it.
    struct LiveConnection {
        Destination destination;
        std::string inbound; // the inbound's tag
        std::string outbound;
        std::string program; // empty when unknown
        std::chrono::system_clock::time_point start;
        std::atomic<std::uint64_t> upload{0};
        std::atomic<std::uint64_t> download{0};
    };

    void accept_from(const Listener& listener);
    void serve_connection(net::Handle client, const Listener& listener);
    void serve_socks5(net::Handle client, const Listener& listener);
    void serve_http(net::Handle client, const Listener& listener);
    void serve_captured(net::Handle client, const Listener& listener);
    void serve_control(net::Handle client);
    std::string connections_answer();
    // Relays between the two and counts the bytes for the control API.
    void relay_counted(net::Handle client, net::Handle upstream);
    // The program behind `client` for the control API's list, without a log line.
    std::string program_of(net::Handle client) const;
    // A connected socket to where `wanted` is redirected through the outbound the rules choose,
    // or the failure already logged. The error carries the kind of failure for the reply.
    enum class Failure { refused, unresolved, unreachable };
    std::expected<net::Handle, Failure> open_upstream(const Destination& wanted, net::Handle client,
                                                      const Listener& listener, const std::string& protocol);
    // The name of the program at the other end of `client` for process_name rules; when it
    // cannot be found the reason is logged and those rules do not match.
    std::optional<std::string> owner_of(net::Handle client, const Listener& listener);

    // Every socket a connection thread uses is tracked so `stop` can cut it.
    bool track(net::Handle socket);
    void release(net::Handle socket);

    ConnectToTable table_;
    Routing routing_;
    bool tunnel_down_;
    CoreLog& log_;
    std::vector<Listener> listeners_;

    std::optional<ControlApiSettings> control_api_;
    std::atomic<std::uint64_t> upload_total_{0};
    std::atomic<std::uint64_t> download_total_{0};

    std::mutex mutex_;
    std::condition_variable threads_done_;
    std::set<net::Handle> open_sockets_;
    // By the upstream socket, from its connect until its release.
    std::map<net::Handle, std::shared_ptr<LiveConnection>> live_;
    std::size_t running_threads_ = 0;
    bool stopping_ = false;
};

} // namespace quorvel::stand_in
