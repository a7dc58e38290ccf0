/*
 * Serialises users of the local proxy port with an exclusive flock on a temporary-folder file
 * named after the port, held for as long as the descriptor stays open.
 */
#include "local_proxy_port_lock.h"

#include "locations.h"
#include "platform.h"

#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace quorvel::testing {

int lock_local_proxy_port() {
    constexpr mode_t everyone_may_lock = 0666;
    auto path = std::filesystem::temp_directory_path() /
                ("quorvel-port-" + std::to_string(local_proxy_port) + ".lock");
    // The flock belongs to the open file, so without O_CLOEXEC a program started by the test would
    // inherit it and keep the lock after this descriptor closes.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, everyone_may_lock);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + platform::path_to_utf8(path));
    }
    return fd;
}

LocalProxyPortLock::~LocalProxyPortLock() {
    ::close(fd_);
}

} // namespace quorvel::testing
