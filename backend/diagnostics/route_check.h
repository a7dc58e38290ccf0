#pragma once

// Proof that traffic really leaves through the VPN server: the public address looked up through
// the core's local proxy and, in application routing, over the system route as well, which must
// then be the same. Connect retries the check until it passes; the status report and the
// watchdog run single attempts. Lines go to "route-check.log".

#include "command_budgets.h"
#include "geo_lookup.h"
#include "result.h"

#include <chrono>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view route_error_proxy_silent = "локальный sing-box proxy не отвечает";
inline constexpr std::string_view route_error_system_silent = "системный маршрут не отвечает";
// Error-code tokens at the start of messages that the client replaces with its own texts.
inline constexpr std::string_view system_route_not_tun_token = "SYSTEM_ROUTE_NOT_TUN";
inline constexpr std::string_view route_not_verified_token = "VPN_ROUTE_NOT_VERIFIED";

// One attempt. Outside application routing (any mode but exactly "selected_apps"): the lookup
// through the proxy. In application routing: the system route's lookup, then the proxy's, and
// their addresses must be equal byte for byte; the system route's answer is returned.
Result<GeoInfo> check_system_route(std::string_view routing_mode, const GeoLookupLimits& limits = {});

struct RouteVerification {
    // No new attempt starts after the budget; the pause lies between a failed attempt and the next.
    std::chrono::milliseconds budget{command_budgets::route_verification};
    std::chrono::milliseconds pause{command_budgets::route_verification_pause};
    GeoLookupLimits lookup;
};

// Retries `check_system_route` until it passes, logging each failure; after the budget, fails
// with "VPN_ROUTE_NOT_VERIFIED: <last failure>". The first attempt always runs, and an attempt
// started within the budget finishes.
Result<GeoInfo> verify_route(std::string_view routing_mode, const RouteVerification& settings = {});

} // namespace quorvel
