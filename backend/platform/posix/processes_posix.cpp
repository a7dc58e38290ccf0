// Processes on POSIX.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <sys/types.h>

namespace quorvel::platform {

bool process_alive(std::uint32_t pid) {
    // kill() treats 0 and negative ids as process groups, so such ids are never asked about.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // Signal 0 only checks: success, or a refusal for lack of permission, both mean the process
    // exists; only "no such process" means it is gone.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) {
        return true;
    }
    return errno == EPERM;
}

} // namespace quorvel::platform
