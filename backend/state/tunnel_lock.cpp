#include "tunnel_lock.h"

#include "locations.h"

namespace quorvel {
namespace {

Result<std::optional<platform::FileLock>> lock_file(bool wait) {
    auto folder = data_dir();
    if (!folder) {
        return fail(folder.error().message);
    }
    auto path = *folder / tunnel_lock_file_name;
    if (auto allowed = check_elevated_write(path); !allowed) {
        return std::unexpected(allowed.error());
    }
    return platform::FileLock::acquire(path, wait);
}

} // namespace

Result<TunnelLock> TunnelLock::acquire() {
    auto lock = lock_file(true);
    if (!lock) {
        return fail(lock.error().message);
    }
    if (!*lock) {
        return fail("cannot lock " + std::string(tunnel_lock_file_name));
    }
    return TunnelLock(std::move(**lock));
}

Result<std::optional<TunnelLock>> TunnelLock::try_acquire() {
    auto lock = lock_file(false);
    if (!lock) {
        return fail(lock.error().message);
    }
    if (!*lock) {
        return std::optional<TunnelLock>{};
    }
    return std::optional<TunnelLock>(TunnelLock(std::move(**lock)));
}

} // namespace quorvel
