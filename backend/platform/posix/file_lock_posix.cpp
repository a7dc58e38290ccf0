// Locks between processes on POSIX: flock on a file of our own. The lock belongs to the open file,
// so every holder opens the file anew and threads exclude each other like processes do.

#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quorvel::platform {

Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& path, bool wait) {
    constexpr mode_t owner_only = 0600;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, owner_only);
    if (fd < 0) {
        return fail(os_error_text(errno));
    }
    int operation = wait ? LOCK_EX : (LOCK_EX | LOCK_NB);
    while (::flock(fd, operation) != 0) {
        int code = errno;
        if (code == EINTR) {
            continue;
        }
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return std::optional<FileLock>{};
        }
        return fail(os_error_text(code));
    }
    return std::optional<FileLock>(FileLock(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_)); // closing the last descriptor releases the lock
    }
}

} // namespace quorvel::platform
