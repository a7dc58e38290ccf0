#include "core_version.h"

#include "locations.h"
#include "platform.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

constexpr std::string_view version_prefix = "sing-box version ";
constexpr std::string_view tags_prefix = "Tags: ";
constexpr char tag_separator = ',';
constexpr std::string_view version_command = "version";
constexpr std::string_view release_tag_prefix = "v";

// What identifies one installed file of the core: a reinstall changes its size or time.
struct FileState {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;

    bool operator==(const FileState&) const = default;
};

struct KnownBuild {
    FileState file;
    CoreBuildInfo build;
};

constexpr char version_separator = '.';
constexpr char pre_release_separator = '-';
constexpr char identifier_separator = '.';
constexpr std::string_view identifier_characters =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
constexpr std::string_view pre_release_characters =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-.";

bool is_digit(char character) {
    return character >= '0' && character <= '9';
}

bool is_number(std::string_view identifier) {
    return std::ranges::all_of(identifier, is_digit);
}

// Reads the digits at the start of `text` and drops them; nothing when there are none or the
// number does not fit.
std::optional<int> take_number(std::string_view& text) {
    if (text.empty() || !is_digit(text.front())) {
        return std::nullopt;
    }
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{}) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// Drops `character` from the start of `text` when it is there.
bool take(std::string_view& text, char character) {
    if (text.empty() || text.front() != character) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// The next identifier of a pre-release part, dropped from `text` with its separator.
std::string_view take_identifier(std::string_view& text) {
    auto end = text.find(identifier_separator);
    auto identifier = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return identifier;
}

// Numbers by value (any number of digits), below every word; words in ASCII order. Numbers of the
// same value written with different leading zeros (which semantic versioning does not allow)
// still order, by their text, so the order agrees with equality.
std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
    const bool left_number = is_number(left);
    const bool right_number = is_number(right);
    if (left_number != right_number) {
        return left_number ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (left_number) {
        auto significant = [](std::string_view digits) {
            return digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        };
        auto left_value = significant(left);
        auto right_value = significant(right);
        if (left_value.size() != right_value.size()) {
            return left_value.size() <=> right_value.size();
        }
        if (auto order = left_value <=> right_value; order != 0) {
            return order;
        }
    }
    return left <=> right;
}

std::optional<FileState> file_state(const std::filesystem::path& file) {
    std::error_code error;
    FileState state;
    state.size = std::filesystem::file_size(file, error);
    if (error) {
        return std::nullopt;
    }
    state.modified = std::filesystem::last_write_time(file, error);
    if (error) {
        return std::nullopt;
    }
    return state;
}

std::optional<CoreBuildInfo> ask_core(const std::filesystem::path& core) {
    auto run = platform::run_and_wait(
        core, {std::string(version_command), std::string(core_disable_color_flag)}, core.parent_path());
    if (!run || run->exit_code != 0) {
        return std::nullopt;
    }
    auto version = parse_core_version(run->standard_output);
    if (!version) {
        return std::nullopt;
    }
    return CoreBuildInfo{*version, parse_core_tags(run->standard_output)};
}

// "MAJOR.MINOR.PATCH", with a pre-release part after "-", at the start of `line`; what follows
// (build metadata after "+", the rest of the line) is not part of the version.
std::optional<CoreVersion> parse_version_numbers(std::string_view line) {
    auto major = take_number(line);
    if (!major || !take(line, version_separator)) {
        return std::nullopt;
    }
    auto minor = take_number(line);
    if (!minor || !take(line, version_separator)) {
        return std::nullopt;
    }
    auto patch = take_number(line);
    if (!patch) {
        return std::nullopt;
    }
    CoreVersion version{*major, *minor, *patch};
    if (take(line, pre_release_separator)) {
        auto pre_release = PreRelease::from(line.substr(0, line.find_first_not_of(pre_release_characters)));
        if (!pre_release || pre_release->empty()) {
            return std::nullopt;
        }
        version.pre_release = *pre_release;
    }
    return version;
}

} // namespace

