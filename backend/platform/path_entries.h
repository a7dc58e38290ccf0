#pragma once

// The entries a path passes through below a folder, shared by the systems' link checks.

#include <filesystem>
#include <optional>
#include <vector>

namespace quorvel::platform {

// `root` itself and then each entry from it down to `path`, top first; nothing when `path` does
// not lie below `root` (or is not `root`). Compared as names alone, as they are written.
inline std::optional<std::vector<std::filesystem::path>> entries_from(const std::filesystem::path& root,
                                                                      const std::filesystem::path& path) {
    auto top = root.lexically_normal();
    auto relative = path.lexically_normal().lexically_relative(top);
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    std::vector<std::filesystem::path> entries{top};
    for (const auto& part : relative) {
        if (part != ".") {
            entries.push_back(entries.back() / part);
        }
    }
    return entries;
}

} // namespace quorvel::platform
