#pragma once

// The loopback test world for tests of the backend's outside requests: starts
// tools/world_server in a temporary folder and points the backend's HTTP client at it through
// QUORVEL_CONNECT_TO and QUORVEL_CA_FILE in this process's environment, restored afterwards, and
// the stand-in core's connections at it through QUORVEL_STAND_IN_CONNECT_TO.
// Behaviour rules are JSON objects as described in tools/world_server/README.md. The Windows form
// (backend/tests/win32/loopback_world_win32.cpp) takes over one world started for the whole run.

#include "json_text.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorvel::testing {

// The public addresses the world's geolocation service answers with by default
// (tools/world_server/behaviour.cpp): seen over the machine's own route, and seen through the
// tunnel (the stand-in core's tunnelled connections).
inline const std::string world_home_address = "198.51.100.20";
inline const std::string world_tunnel_address = "203.0.113.40";

// What a test needs of the core's local proxy port 127.0.0.1:10809. The port is one for the
// whole machine, so a world that serves it, or promises it closed, holds a lock that makes other
// such worlds (in any process) wait.
enum class LocalProxyPort {
    Ignored, // the test does not care
    Closed,  // nothing listens there for the life of the world
    Served,  // the world's SOCKS5 forwarder listens there and stands in for the tunnel
};

class LoopbackWorld {
public:
    explicit LoopbackWorld(LocalProxyPort local_proxy = LocalProxyPort::Ignored);
    LoopbackWorld(const LoopbackWorld&) = delete;
    LoopbackWorld& operator=(const LoopbackWorld&) = delete;
    ~LoopbackWorld();

    // Replaces the behaviour rules; the next request sees them.
    void set_rules(const Json& rules);

    // Every request the world received, oldest first, as logged by the world server.
    std::vector<Json> requests() const;

    // Points the backend's own connections to `host` at a loopback port where nothing listens.
    void make_unreachable(std::string_view host);

    // Points the backend's own connections to `host` at `port` (the stand-in core's TUN stand-in,
    // say); the stand-in core's connections still reach the world.
    void redirect_system_route(std::string_view host, std::uint16_t port);

    std::uint16_t direct_port() const { return direct_port_; }
    std::uint16_t tunnel_port() const { return tunnel_port_; }
    std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    // Reads the ports of the started world server and points the backend, the stand-in core and
    // the CA hook at it.
    void take_ports();
    void stop();
    void publish_connect_to();
    void set_environment(const std::string& name, const std::string& value);
    void restore_environment();

    std::filesystem::path folder_;
    int port_lock_ = -1;
    pid_t pid_ = -1;
    std::uint16_t direct_port_ = 0;
    std::uint16_t tunnel_port_ = 0;
    // Requests an earlier user of the same world server received (the Windows tests share one).
    std::size_t requests_before_ = 0;
    std::map<std::string, std::uint16_t> targets_;      // host -> loopback port, for the backend
    std::map<std::string, std::uint16_t> core_targets_; // the same for the stand-in core
    std::map<std::string, std::optional<std::string>> saved_environment_;
};

} // namespace quorvel::testing
