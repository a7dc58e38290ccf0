#include "route_test.h"

#include "endpoints.h"
#include "http_client.h"
#include "locations.h"
#include "platform.h"

#include <array>

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds local_proxy_connect_limit = command_budgets::local_proxy_probe;
// An outside address whose route tells whether the TUN carries the machine's traffic: the public
// resolver the core's document names. Only the routing table is asked.
constexpr std::string_view outside_route_probe = "1.1.1.1";

struct RouteTarget {
    std::string_view name;
    endpoints::Endpoint endpoint;
};

constexpr std::array route_targets = {
    RouteTarget{"YouTube", endpoints::route_target_youtube},
    RouteTarget{"Telegram", endpoints::route_target_telegram},
    RouteTarget{"ChatGPT", endpoints::route_target_chatgpt},
};
// The route test's budget counts the targets.
static_assert(route_targets.size() == static_cast<std::size_t>(command_budgets::route_test_targets));

std::uint64_t elapsed_ms_since(Clock::time_point start) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(elapsed.count(), 0));
}

Json route_test_entry(std::string_view target, const ProbeOutcome& system, const ProbeOutcome& proxy,
                      std::string_view verdict) {
    return Json{
        {"target", target},   {"direct_ok", system.ok},     {"direct_ms", system.elapsed_ms},
        {"vpn_ok", proxy.ok}, {"vpn_ms", proxy.elapsed_ms}, {"verdict", verdict},
    };
}

} // namespace

bool probe_local_proxy() {
    return platform::connect_to_loopback(local_proxy_port, local_proxy_connect_limit).has_value();
}

StartedCoreState probe_started_core(std::uint32_t pid, bool app_routing) {
    if (!platform::process_alive(pid)) {
        return StartedCoreState::Exited;
    }
    if (!probe_local_proxy() || platform::process_listens_on_loopback(pid, local_proxy_port) == false) {
        return StartedCoreState::Starting;
    }
    // The TUN exists a moment before the core has put its routes in place; until then it carries
    // nothing, and a route check would see the system route go around it.
    if (app_routing && !platform::routes_through_interface(core_tun_interface_name, outside_route_probe)) {
        return StartedCoreState::Starting;
    }
    // A core on its way out may still hold both for a moment.
    return platform::process_alive(pid) ? StartedCoreState::Up : StartedCoreState::Exited;
}

ProbeOutcome probe_route(const std::string& url, bool via_proxy, const ProbeLimits& limits) {
    auto client = HttpClient::create({
        .route = via_proxy ? HttpRoute::LocalProxy : HttpRoute::Direct,
        .connect_limit = limits.connect,
        .response_limit = limits.response,
        .body_read_limit = limits.response,
        .whole_body_limit = std::nullopt,
    });
    if (!client) {
        return {.ok = false, .elapsed_ms = 0};
    }
    constexpr long first_failing_status = 400;
    auto start = Clock::now();
    auto head = client->send({.url = url, .headers = {"cache-control: no-cache"}});
    auto elapsed = elapsed_ms_since(start);
    return {.ok = head && head->status < first_failing_status, .elapsed_ms = elapsed};
}

std::string_view route_verdict(bool core_running, bool local_port_open, bool system_ok, bool proxy_ok) {
    if (!core_running) {
        return verdict_core_not_running;
    }
    if (!local_port_open) {
        return verdict_port_closed;
    }
    if (proxy_ok) {
        return verdict_vpn_route_works;
    }
    return system_ok ? verdict_only_system_route : verdict_no_route;
}

CommandResult run_route_test(const ProbeLimits& limits) {
    auto state = load_runtime_state();
    if (!state) {
        return std::unexpected(state.error());
    }
    bool core_running = core_process_alive(*state);
    bool port_open = probe_local_proxy();

    Json results = Json::array();
    for (const auto& target : route_targets) {
        auto url = target.endpoint.url();
        auto system = probe_route(url, /*via_proxy=*/false, limits);
        ProbeOutcome proxy;
        if (core_running && port_open) {
            proxy = probe_route(url, /*via_proxy=*/true, limits);
        }
        auto verdict = route_verdict(core_running, port_open, system.ok, proxy.ok);
        results.push_back(route_test_entry(target.name, system, proxy, verdict));
    }
    return Json{{"results", std::move(results)}};
}

CommandResult route_test_command(const Arguments& /*arguments*/) {
    return run_route_test(ProbeLimits{});
}

} // namespace quorvel
