#pragma once

// The name of the scheduled task that starts the backend with administrator rights for one user,
// which the backend registers and the client runs: the prefix followed by the user's SID, so that
// every user of a machine has a task of their own.
//
// Shared by both programs as a header of constants only: no code is linked across them.

#include <cstdint>
#include <string_view>

namespace quorvel::elevated_task {

inline constexpr std::string_view name_prefix = "QuorvelVPN elevated start ";

// The arguments the task gives the backend: the daemon on its usual port.
inline constexpr std::uint16_t daemon_port = 46721;
inline constexpr std::string_view daemon_arguments = "serve 46721";

} // namespace quorvel::elevated_task
