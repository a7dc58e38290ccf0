// The commands' budgets against the backend's own default limits: every wait a command is made of,
// at its default, adds up to no more than the budget the client waits for (plus its margin).
// A default raised without its budget, or a budget lowered below the defaults, fails here.

#include "command_budgets.h"
#include "connect_steps.h"
#include "core_connections.h"
#include "geo_lookup.h"
#include "route_check.h"
#include "route_test.h"
#include "speed_test.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

using std::chrono::milliseconds;
namespace budgets = command_budgets;

// One route check: in application routing two lookups, each with its connect, response and body
// limits (counted apart even where one lies inside another).
milliseconds route_check_attempt(const GeoLookupLimits& limits) {
    return budgets::lookups_per_route_check * (limits.connect + limits.response + limits.body);
}

// Connect as `connect_vpn` runs it: stop, check and start, the proxy wait (the last probe and
// its pause included), the route verification with the attempt under way and its pause.
milliseconds connect_at_defaults() {
    const ConnectSettings settings;
    return budgets::core_stop_allowance + budgets::core_check_and_start_allowance +
           settings.proxy_wait.budget + budgets::local_proxy_probe + settings.proxy_wait.pause +
           settings.route.budget + route_check_attempt(settings.route.lookup) + settings.route.pause;
}

TEST(CommandBudgets, ConnectDefaultsFitTheBudget) {
    EXPECT_LE(connect_at_defaults(), budgets::connect);
}

// One request to the core's control API: its connect, response and body limits.
milliseconds control_api_request(const ControlApiLimits& limits) {
    return limits.connect + limits.response + limits.body;
}

// The watchdog inside `status` checks the route once and may reconnect; the report may look the
// address up once more and asks the core's control API for the tunnel's bytes.
TEST(CommandBudgets, StatusWithTheWatchdogsReconnectFitsTheBudget) {
    const milliseconds lookup = route_check_attempt(GeoLookupLimits{});
    EXPECT_LE(lookup + connect_at_defaults() + lookup + control_api_request(ControlApiLimits{}) +
                  budgets::local_work_allowance,
              budgets::status);
    EXPECT_GT(budgets::status, budgets::connect);
}

TEST(CommandBudgets, ConnectionsDefaultsFitTheBudget) {
    EXPECT_LE(control_api_request(ControlApiLimits{}) + budgets::local_work_allowance, budgets::connections);
}

TEST(CommandBudgets, SpeedTestDefaultsFitTheBudget) {
    const SpeedTestLimits limits;
    // The latency request, the download's head, the download's last read past its time cap and the
    // upload's answer.
    constexpr int waits = 4;
    EXPECT_LE(waits * limits.wait + limits.download_time_cap, budgets::speedtest);
}

TEST(CommandBudgets, RouteTestDefaultsFitTheBudget) {
    const ProbeLimits limits;
    // The connect limit counts inside the response limit, which the budget adds up.
    EXPECT_LE(limits.connect, limits.response);
    constexpr int targets = 3;
    constexpr int probes_per_target = 2;
    EXPECT_LE(budgets::local_proxy_probe + targets * probes_per_target * limits.response,
              budgets::route_test);
}

TEST(CommandBudgets, RuntimeCommandsCoverMetadataAndDownload) {
    // The installer's limits are the table's own (runtime_installer.cpp); each request may spend its
    // response limit and then its whole-body limit.
    const milliseconds metadata = 2 * budgets::release_metadata_wait;
    const milliseconds download = 2 * budgets::release_download_wait;
    EXPECT_LE(budgets::release_download_connect, budgets::release_download_wait);
    EXPECT_LE(metadata + download + budgets::core_stop_allowance, budgets::install_runtime);
    EXPECT_LE(metadata + download + budgets::core_stop_allowance, budgets::update_runtime);
}

TEST(CommandBudgets, EveryCommandHasABudgetAndTheClientWaitsLonger) {
    for (const auto& entry : budgets::all) {
        SCOPED_TRACE(std::string(entry.command));
        EXPECT_GT(entry.budget, milliseconds{0});
        EXPECT_GT(budgets::client_limit(entry.budget), entry.budget);
        EXPECT_EQ(budgets::budget_of(entry.command), entry.budget);
    }
    EXPECT_EQ(budgets::budget_of("no-such-command"), milliseconds{0});
}

} // namespace
} // namespace quorvel::testing
