// The parts of `Socket` and `OutputFile` that are the same on every system: moving and releasing
// the handle they own. Closing it is each system's own.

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

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        OutputFile discarded(handle_); // closes the file held so far
        handle_ = other.release();
    }
    return *this;
}

OutputFile::Handle OutputFile::release() {
    return std::exchange(handle_, invalid_handle);
}

} // namespace quorvel::platform
