#pragma once

// How long each backend command may take, from the limits of the waits it is made of. The
// backend's default settings take their values from here, and the client gives every command
// its budget and a margin before it stops waiting for the reply, so that the client never gives
// up on a command the backend is still doing by design. A limit changed here changes both sides;
// a new wait inside a command adds a part to its sum.
//
// Shared by both programs as a header of constants only: no code is linked across them.

#include <array>
#include <chrono>
#include <string_view>

namespace quorvel::command_budgets {

using std::chrono::milliseconds;

// ---- Parts: the backend's own limits ---------------------------------------------------------

// One lookup of the geolocation service: opening the connection, the response head, the body.
inline constexpr milliseconds geo_lookup_connect{2000};
inline constexpr milliseconds geo_lookup_response{2000};
inline constexpr milliseconds geo_lookup_body{2000};
inline constexpr milliseconds geo_lookup = geo_lookup_connect + geo_lookup_response + geo_lookup_body;
// One route check asks twice in application routing: over the system route and through the
// proxy.
inline constexpr int lookups_per_route_check = 2;
inline constexpr milliseconds route_check_attempt = lookups_per_route_check * geo_lookup;
// The service allows each client address one request a second. The direct address shown before
// connecting waits for the lookups under way in the same process and keeps this far from the last
// of them, but waits no longer than a spacing and one lookup; then it asks once.
inline constexpr milliseconds geo_request_spacing{1000};
inline constexpr milliseconds direct_address_quiet_wait = geo_request_spacing + geo_lookup;

// Connect's wait for the core's local proxy port: no probe starts after the wait, each probe
// may take its own limit, and a pause follows a failed one.
inline constexpr milliseconds connect_proxy_wait{5000};
// A probe of a closed loopback port is refused at once and costs next to nothing, so looking
// often saves most of a long pause on every connect.
inline constexpr milliseconds connect_proxy_pause{10};
inline constexpr milliseconds local_proxy_probe{700};

// Connect's proof of the route: no attempt starts after the verification time, the attempt
// under way finishes, and a pause follows each failed attempt.
inline constexpr milliseconds route_verification{12000};
inline constexpr milliseconds route_verification_pause{700};

// Steps without a limit of their own, given a generous allowance: ending the running core and
// turning the system proxy off; the core's check of its configuration, its start and the
// application-routing readiness check.
inline constexpr milliseconds core_stop_allowance{5000};
inline constexpr milliseconds core_check_and_start_allowance{5000};
// Reading and writing the backend's own files, listing the installed programs.
inline constexpr milliseconds local_work_allowance{5000};
// Unpacking, verifying and putting the downloaded core in place.
inline constexpr milliseconds core_install_allowance{10000};

// The speed test: each wait for a response head or for more of a body, and the time after which
// the download stops counting. The latency request, the download's head and the upload's answer
// wait once each; the download body may still wait once past its time cap.
inline constexpr milliseconds speed_wait{4000};
inline constexpr milliseconds speed_download_time_cap{30000};
inline constexpr int speed_waits = 4;

// The route test: every target is probed over the system route and through the proxy, each probe
// within its response limit (its connect limit lies inside that).
inline constexpr milliseconds route_probe_connect{4000};
inline constexpr milliseconds route_probe_response{8000};
inline constexpr int route_test_targets = 3;
inline constexpr int routes_per_target = 2;

// The runtime installer: the release metadata and the core's archive, each with a limit on the
// response head and one on the whole body.
inline constexpr milliseconds release_metadata_wait{30000};
inline constexpr milliseconds release_download_connect{20000};
inline constexpr milliseconds release_download_wait{180000};

// One request to the core's control API on loopback: opening the connection, the response
// head, the body. A core that answers takes a few milliseconds; the limits only bound a stuck one,
// since `status` asks it on every poll.
inline constexpr milliseconds control_api_connect{500};
inline constexpr milliseconds control_api_response{1500};
inline constexpr milliseconds control_api_body{1500};
inline constexpr milliseconds control_api_request =
    control_api_connect + control_api_response + control_api_body;

// ---- Budgets: the longest each command may take in the backend --------------------------------

inline constexpr milliseconds connect = core_stop_allowance + core_check_and_start_allowance +
                                        connect_proxy_wait + local_proxy_probe + connect_proxy_pause +
                                        route_verification + route_check_attempt + route_verification_pause;
// The watchdog inside `status` may check the route once and then reconnect; the report may look
// the address up once more.
// The tunnel's bytes come from the core's control API.
inline constexpr milliseconds status =
    route_check_attempt + connect + route_check_attempt + control_api_request + local_work_allowance;
// The core's connections: one request to its control API.
inline constexpr milliseconds connections = control_api_request + local_work_allowance;
inline constexpr milliseconds disconnect = core_stop_allowance;
inline constexpr milliseconds get_config = local_work_allowance;
inline constexpr milliseconds save_config = local_work_allowance;
inline constexpr milliseconds list_apps = local_work_allowance;
inline constexpr milliseconds speedtest = speed_waits * speed_wait + speed_download_time_cap;
inline constexpr milliseconds route_test =
    local_proxy_probe + route_test_targets * routes_per_target * route_probe_response;
inline constexpr milliseconds install_runtime =
    2 * release_metadata_wait + 2 * release_download_wait + core_stop_allowance + core_install_allowance;
// The same steps as an install, when the release is newer than the installed core.
inline constexpr milliseconds update_runtime = install_runtime;
// The quiet wait and one lookup, after a look at the runtime folder's processes.
inline constexpr milliseconds direct_address = direct_address_quiet_wait + geo_lookup + local_work_allowance;

// ---- The client's limits ------------------------------------------------------------------------

// Time on top of a budget for starting the request, the daemon's own bookkeeping and a loaded
// machine.
inline constexpr milliseconds client_reply_margin{10000};

// How long the client waits for a command's reply: its budget and the margin, in whole seconds
// (the client names the limit in seconds when it runs out).
constexpr std::chrono::seconds client_limit(milliseconds budget) {
    return std::chrono::ceil<std::chrono::seconds>(budget + client_reply_margin);
}

struct CommandBudget {
    std::string_view command;
    milliseconds budget;
};

// Every command the client sends, with its budget.
inline constexpr std::array all = {
    CommandBudget{"status", status},
    CommandBudget{"get-config", get_config},
    CommandBudget{"save-config", save_config},
    CommandBudget{"connect", connect},
    CommandBudget{"disconnect", disconnect},
    CommandBudget{"install-runtime", install_runtime},
    CommandBudget{"update-runtime", update_runtime},
    CommandBudget{"list-apps", list_apps},
    CommandBudget{"speedtest", speedtest},
    CommandBudget{"route-test", route_test},
    CommandBudget{"direct-address", direct_address},
    CommandBudget{"connections", connections},
};

// The budget of a command in `all`; zero for any other.
constexpr milliseconds budget_of(std::string_view command) {
    for (const CommandBudget& entry : all) {
        if (entry.command == command) {
            return entry.budget;
        }
    }
    return milliseconds{0};
}

} // namespace quorvel::command_budgets
