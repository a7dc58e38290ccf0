#pragma once

// `connect_vpn` with its waits spelled out, and the wait for the local proxy port, so tests can
// shorten them. The caller holds the tunnel lock (tunnel_lock.h).

#include "command_budgets.h"
#include "core_steps.h"
#include "result.h"
#include "route_check.h"

#include <chrono>

namespace quorvel {

struct LocalProxyWait {
    // No probe starts once the budget has passed; the pause lies between a failed probe and the next.
    std::chrono::milliseconds budget{command_budgets::connect_proxy_wait};
    std::chrono::milliseconds pause{command_budgets::connect_proxy_pause};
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
