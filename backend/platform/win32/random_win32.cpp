// Secrets' bytes from the system's preferred generator of CNG (BCrypt).

#include "platform.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>
#include <string>

namespace quorvel::platform {

Status random_bytes(std::span<unsigned char> bytes) {
    while (!bytes.empty()) {
        // BCryptGenRandom takes a 32-bit length.
        const auto length =
            static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
        NTSTATUS status = ::BCryptGenRandom(nullptr, bytes.data(), length, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            // An NTSTATUS, which the system's message table of error codes does not name.
            return fail("the system's random generator failed with status " +
                        std::to_string(static_cast<unsigned long>(status)));
        }
        bytes = bytes.subspan(length);
    }
    return {};
}

} // namespace quorvel::platform
