// Secrets' bytes from the kernel's generator.

#include "platform.h"

#include <cerrno>
#include <sys/random.h>

namespace quorvel::platform {

Status random_bytes(std::span<unsigned char> bytes) {
    while (!bytes.empty()) {
        ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return fail(os_error_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

} // namespace quorvel::platform
