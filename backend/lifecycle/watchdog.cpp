#include "watchdog.h"

#include "core_process.h"
#include "locations.h"
#include "platform.h"
#include "route_check.h"

#include <limits>
#include <string>

namespace quorvel {
namespace {

void save_ignoring_failure(const WatchdogActions& actions, const BackendRuntimeState& state) {
    (void)actions.save_state(state);
}

void reconnect_ignoring_failure(const WatchdogActions& actions) {
    (void)actions.reconnect();
}

// Seconds since the last check; a stored time in the future counts as 0, so a clock set back
// waits until it has passed that time again.
std::uint64_t seconds_since(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

} // namespace

WatchdogActions real_watchdog_actions() {
    return WatchdogActions{
        .core_alive = [](const BackendRuntimeState& state) { return core_process_alive(state); },
        .check_route = [](std::string_view routing_mode) { return check_system_route(routing_mode); },
        .reconnect = [] { return connect_vpn(); },
        .save_state = [](const BackendRuntimeState& state) { return save_runtime_state(state); },
        .log = [](std::string_view message) { append_log(backend_log_name, message); },
        .now = [] { return unix_now(); },
    };
}

void watchdog_step(const AppConfig& config, BackendRuntimeState state, const WatchdogActions& actions,
                   const WatchdogSettings& settings) {
    if (!state.connected) {
        return;
    }
    auto pid = core_pid(state);
    if (!pid) {
        state.connected = false;
        save_ignoring_failure(actions, state);
        return;
    }
    if (!actions.core_alive(state)) {
        actions.log(log_watchdog_core_gone);
        state.connected = false;
        save_ignoring_failure(actions, state);
        reconnect_ignoring_failure(actions);
        return;
    }
    auto now = actions.now();
    if (seconds_since(now, state.last_route_check_unix) < settings.route_check_interval_seconds) {
        return;
    }
    auto geo = actions.check_route(config.routing_mode);
    if (geo) {
        state.last_ip = geo->ip;
        state.last_country = geo->country;
        state.last_city = geo->city;
        state.last_country_code = geo->country_code;
        state.last_geo_lookup_unix = now;
        state.last_route_check_unix = now;
        state.route_fail_count = 0;
        save_ignoring_failure(actions, state);
        return;
    }
    state.last_route_check_unix = now;
    if (state.route_fail_count != std::numeric_limits<std::uint32_t>::max()) {
        ++state.route_fail_count;
    }
    actions.log(std::string(log_watchdog_route_failed_prefix) + std::to_string(state.route_fail_count) + "/" +
                std::to_string(settings.failure_limit) + ": " + geo.error().message);
    save_ignoring_failure(actions, state);
    if (state.route_fail_count >= settings.failure_limit) {
        actions.log(log_watchdog_restarting);
        reconnect_ignoring_failure(actions);
    }
}

} // namespace quorvel
