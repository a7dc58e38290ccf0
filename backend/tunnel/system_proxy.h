#pragma once

// The per-user system proxy that points browsers at the core's local port in the site-routing
// modes. Switching off always removes the server and its exceptions, whatever they held.

#include "result.h"

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view proxy_enable_value = "ProxyEnable";
inline constexpr std::string_view proxy_server_value = "ProxyServer";
inline constexpr std::string_view proxy_override_value = "ProxyOverride";
inline constexpr std::string_view proxy_override_local = "<local>";

// While the proxy is on, a RunOnce entry of this name runs "<backend> status" at the user's next
// logon, whose reconciliation switches the proxy off when no core runs: browsers are not left
// pointing at a dead port after a crash, a kill, a power loss or a logoff.
inline constexpr std::string_view proxy_guard_entry = "QuorvelProxyGuard";

// "127.0.0.1:" followed by the local proxy port.
std::string local_proxy_server();

// The command line of the guard: the running backend's path in quotes, then "status". Fails when
// the path of the running executable cannot be determined.
Result<std::string> proxy_guard_command();

// On: the guard entry first (its failure ends the call: the proxy is never on without it), then
// "ProxyEnable" 1, "ProxyServer" the local proxy, "ProxyOverride" "<local>", in this order; the
// first failing write ends the call without the change notice. Off: "ProxyEnable" 0 (a failure
// ends the call), then both strings and the guard entry deleted (failures ignored). Each success
// is announced.
Status set_system_proxy(bool enabled);

// Whether "ProxyEnable" holds a non-zero 32-bit number (either byte order); anything else,
// including a missing value, is off. Never fails.
bool query_system_proxy();

} // namespace quorvel
