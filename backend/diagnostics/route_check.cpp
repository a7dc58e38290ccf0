#include "route_check.h"

#include "app_config.h"
#include "locations.h"

#include <thread>

namespace quorvel {

Result<GeoInfo> check_system_route(std::string_view routing_mode, const GeoLookupLimits& limits) {
    // The lookups' own messages are dropped: only what the check failed at is shown or logged.
    if (routing_mode != routing_mode_selected_apps) {
        auto proxy = lookup_geo(/*via_proxy=*/true, limits);
        if (!proxy) {
            return fail(std::string(route_error_proxy_silent));
        }
        append_log(route_check_log_name, "proxy route verified: ip=" + proxy->ip);
        return proxy;
    }

    auto system = lookup_geo(/*via_proxy=*/false, limits);
    if (!system) {
        return fail(std::string(route_error_system_silent));
    }
    auto proxy = lookup_geo(/*via_proxy=*/true, limits);
    if (!proxy) {
        return fail(std::string(route_error_proxy_silent));
    }
    if (system->ip != proxy->ip) {
        return fail(std::string(system_route_not_tun_token) + ": системный IP " + system->ip + ", proxy IP " +
                    proxy->ip);
    }
    append_log(route_check_log_name, "route verified through TUN: ip=" + system->ip);
    return system;
}

Result<GeoInfo> verify_route(std::string_view routing_mode, const RouteVerification& settings) {
    auto start = std::chrono::steady_clock::now();
    // The budget is looked at before every attempt but the first, which always runs.
    for (;;) {
        auto checked = check_system_route(routing_mode, settings.lookup);
        if (checked) {
            return checked;
        }
        const std::string& last_error = checked.error().message;
        append_log(route_check_log_name, "route verification retry: " + last_error);
        std::this_thread::sleep_for(settings.pause);
        if (std::chrono::steady_clock::now() - start >= settings.budget) {
            return fail(std::string(route_not_verified_token) + ": " + last_error);
        }
    }
}

} // namespace quorvel
