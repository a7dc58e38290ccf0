#include "watchdog.h"

#include "core_process.h"
#include "locations.h"
#include "platform.h"
#include "route_check.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quorvel {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

void save_ignoring_failure(const WatchdogActions& actions, const BackendRuntimeState& state) {
    (void)actions.save_state(state);
}

// Seconds since the last check; a stored time in the future counts as 0, so a clock set back
// waits until it has passed that time again.
std::uint64_t seconds_since(std::uint64_t now, std::uint64_t then) {
    return now >= then ? now - then : 0;
}

// Notes in the state that connect wrote when and why the watchdog restarted the tunnel. A restart
// that failed left the state disconnected, and there is nothing to tell.
void record_recovery(const WatchdogActions& actions, std::string_view cause) {
    auto state = actions.load_state();
    if (!state || !state->connected) {
        return;
    }
    state->last_recovery_unix = actions.now();
    state->last_recovery_cause = std::string(cause);
    save_ignoring_failure(actions, *state);
}

void restart(const WatchdogActions& actions, std::string_view cause) {
    if (actions.reconnect()) {
        record_recovery(actions, cause);
    }
}

// Tells the resume detector where a step ends, however the step leaves.
class StepEnd {
public:
    StepEnd(const WatchdogActions& actions, WatchedCore core) : actions_(actions), core_(core) {}
    StepEnd(const StepEnd&) = delete;
    StepEnd& operator=(const StepEnd&) = delete;
    ~StepEnd() {
        if (actions_.resume != nullptr) {
            actions_.resume->step_ended(actions_.clocks(), core_);
        }
    }

private:
    const WatchdogActions& actions_;
    WatchedCore core_;
};

std::optional<milliseconds> resume_gap_before(const WatchdogActions& actions, const WatchedCore& core) {
    if (actions.resume == nullptr) {
        return std::nullopt;
    }
    return actions.resume->step_started(actions.clocks(), core);
}

void log_resume(const WatchdogActions& actions, milliseconds gap) {
    auto seconds = duration_cast<std::chrono::seconds>(gap).count();
    actions.log(std::string(log_watchdog_resumed_prefix) + std::to_string(seconds) +
                std::string(log_watchdog_resumed_suffix));
}

ResumeDetector& daemon_resume_detector() {
    static ResumeDetector detector(resume_gap);
    return detector;
}

} // namespace

ClockReading read_clocks() {
    return ClockReading{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

std::optional<milliseconds> ResumeDetector::step_started(const ClockReading& now, const WatchedCore& core) {
    std::lock_guard guard(mutex_);
    if (!last_ || last_->core != core) {
        return std::nullopt;
    }
    auto steady = duration_cast<milliseconds>(now.steady - last_->ended.steady);
    // A wall clock set back gives a negative advance, which says nothing.
    auto wall = std::max(duration_cast<milliseconds>(now.wall - last_->ended.wall), milliseconds::zero());
    auto gap = std::max(steady, wall);
    if (gap < resume_gap_) {
        return std::nullopt;
    }
    return gap;
}

void ResumeDetector::step_ended(const ClockReading& now, const WatchedCore& core) {
    std::lock_guard guard(mutex_);
    last_ = LastStep{now, core};
}

WatchdogActions real_watchdog_actions() {
    return WatchdogActions{
        .core_alive = [](const BackendRuntimeState& state) { return core_process_alive(state); },
        .check_route = [](std::string_view routing_mode) { return check_system_route(routing_mode); },
        .reconnect = [] { return connect_vpn(); },
        .save_state = [](const BackendRuntimeState& state) { return save_runtime_state(state); },
        .log = [](std::string_view message) { append_log(backend_log_name, message); },
        .now = [] { return unix_now(); },
        .load_state = [] { return load_runtime_state(); },
        .clocks = [] { return read_clocks(); },
        .resume = &daemon_resume_detector(),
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
    const WatchedCore core{*pid, state.sing_box_start_time};
    auto resumed = resume_gap_before(actions, core);
    const StepEnd step_end(actions, core);

    if (!actions.core_alive(state)) {
        actions.log(log_watchdog_core_gone);
        state.connected = false;
        save_ignoring_failure(actions, state);
        restart(actions, recovery_cause_core_exited);
        return;
    }
    auto now = actions.now();
    if (resumed) {
        log_resume(actions, *resumed);
    } else if (seconds_since(now, state.last_route_check_unix) < settings.route_check_interval_seconds) {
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
    // Across a sleep the tunnel's connections are gone and the network may have changed: waiting
    // for two more failures would leave the user without a working tunnel for a minute or more,
    // and connect itself retries the route while the network comes back.
    if (resumed) {
        actions.log(log_watchdog_restarting_after_resume);
        restart(actions, recovery_cause_resume);
    } else if (state.route_fail_count >= settings.failure_limit) {
        actions.log(log_watchdog_restarting);
        restart(actions, recovery_cause_route_failures);
    }
}

} // namespace quorvel
