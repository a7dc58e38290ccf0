#pragma once

// `connect_vpn` with its waits spelled out, and the wait for the local proxy port, so tests can
// shorten them. The caller holds the tunnel lock (tunnel_lock.h).

#include "command_budgets.h"
#include "core_steps.h"
#include "result.h"
#include "route_check.h"

#include <chrono>
#include <cstdint>

namespace quorvel {

struct LocalProxyWait {
    // No probe starts once the budget has passed; the pause lies between a failed probe and the next.
    std::chrono::milliseconds budget{command_budgets::connect_proxy_wait};
    std::chrono::milliseconds pause{command_budgets::connect_proxy_pause};
};

// Waits for the core started as `pid` to be up (`probe_started_core`); the first look is at
// once. Fails with "SING_BOX_PROXY_NOT_READY" when the budget passes first, and at once when the
// core ends meanwhile, with "sing-box завершился при запуске: " and the last error it wrote into
// "core.log" after `log_start` (where its output of this start begins).
Status wait_for_started_core(std::uint32_t pid, bool app_routing, std::uintmax_t log_start,
                             const LocalProxyWait& wait = {});

struct ConnectSettings {
    LocalProxyWait proxy_wait;
    RouteVerification route;
};

// `connect_vpn` with the given waits; `connect_vpn()` uses the defaults.
Status connect_vpn_with(const ConnectSettings& settings);

} // namespace quorvel
