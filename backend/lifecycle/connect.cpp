// Bringing the tunnel up: the half of the core's life that proves the route, and so needs the
// diagnostics; the rest lives in core_process.cpp.

#include "app_config.h"
#include "connect_steps.h"
#include "core_process.h"
#include "locations.h"
#include "platform.h"
#include "readiness.h"
#include "route_refusal.h"
#include "route_test.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "system_proxy.h"
#include "text.h"
#include "tunnel_lock.h"
#include "vless_link.h"

#include <thread>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// The core just started: its id, and its start time, which tells it apart from a process that
// gets the same id after it ends.
struct StartedCore {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_time;
    std::uintmax_t log_start = 0; // where its output begins in "core.log"
};

// A failed stop takes the grace and the platform's wait for ended processes; both lie inside
// the stop's allowance.
static_assert(core_stop_grace < command_budgets::core_stop_allowance);

BackendRuntimeState connected_state(const StartedCore& core, const GeoInfo& geo) {
    BackendRuntimeState state;
    state.connected = true;
    state.pid = core.pid;
    state.sing_box_pid = core.pid;
    state.sing_box_start_time = core.start_time;
    state.last_ip = geo.ip;
    state.last_country = geo.country;
    state.last_city = geo.city;
    state.last_country_code = geo.country_code;
    auto now = unix_now();
    state.last_geo_lookup_unix = now;
    state.last_route_check_unix = now;
    return state;
}

Result<StartedCore> start_core(const std::filesystem::path& core, const std::filesystem::path& config_path) {
    // No core of ours runs now (the stop came first), so nothing holds the log open.
    rotate_core_log();
    auto log_start = core_log_size();
    auto output = open_core_log();
    auto runtime = runtime_dir();
    if (!runtime) {
        return fail(runtime.error().message);
    }
    auto error = open_core_log();
    auto pid = platform::start_detached(core, core_arguments("run", config_path), *runtime, output, error);
    if (!pid) {
        return fail(std::string(message_core_not_started));
    }
    // Read at once, while the id can only be the core's.
    return StartedCore{*pid, platform::process_start_time(*pid), log_start};
}

// A connect that fails once its core runs leaves nothing of ours carrying traffic: the core it
// started is stopped (asked first, so that its TUN and routes go with it) and the system proxy
// switched off. The stored state already says disconnected: the stop at the start of connect
// wrote it, and only success writes anything else.
void abandon_started_core(std::uint32_t pid) {
    stop_started_core(pid);
    (void)set_system_proxy(false); // a store that cannot be written was never switched on either
}

// The core ended on its own: its last error of this start tells why.
std::string core_exit_message(std::uintmax_t log_start) {
    if (auto reason = last_core_error(log_start)) {
        return std::string(message_core_exited_prefix) + *reason;
    }
    return std::string(message_core_exited_silently);
}

} // namespace

Status wait_for_started_core(std::uint32_t pid, bool app_routing, std::uintmax_t log_start,
                             const LocalProxyWait& wait) {
    auto start = Clock::now();
    while (true) {
        if (Clock::now() - start >= wait.budget) {
            return fail(std::string(message_proxy_not_ready));
        }
        switch (probe_started_core(pid, app_routing)) {
        case StartedCoreState::Up:
            return {};
        case StartedCoreState::Exited:
            return fail(core_exit_message(log_start));
        case StartedCoreState::Starting:
            break;
        }
        std::this_thread::sleep_for(wait.pause);
    }
}

namespace {

// Waits for the started core's port, switches the system proxy as the mode wants and verifies
// the route; returns the address the route was verified with.
// A route the server did not carry: the route's message, and beside it why, from the core's own
// error of this connect. Only a silent proxy route is the server's doing; a system route that
// goes around the TUN is not.
std::string refused_route_message(const std::string& route_message, const StartedCore& core, bool reality) {
    if (!route_message.contains(route_error_proxy_silent)) {
        return route_message;
    }
    return route_message + std::string(route_cause_marker) +
           route_refusal_cause(last_core_error(core.log_start), reality);
}

Result<GeoInfo> prove_started_core(const StartedCore& core, const AppConfig& config, bool reality,
                                   const ConnectSettings& settings) {
    bool app_routing = config.routing_mode == routing_mode_selected_apps;
    if (auto up = wait_for_started_core(core.pid, app_routing, core.log_start, settings.proxy_wait); !up) {
        return std::unexpected(up.error());
    }
    if (auto proxy = set_system_proxy(!app_routing); !proxy) {
        return std::unexpected(proxy.error());
    }
    auto verified = verify_route(config.routing_mode, settings.route);
    // A core that ended while the route was tried is the cause, not the route.
    if (!verified && !platform::process_alive(core.pid)) {
        return fail(core_exit_message(core.log_start));
    }
    if (!verified) {
        return fail(refused_route_message(verified.error().message, core, reality));
    }
    return verified;
}

} // namespace

Status connect_vpn_with(const ConnectSettings& settings) {
    if (auto stopped = stop_vpn(); !stopped) {
        return stopped;
    }
    auto config = load_config();
    if (!config) {
        return fail(config.error().message);
    }
    if (trim_whitespace(config->vless_link).empty()) {
        return fail(std::string(message_import_link_first));
    }
    auto core = ensure_runtime_files();
    if (!core) {
        return fail(core.error().message);
    }
    auto link = parse_vless_link(config->vless_link);
    if (!link) {
        return fail(link.error().message);
    }
    bool app_routing = config->routing_mode == routing_mode_selected_apps;
    if (app_routing) {
        if (auto readiness = app_routing_readiness(config->routing_mode); !readiness.ready) {
            return fail(readiness.note);
        }
    }
    auto config_path = write_singbox_config(*link, *config);
    if (!config_path) {
        return fail(config_path.error().message);
    }
    if (auto checked = check_singbox_config(*config_path); !checked) {
        return checked;
    }
    auto started = start_core(*core, *config_path);
    if (!started) {
        return fail(started.error().message);
    }
    auto proven = prove_started_core(*started, *config, uses_reality(*link), settings);
    if (!proven) {
        abandon_started_core(started->pid);
        return fail(proven.error().message);
    }
    if (auto saved = save_runtime_state(connected_state(*started, *proven)); !saved) {
        abandon_started_core(started->pid);
        return saved;
    }
    append_log(backend_log_name, std::string(log_vpn_started_prefix) + std::to_string(started->pid));
    return {};
}

Status connect_vpn() {
    return connect_vpn_with(ConnectSettings{});
}

CommandResult connect_command(const Arguments& /*arguments*/) {
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return fail(lock.error().message);
    }
    if (auto connected = connect_vpn(); !connected) {
        return fail(connected.error().message);
    }
    return Json::object();
}

} // namespace quorvel
