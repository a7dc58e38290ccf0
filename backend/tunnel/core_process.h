#pragma once

// The life of the tunnel core: `connect_vpn` brings the tunnel up from nothing and proves that it
// works, `stop_vpn` tears everything down, and the routing check runs only the preparation half.

#include "command.h"
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quorvel {

// Ends every core of ours (either image, in our runtime folder or the older installation's,
// known by its full image path), switches the system proxy off, resets the runtime state and
// logs "VPN stopped".
Status stop_vpn();

// The ids of the cores of ours still running: the processes `stop_vpn` ends.
std::vector<std::uint32_t> running_cores();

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
