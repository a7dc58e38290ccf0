#pragma once

// The repair step at the start of every `status`: restarts the tunnel when the core died, and
// checks the route at most every 30 s, restarting after three failed checks in a row. It has no
// thread or timer of its own; its pace is the client's status poll.

#include "app_config.h"
#include "geo_lookup.h"
#include "result.h"
#include "runtime_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view log_watchdog_core_gone =
    "watchdog: sing-box process is not running, restarting";
inline constexpr std::string_view log_watchdog_route_failed_prefix = "watchdog: route check failed ";
inline constexpr std::string_view log_watchdog_restarting =
    "watchdog: restarting VPN after repeated route failures";

struct WatchdogSettings {
    std::uint64_t route_check_interval_seconds = 30; // a check runs once this many seconds passed
    std::uint32_t failure_limit = 3;                 // failed checks in a row that restart
};

// What the step does to the world; the real ones by default, fakes in tests.
struct WatchdogActions {
    std::function<bool(const BackendRuntimeState&)> core_alive;
    std::function<Result<GeoInfo>(std::string_view routing_mode)> check_route;
    std::function<Status()> reconnect;
    std::function<Status(const BackendRuntimeState&)> save_state;
    std::function<void(std::string_view)> log;
    std::function<std::uint64_t()> now;
};

WatchdogActions real_watchdog_actions();

// One step on the state as loaded. Never fails: every error inside is dropped. The caller holds
// the tunnel lock.
void watchdog_step(const AppConfig& config, BackendRuntimeState state,
                   const WatchdogActions& actions = real_watchdog_actions(),
                   const WatchdogSettings& settings = {});

} // namespace quorvel
