#pragma once

// Reachability of three well-known services over the system route (no proxy) and over the
// core's local proxy, with the time each attempt took and a verdict for the user: the
// "route-test" command, and the probes that connect and the speed test share.

#include "command.h"
#include "command_budgets.h"
#include "runtime_state.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// Verdicts of a route test, first matching row of `route_verdict` wins.
inline constexpr std::string_view verdict_core_not_running = "sing-box не запущен";
inline constexpr std::string_view verdict_port_closed = "Локальный порт sing-box не отвечает";
inline constexpr std::string_view verdict_vpn_route_works = "VPN-маршрут работает";
inline constexpr std::string_view verdict_only_system_route =
    "Сайт доступен системным маршрутом, но proxy-маршрут не отвечает";
inline constexpr std::string_view verdict_no_route = "Сайт не отвечает системным и proxy-маршрутом";

struct ProbeOutcome {
    bool ok = false;
    std::uint64_t elapsed_ms = 0;

    bool operator==(const ProbeOutcome&) const = default;
};

struct ProbeLimits {
    std::chrono::milliseconds connect{command_budgets::route_probe_connect};
    std::chrono::milliseconds response{command_budgets::route_probe_response};
};

// Whether 127.0.0.1:10809 accepts a TCP connection within 700 ms; the connection is closed at
// once.
bool probe_local_proxy();

// The name the core document gives the core's TUN interface (singbox_config.cpp); the core
// creates the interface, and it is gone when the core closes it.
inline constexpr std::string_view core_tun_interface_name = "QuorvelTun";

// What a look at a core just started found.
enum class StartedCoreState {
    Up,       // it runs, its own listener answers on the local proxy port, and its TUN is there
    Starting, // it runs but is not up yet; or the port answers for another program
    Exited,   // it has ended
};

// Looks once at the core started as `pid`. An open port alone does not make it up: another
// program may hold 127.0.0.1:10809 while our core has already failed to bind it, and a core whose
// TUN cannot open listens for a moment before it exits. So the listener must be the core's own
// (where the system cannot name a listener's owner, as under Wine, the port answering while the
// core runs is taken for it), and in application routing its TUN interface must exist.
StartedCoreState probe_started_core(std::uint32_t pid, bool app_routing);

// One GET of `url` with "cache-control: no-cache", through the local proxy or with no proxy at
// all, waiting for the response head only. `ok` when a response arrived with a status below
// 400; `elapsed_ms` is the time to the answer or the failure, also when it failed. A client that
// cannot be made gives false and 0.
ProbeOutcome probe_route(const std::string& url, bool via_proxy, const ProbeLimits& limits = {});

std::string_view route_verdict(bool core_running, bool local_port_open, bool system_ok, bool proxy_ok);

// The route test with the given probe limits: {"results": [three entries]} in target order.
// Fails only when the runtime state cannot be read.
CommandResult run_route_test(const ProbeLimits& limits);

// The "route-test" command (no arguments).
CommandResult route_test_command(const Arguments& arguments);

} // namespace quorvel
