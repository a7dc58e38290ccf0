// Paths as text on Windows: a path's native form is UTF-16, converted to and from UTF-8 by the
// system, never through the ANSI code page.

#include "platform.h"
#include "win32_text.h"

namespace quorvel::platform {

std::string path_to_utf8(const std::filesystem::path& path) {
    return win32::to_utf8(path.native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(win32::to_wide(text));
}

} // namespace quorvel::platform
