// Shortcuts on POSIX, our own stand-in for the shell links of Windows: a ".lnk" file is text whose
// first line is the path it points at, so that tests and the demo can lay out shortcuts to
// programs, folders and documents just as a Windows desktop holds them.

#include "platform.h"

#include <system_error>

namespace quorvel::platform {
namespace {

// Far more than any path; a bigger file is no stand-in shortcut and is not read.
constexpr std::uintmax_t largest_shortcut = 64 * 1024;

} // namespace

ShortcutReader::ShortcutReader() : usable_(true) {}

ShortcutReader::~ShortcutReader() = default;

std::optional<std::filesystem::path> ShortcutReader::target(const std::filesystem::path& shortcut) const {
    std::error_code error;
    auto size = std::filesystem::file_size(shortcut, error);
    if (!usable_ || error || size > largest_shortcut) {
        return std::nullopt;
    }
    auto text = read_whole_file(shortcut);
    if (!text) {
        return std::nullopt;
    }
    std::string_view line(*text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return path_from_utf8(line);
}

} // namespace quorvel::platform
