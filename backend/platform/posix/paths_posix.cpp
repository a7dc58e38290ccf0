// Paths as text on POSIX: a path's native form is its bytes, which the backend takes as UTF-8.

#include "platform.h"

namespace quorvel::platform {

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::filesystem::path::string_type(text));
}

} // namespace quorvel::platform
