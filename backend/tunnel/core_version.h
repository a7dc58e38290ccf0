#pragma once

// The installed core's version, read from its "version" command, so that the configuration
// written for it holds only members that version takes. The answer is kept for as long as the
// core's file stays the same (path, size and modification time), so the core runs once per
// installed file, not once per connect.

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct CoreVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;

    auto operator<=>(const CoreVersion&) const = default;
};

// The version from the first line of the core's "version" output ("sing-box version 1.12.4",
// possibly with a pre-release suffix such as "-beta.3"), or nothing when it has no such line.
std::optional<CoreVersion> parse_core_version(std::string_view output);

// The version a release's tag names ("v1.13.2", or without the "v"; a suffix after the patch
// number, such as "-beta.1", is ignored), or nothing when it names none.
std::optional<CoreVersion> parse_release_tag(std::string_view tag);

// "1.13.2".
std::string version_text(const CoreVersion& version);

// Runs `core` "version" in its own folder unless the same file was asked before. Nothing when the
// file is missing, cannot be run, fails, or prints no version.
std::optional<CoreVersion> installed_core_version(const std::filesystem::path& core);

} // namespace quorvel
