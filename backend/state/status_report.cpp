/*
 * Turns a status report into one JSON object, copying each field under a key of the same name
 * without checking it.
 */
#include "status_report.h"

namespace quorvel {

Json status_report_to_json(const StatusReport& report) {
    // The braces make an object because each element is a pair that begins with a string; a single
    // entry of another shape would turn the whole value into an array.
    return Json{
        {"connected", report.connected},
        {"ip", report.ip},
        {"country", report.country},
        {"country_code", report.country_code},
        {"city", report.city},
        {"xray_installed", report.xray_installed},
        {"windows_proxy_enabled", report.windows_proxy_enabled},
        {"routing_mode", report.routing_mode},
        {"app_routing_ready", report.app_routing_ready},
        {"app_routing_note", report.app_routing_note},
        {"server_label", report.server_label},
        {"mode_all_vpn_except_direct_apps", report.mode_all_vpn_except_direct_apps},
        {"rx_bytes", report.rx_bytes},
        {"tx_bytes", report.tx_bytes},
        {"last_recovery_unix", report.last_recovery_unix},
        {"last_recovery_cause", report.last_recovery_cause},
    };
}

} // namespace quorvel
