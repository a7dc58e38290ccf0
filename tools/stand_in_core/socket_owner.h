#pragma once

// The program on this machine that opened a loopback connection to one of our listeners, found
// the way the core finds it on Linux: the connection's entry in /proc/net/tcp gives the socket's
// inode, and the process holding that inode among its open files is the owner.

#include <optional>
#include <string>

namespace quorvel::stand_in {

// The executable's file name (without its folder) of the process that owns the other end of the
// accepted IPv4 connection `client`, or nothing when it cannot be found.
std::optional<std::string> socket_owner_name(int client);

} // namespace quorvel::stand_in
