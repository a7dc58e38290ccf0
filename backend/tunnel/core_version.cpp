#include "core_version.h"

#include "platform.h"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

constexpr std::string_view version_prefix = "sing-box version ";
constexpr std::string_view version_command = "version";
constexpr std::string_view release_tag_prefix = "v";

// What identifies one installed file of the core: a reinstall changes its size or time.
struct FileState {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;

    bool operator==(const FileState&) const = default;
};

struct KnownVersion {
    FileState file;
    std::optional<CoreVersion> version;
};

// Reads the number at the start of `text` and drops it and one following `separator`.
std::optional<int> take_number(std::string_view& text, char separator) {
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (!text.empty() && text.front() == separator) {
        text.remove_prefix(1);
    }
    return value;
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

std::optional<CoreVersion> ask_core(const std::filesystem::path& core) {
    auto run = platform::run_and_wait(core, {std::string(version_command)}, core.parent_path());
    if (!run || run->exit_code != 0) {
        return std::nullopt;
    }
    return parse_core_version(run->standard_output);
}

// "MAJOR.MINOR.PATCH" at the start of `line`, with anything after the patch number ignored.
std::optional<CoreVersion> parse_version_numbers(std::string_view line) {
    CoreVersion version;
    auto major = take_number(line, '.');
    auto minor = take_number(line, '.');
    auto patch = take_number(line, '-');
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

} // namespace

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
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

std::optional<CoreVersion> installed_core_version(const std::filesystem::path& core) {
    // Daemon threads share what is known; the core is asked outside the lock, and two threads
    // asking about a new file at once both run it, which is harmless.
    static std::mutex mutex;
    static std::map<std::filesystem::path, KnownVersion> known;

    auto state = file_state(core);
    if (!state) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex);
        if (auto found = known.find(core); found != known.end() && found->second.file == *state) {
            return found->second.version;
        }
    }
    auto version = ask_core(core);
    if (version) {
        // An unknown answer is asked again next time: the core may have failed for a passing reason.
        std::lock_guard lock(mutex);
        known[core] = KnownVersion{*state, version};
    }
    return version;
}

} // namespace quorvel