std::optional<PreRelease> PreRelease::from(std::string_view text) {
    if (text.size() > capacity) {
        return std::nullopt;
    }
    for (std::size_t start = 0; !text.empty();) {
        auto end = text.find(identifier_separator, start);
        auto identifier = text.substr(start, end == std::string_view::npos ? end : end - start);
        if (identifier.empty() ||
            identifier.find_first_not_of(identifier_characters) != std::string_view::npos) {
            return std::nullopt;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    PreRelease pre_release;
    std::ranges::copy(text, pre_release.characters_.begin());
    pre_release.size_ = static_cast<std::uint8_t>(text.size());
    return pre_release;
}

std::strong_ordering PreRelease::operator<=>(const PreRelease& other) const {
    if (empty() || other.empty()) {
        return empty() <=> other.empty(); // a release is above its pre-releases
    }
    std::string_view left = text();
    std::string_view right = other.text();
    while (!left.empty() && !right.empty()) {
        if (auto order = compare_identifiers(take_identifier(left), take_identifier(right)); order != 0) {
            return order;
        }
    }
    return left.size() <=> right.size();
}

std::strong_ordering CoreVersion::operator<=>(const CoreVersion& other) const {
    if (auto order = major <=> other.major; order != 0) {
        return order;
    }
    if (auto order = minor <=> other.minor; order != 0) {
        return order;
    }
    if (auto order = patch <=> other.patch; order != 0) {
        return order;
    }
    return pre_release <=> other.pre_release;
}

std::optional<CoreVersion> parse_core_version(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    if (!line.starts_with(version_prefix)) {
        return std::nullopt;
    }
    line.remove_prefix(version_prefix.size());
    return parse_version_numbers(line);
}

std::optional<CoreVersion> parse_release_tag(std::string_view tag) {
    if (tag.starts_with(release_tag_prefix)) {
        tag.remove_prefix(release_tag_prefix.size());
    }
    return parse_version_numbers(tag);
}

std::string version_text(const CoreVersion& version) {
    std::string text = std::to_string(version.major) + version_separator + std::to_string(version.minor) +
                       version_separator + std::to_string(version.patch);
    if (!version.pre_release.empty()) {
        text.append(1, pre_release_separator).append(version.pre_release.text());
    }
    return text;
}

std::vector<std::string> parse_core_tags(std::string_view output) {
    std::vector<std::string> tags;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (!line.starts_with(tags_prefix)) {
            continue;
        }
        line.remove_prefix(tags_prefix.size());
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        while (!line.empty()) {
            auto comma = line.find(tag_separator);
            if (auto tag = line.substr(0, comma); !tag.empty()) {
                tags.emplace_back(tag);
            }
            line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
        }
        break;
    }
    return tags;
}

bool CoreBuildInfo::has_tag(std::string_view tag) const {
    return std::ranges::find(tags, tag) != tags.end();
}

std::optional<CoreBuildInfo> installed_core_build(const std::filesystem::path& core) {
    // Daemon threads share what is known; the core is asked outside the lock, and two threads
    // asking about a new file at once both run it, which is harmless.
    static std::mutex mutex;
    static std::map<std::filesystem::path, KnownBuild> known;

    auto state = file_state(core);
    if (!state) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex);
        if (auto found = known.find(core); found != known.end() && found->second.file == *state) {
            return found->second.build;
        }
    }
    auto build = ask_core(core);
    if (build) {
        // An unknown answer is asked again next time: the core may have failed for a passing reason.
        std::lock_guard lock(mutex);
        known[core] = KnownBuild{*state, *build};
    }
    return build;
}

std::optional<CoreVersion> installed_core_version(const std::filesystem::path& core) {
    auto build = installed_core_build(core);
    if (!build) {
        return std::nullopt;
    }
    return build->version;
}

} // namespace quorvel
