// The parts of `Socket` that are the same on every system; closing the handle is each system's own.

#include "platform.h"

#include <utility>

namespace quorvel::platform {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        Socket discarded(handle_); // closes the connection held so far
        handle_ = other.release();
    }
    return *this;
}

Socket::Handle Socket::release() {
    return std::exchange(handle_, invalid_handle);
}

} // namespace quorvel::platform
