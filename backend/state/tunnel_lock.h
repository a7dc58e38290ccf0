#pragma once

// One command at a time changes the tunnel: the core process, the system proxy and the runtime
// state. Connect, disconnect, the runtime installation and the repairs inside `status` hold this
// lock; read-only commands never take it. It is a lock file in the data folder, so a one-shot run
// of the backend beside the daemon waits for the daemon's command and the other way round, and
// the daemon's own threads wait for each other in the same way.

#include "platform.h"
#include "result.h"

#include <optional>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view tunnel_lock_file_name = "tunnel.lock";

class TunnelLock {
public:
    // Waits until no other holder is left. Fails when the data folder cannot be resolved or the
    // lock file cannot be opened.
    static Result<TunnelLock> acquire();
    // Nothing when another command holds the lock at this moment.
    static Result<std::optional<TunnelLock>> try_acquire();

private:
    explicit TunnelLock(platform::FileLock lock) : lock_(std::move(lock)) {}
    platform::FileLock lock_;
};

} // namespace quorvel
