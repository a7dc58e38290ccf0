#pragma once

// `connect_vpn` with its waits spelled out, and the wait for the local proxy port, so tests can
// shorten them. The caller holds the tunnel lock (tunnel_lock.h).

#include "core_steps.h"
#include "result.h"
#include "route_check.h"

#include <chrono>

namespace quorvel {

struct LocalProxyWait {
    std::chrono::milliseconds budget{5000}; // no probe starts once this much time has passed
    // Between a failed probe and the next. A probe of a closed loopback port is refused at once
    // and costs next to nothing, so looking often saves most of a long pause on every connect.
    std::chrono::milliseconds pause{10};
};

// True once the local proxy port accepts a connection; the first probe runs at once.
bool wait_for_local_proxy(const LocalProxyWait& wait = {});

struct ConnectSettings {
    LocalProxyWait proxy_wait;
    RouteVerification route;
};

// `connect_vpn` with the given waits; `connect_vpn()` uses the defaults.
Status connect_vpn_with(const ConnectSettings& settings);

} // namespace quorvel
