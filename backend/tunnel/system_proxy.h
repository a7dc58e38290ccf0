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

// While the proxy is on, a RunOnce entry of this name runs the logon guard at the user's next
// logon: browsers are not left pointing at a dead port after a crash, a kill, a power loss or a
// logoff. The guard only cleans up (see `clean_up_at_logon`); it never brings the tunnel back,
// which would leave it running with no client to show or watch it.
inline constexpr std::string_view proxy_guard_entry = "QuorvelProxyGuard";

// The guard is a program of its own beside the backend: a windowless one, so that nothing flashes
// on the screen at logon, where the console backend would open a console window.
inline constexpr std::string_view logon_guard_program_stem = "quorvel_logon_guard";

// "127.0.0.1:" followed by the local proxy port.
std::string local_proxy_server();

// The command line of the guard: the path of the guard program beside the running backend, in
// quotes. Fails when the path of the running executable cannot be determined.
Result<std::string> proxy_guard_command();

// Whether the system proxy is on and points at our local port (not at a proxy of the user's).
bool system_proxy_is_ours();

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
