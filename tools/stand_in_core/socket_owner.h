#pragma once

// The program on this machine that opened a loopback connection to one of our listeners, found
// the way the core finds it. On Linux the connection's entry in /proc/net/tcp gives the socket's
// inode, and the process holding that inode among its open files is the owner; on Windows the
// system's TCP table names the owning process, whose image name is asked for.

#include "net.h"

#include <expected>
#include <string>

namespace quorvel::stand_in {

// The executable's file name (without its folder) of the process that owns the other end of the
// accepted IPv4 connection `client`, or why it cannot be named.
std::expected<std::string, std::string> socket_owner_name(net::Handle client);

} // namespace quorvel::stand_in
