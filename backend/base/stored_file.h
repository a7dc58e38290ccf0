#pragma once

// Replacing the backend's own files. A replaced file is never seen half written: the bytes go to
// a temporary file in the same folder, are flushed, and the temporary file is renamed over the
// old one.

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform.h"

namespace quorvel {

using platform::FileAccess;

// Replaces `path` with `bytes` atomically; on failure the old file is left as it was.
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    FileAccess access = FileAccess::Shared);

// Test seam: when set, runs after the temporary file is complete and before the rename; an error
// it returns aborts the replacement as a real failure there would. Only builds that honour test
// hooks run it.
void set_replace_fault_for_tests(std::function<Status()> fault);

} // namespace quorvel
