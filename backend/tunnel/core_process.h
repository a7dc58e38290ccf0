#pragma once

// The life of the tunnel core: `connect_vpn` brings the tunnel up from nothing and proves that it
// works, `stop_vpn` tears everything down, and the routing check runs only the preparation half.

#include "command.h"
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace quorvel {

// Ends every core process of ours (either image, in our runtime folder or the older
// installation's, known by its full image path), switches the system proxy off, resets the
// runtime state and logs "VPN stopped". Fails, changing nothing else, when a core of ours still
// runs afterwards (an elevated core that this process may not end, say).
Status stop_vpn();

// Ends every core of ours and returns the ids of those still running afterwards.
using CoreEnder = std::function<std::vector<std::uint32_t>()>;

// `stop_vpn` with the given way of ending the cores.
Status stop_vpn_with(const CoreEnder& end_cores);

// The ids of the cores of ours still running: the processes `stop_vpn` ends.
std::vector<std::uint32_t> running_cores();

// The clean-up after a session that ended with the tunnel up (a crash, a kill, a power loss):
// ends a leftover core of ours, switches the system proxy off only while it still points at our
// port, and records disconnected. It starts nothing and asks nothing of the network. Fails,
// leaving the record as it was, when a core of ours outlives it. The caller holds the tunnel lock.
Status clean_up_after_session();

// That clean-up once per logon (see logon_marker.h): skipped when this logon's has run already,
// recorded when it succeeds. The caller holds the tunnel lock.
Status clean_up_once_for_this_logon();

// The logon guard's work: the clean-up once for this logon, under the tunnel lock.
Status clean_up_at_logon();

// Copies any missing core file into the runtime folder from the fallback folders and returns the
// full path of the runtime folder's core executable.
Result<std::filesystem::path> ensure_runtime_files();

// Stops whatever runs, then starts the core and verifies the route.
Status connect_vpn();

// The commands "connect", "disconnect" and "check-app-routing".
CommandResult connect_command(const Arguments& arguments);
CommandResult disconnect_command(const Arguments& arguments);
CommandResult check_app_routing_command(const Arguments& arguments);

} // namespace quorvel
