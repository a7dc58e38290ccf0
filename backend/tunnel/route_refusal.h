#pragma once

// Why the VPN server did not carry the route check, in the user's words, told from the core's own
// error line of that connect: the route check itself only sees that nothing came back.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Joins a failed route check's message and its cause; the client shows the cause beside its own
// text for the route error.
inline constexpr std::string_view route_cause_marker = " Причина: ";

// The cause of a refused route from the last error the core wrote during this connect (nothing
// when it wrote none), for a server reached with REALITY or not.
std::string route_refusal_cause(const std::optional<std::string>& core_error, bool reality);

} // namespace quorvel
