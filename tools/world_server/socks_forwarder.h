#pragma once

// A SOCKS5 proxy on 127.0.0.1 that stands in for the tunnel core's local proxy: it resolves
// names itself, sending every host the world serves to the world's tunnel listener, so that
// requests made through it are told apart from direct ones. IPv4 destinations are reached as
// given; other names are refused.

#include <cstdint>
#include <set>
#include <string>

namespace world {

class SocksForwarder {
public:
    // Listens at once; throws std::runtime_error when the port cannot be had.
    SocksForwarder(std::uint16_t port, std::set<std::string> hosts, std::uint16_t tunnel_port);
    SocksForwarder(const SocksForwarder&) = delete;
    SocksForwarder& operator=(const SocksForwarder&) = delete;
    ~SocksForwarder();

    // Accepts connections for ever, each served on a thread of its own.
    void run();

private:
    void serve(int client) const;

    int listener_ = -1;
    std::set<std::string> hosts_;
    std::uint16_t tunnel_port_;
};

} // namespace world
