#pragma once

// The repair step at the start of every `status`: restarts the tunnel when the core died, and
// checks the route at most every 30 s, restarting after three failed checks in a row. It has no
// thread or timer of its own; its pace is the client's status poll. After the computer slept, or
// anything else kept the steps apart for much longer than that pace, it checks the route at once
// and restarts the tunnel on the first failure. Every restart that brings the tunnel back is
// recorded in the runtime state, so that the status report can tell the user.

#include "app_config.h"
#include "geo_lookup.h"
#include "result.h"
#include "runtime_state.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view log_watchdog_core_gone =
    "watchdog: sing-box process is not running, restarting";
inline constexpr std::string_view log_watchdog_route_failed_prefix = "watchdog: route check failed ";
inline constexpr std::string_view log_watchdog_restarting =
    "watchdog: restarting VPN after repeated route failures";
inline constexpr std::string_view log_watchdog_resumed_prefix = "watchdog: resumed after ";
inline constexpr std::string_view log_watchdog_resumed_suffix = " s without a status, checking the route now";
inline constexpr std::string_view log_watchdog_restarting_after_resume =
    "watchdog: restarting VPN after a failed route check on resume";

// Both clocks read at one moment.
struct ClockReading {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
};

ClockReading read_clocks();

// The core a step looked at: its id and start time, as stored by the connect that started it.
struct WatchedCore {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_time;

    bool operator==(const WatchedCore&) const = default;
};

// Tells a resume from the time between watchdog steps. The steps follow the client's status poll,
// so while the tunnel runs they come a couple of seconds apart; a much longer quiet time means
// the computer slept (or the poll was held up, which costs no more than one route check).
//
// Which clock shows the sleep differs by system: the steady clock stops while Linux suspends, and
// on Windows it follows the performance counter, which counts over sleep on some machines and
// Windows versions and not on others. The wall clock always runs on over sleep, but it can also
// be set, by the user or by the time service that often corrects it right after a resume. Neither
// alone is reliable, so both advances are measured and the larger one decides: a sleep shows in
// at least one of them, and a wall clock set back cannot hide it when the steady clock counted.
// A wall clock set forward reads as a resume; that costs one route check.
//
// The system's own notice of a resume (a power broadcast to a window, or a registered callback)
// would need a window or a callback thread in the daemon; the poll reaches the watchdog within
// one period after a resume anyway, so the gap says the same at no cost.
//
// The quiet time counts from the end of a step, so a slow step (a route check, a restart) does not
// make the next one look late. A step for another core than the last one is never a resume: that
// core was started since, and its connect proved the route.
class ResumeDetector {
public:
    explicit ResumeDetector(std::chrono::milliseconds resume_gap) : resume_gap_(resume_gap) {}

    // A step for `core` starts; the gap since the last step's end when it is a resume.
    std::optional<std::chrono::milliseconds> step_started(const ClockReading& now, const WatchedCore& core);
    // That step ends: the quiet time counts from here.
    void step_ended(const ClockReading& now, const WatchedCore& core);

private:
    struct LastStep {
        ClockReading ended;
        WatchedCore core;
    };

    std::chrono::milliseconds resume_gap_;
    std::mutex mutex_;
    std::optional<LastStep> last_;
};

struct WatchdogSettings {
    std::uint64_t route_check_interval_seconds = 30; // a check runs once this many seconds passed
    std::uint32_t failure_limit = 3;                 // failed checks in a row that restart
};

// The client asks for `status` every 2 s while it shows a connection; a quiet time of five such
// periods is no accident of a busy machine, and still well below the 30 s of the periodic check.
inline constexpr std::chrono::seconds status_poll_period{2};
inline constexpr int poll_periods_of_a_resume = 5;
inline constexpr std::chrono::milliseconds resume_gap = status_poll_period * poll_periods_of_a_resume;

// What the step does to the world; the real ones by default, fakes in tests.
struct WatchdogActions {
    std::function<bool(const BackendRuntimeState&)> core_alive;
    std::function<Result<GeoInfo>(std::string_view routing_mode)> check_route;
    std::function<Status()> reconnect;
    std::function<Status(const BackendRuntimeState&)> save_state;
    std::function<void(std::string_view)> log;
    std::function<std::uint64_t()> now;
    // Reads the runtime state after a restart, to record the recovery in it.
    std::function<Result<BackendRuntimeState>()> load_state;
    std::function<ClockReading()> clocks;
    // Remembers the steps between calls; the daemon keeps one for its life. None: no resume is
    // ever seen.
    ResumeDetector* resume = nullptr;
};

WatchdogActions real_watchdog_actions();

// One step on the state as loaded. Never fails: every error inside is dropped. The caller holds
// the tunnel lock.
void watchdog_step(const AppConfig& config, BackendRuntimeState state,
                   const WatchdogActions& actions = real_watchdog_actions(),
                   const WatchdogSettings& settings = {});

} // namespace quorvel
