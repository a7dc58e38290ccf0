#pragma once

// The installed core's version, read from its "version" command, so that the configuration
// written for it holds only members that version takes. The answer is kept for as long as the
// core's file stays the same (path, size and modification time), so the core runs once per
// installed file, not once per connect.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The pre-release part of a version, after its "-" ("beta.1" of "1.14.0-beta.1"); empty for a
// release. Held in place rather than in a string, so that versions stay values the compiler can
// make constants of (singbox_config.h names some); a longer one is no version we read.
class PreRelease {
public:
    static constexpr std::size_t capacity = 64;

    constexpr PreRelease() = default;

    // Nothing unless `text` is dot-separated identifiers of ASCII letters, digits and "-", none
    // empty, at most `capacity` characters in all. The empty text is the release's.
    static std::optional<PreRelease> from(std::string_view text);

    constexpr std::string_view text() const { return {characters_.data(), size_}; }
    constexpr bool empty() const { return size_ == 0; }

    constexpr bool operator==(const PreRelease&) const = default;
    // Semantic versioning's precedence, with an empty (release) part above every pre-release:
    // identifiers from the left, numbers by value and below words, words in ASCII order, and the
    // shorter list first when one begins the other.
    std::strong_ordering operator<=>(const PreRelease& other) const;

private:
    std::array<char, capacity> characters_{};
    std::uint8_t size_ = 0;
};

struct CoreVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    PreRelease pre_release{};

    constexpr bool operator==(const CoreVersion&) const = default;
    // Semantic versioning's order: a pre-release comes before its release ("1.14.0-beta.1" <
    // "1.14.0" < "1.14.1-alpha.1"). Build metadata after "+" is never kept.
    std::strong_ordering operator<=>(const CoreVersion& other) const;
};

// The version from the first line of the core's "version" output ("sing-box version 1.12.4",
// possibly with a pre-release part such as "-beta.3"), or nothing when it has no such line.
std::optional<CoreVersion> parse_core_version(std::string_view output);

// The version a release's tag names ("v1.13.2", or without the "v", or with a pre-release part
// such as "v1.14.0-beta.1"), or nothing when it names none.
std::optional<CoreVersion> parse_release_tag(std::string_view tag);

// "1.13.2", or "1.14.0-beta.1" for a pre-release: the form tags and the core print.
std::string version_text(const CoreVersion& version);

// The build tags the core's "version" output lists on its "Tags: " line ("with_gvisor,with_quic,
// ..."), in its order; none when it has no such line.
std::vector<std::string> parse_core_tags(std::string_view output);

// The tag of the builds that include the control API (connections and their bytes over local HTTP).
inline constexpr std::string_view core_control_api_tag = "with_clash_api";

// What the installed core says of itself.
struct CoreBuildInfo {
    CoreVersion version;
    std::vector<std::string> tags;

    bool has_tag(std::string_view tag) const;
    bool operator==(const CoreBuildInfo&) const = default;
};

// Runs `core` "version" in its own folder unless the same file was asked before. Nothing when the
// file is missing, cannot be run, fails, or prints no version.
std::optional<CoreBuildInfo> installed_core_build(const std::filesystem::path& core);

// The version of `installed_core_build`.
std::optional<CoreVersion> installed_core_version(const std::filesystem::path& core);

} // namespace quorvel
