#include "status_command.h"

#include "core_connections.h"
#include "locations.h"
#include "platform.h"
#include "readiness.h"
#include "route_check.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "system_proxy.h"
#include "text.h"
#include "tunnel_lock.h"
#include "watchdog.h"

#include <optional>

namespace quorvel {
namespace {

// Brings the system proxy and the stored state in line with whether the tunnel is up; returns
// the proxy's state as reported.
bool reconcile(bool connected, const AppConfig& config, BackendRuntimeState& state) {
    bool was_on = query_system_proxy();
    bool wanted = connected && config.routing_mode != routing_mode_selected_apps;
    if (!connected && state.connected) {
        state.connected = false;
        state.pid.reset();
        state.sing_box_pid.reset();
        state.sing_box_start_time.reset();
        (void)save_runtime_state(state);
    }
    if (was_on == wanted) {
        return was_on;
    }
    (void)set_system_proxy(wanted);
    return query_system_proxy();
}

// The tunnel's own bytes, from the core's control API. Only a core without the API falls back on
// its process's I/O counters, which count its file reads and writes as well; an API that does not
// answer leaves the bytes unknown (0) rather than switching to that other measure.
void fill_traffic(const BackendRuntimeState& state, StatusReport& report) {
    if (auto access = written_control_api_access()) {
        if (auto traffic = fetch_core_traffic(*access)) {
            report.rx_bytes = traffic->download_total;
            report.tx_bytes = traffic->upload_total;
        }
        return;
    }
    if (auto pid = core_pid(state)) {
        if (auto counters = platform::process_io_counters(*pid)) {
            report.rx_bytes = counters->read_bytes;
            report.tx_bytes = counters->written_bytes;
        }
    }
}

void fill_traffic_and_address(bool connected, const AppConfig& config, const BackendRuntimeState& state,
                              StatusReport& report) {
    if (!connected) {
        report.city = status_city_disconnected;
        return;
    }
    fill_traffic(state, report);
    if (!trim_whitespace(state.last_ip).empty()) {
        report.ip = state.last_ip;
        report.country = state.last_country;
        report.city = state.last_city;
        // The file may have been edited by hand: the code is checked again before it goes out.
        report.country_code = normalized_country_code(state.last_country_code);
        return;
    }
    if (auto geo = check_system_route(config.routing_mode)) {
        report.ip = geo->ip;
        report.country = geo->country;
        report.city = geo->city;
        report.country_code = geo->country_code;
    } else {
        report.city = status_city_lookup_failed;
    }
}

} // namespace

bool runtime_installed() {
    auto runtime = runtime_dir();
    if (!runtime) {
        return false;
    }
    std::vector<std::filesystem::path> folders{*runtime};
    for (auto& folder : runtime_asset_dirs()) {
        folders.push_back(std::move(folder));
    }
    // The core carries its own TUN driver library, so the core alone makes the runtime complete.
    return find_entry(core_executable_name, folders).has_value();
}

Result<StatusReport> build_status_report() {
    auto config = load_config();
    if (!config) {
        return fail(config.error().message);
    }
    // Only the holder of the lock repairs anything; a failure to take it degrades to reporting.
    auto lock = TunnelLock::try_acquire();
    bool may_repair = lock && lock->has_value();

    auto state = load_runtime_state();
    if (!state) {
        return fail(state.error().message);
    }
    if (may_repair && state->connected) {
        watchdog_step(*config, *state);
        state = load_runtime_state();
        if (!state) {
            return fail(state.error().message);
        }
    }

    StatusReport report;
    report.connected = state->connected && core_process_alive(*state);
    report.windows_proxy_enabled =
        may_repair ? reconcile(report.connected, *config, *state) : query_system_proxy();
    if (lock) {
        lock->reset(); // the slow parts below change nothing
    }

    fill_traffic_and_address(report.connected, *config, *state, report);
    auto readiness = app_routing_readiness(config->routing_mode);
    report.app_routing_ready = readiness.ready;
    report.app_routing_note = readiness.note;
    report.xray_installed = runtime_installed();
    report.server_label = config->server_label;
    report.routing_mode = config->routing_mode;
    report.mode_all_vpn_except_direct_apps = config->mode_all_vpn_except_direct_apps;
    report.last_recovery_unix = state->last_recovery_unix;
    report.last_recovery_cause = state->last_recovery_cause;
    return report;
}

CommandResult status_command(const Arguments& /*arguments*/) {
    auto report = build_status_report();
    if (!report) {
        return fail(report.error().message);
    }
    return Json{{"status", status_report_to_json(*report)}};
}

} // namespace quorvel
