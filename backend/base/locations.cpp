#include "locations.h"

#include "path_entries.h"
#include "platform.h"
#include "text.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

constexpr std::string_view data_folder_name = "QuorvelUnified";
constexpr std::string_view logs_folder_name = "logs";
constexpr std::string_view runtime_folder_name = "runtime";

std::filesystem::path fixed_vpn_folder() {
    return platform::system_drive_root() / "VPN";
}

std::filesystem::path runtime_assets_below(const std::filesystem::path& folder) {
    return folder / "runtime_assets" / "sing-box";
}

// The folder the data folder lies in, from which `check_elevated_write` looks for links.
std::optional<std::filesystem::path> data_root() {
    auto base = platform::known_folder(platform::KnownFolder::LocalAppData);
    return base ? base : platform::known_folder(platform::KnownFolder::Profile);
}

// An elevated backend makes no folder through a link; the folder is still named, so reads go on
// as before and the write that would follow is refused by its own check, with the reason. A folder
// that is there needs no making, nor the rights test.
Result<std::filesystem::path> created(std::filesystem::path folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error) || !check_elevated_write(folder)) {
        return folder;
    }
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(platform::os_error_text(error));
    }
    return folder;
}

bool is_fixed_folder(const std::filesystem::path& folder) {
    auto normal = folder.lexically_normal();
    return normal == legacy_runtime_dir().lexically_normal() ||
           normal == development_runtime_assets_dir().lexically_normal();
}

// Logs a refusal the first time this process meets it.
void log_untrusted_once(const std::filesystem::path& entry, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    // The whole line is the key, so the same entry refused for a different reason is logged again.
    auto line = "ignored untrusted " + platform::path_to_utf8(entry) + ": " + reason;
    {
        // The lock covers only the set; it is released before the file is written, so slow disk
        // access does not hold up other threads.
        std::lock_guard lock(mutex);
        if (!logged.insert(line).second) {
            return;
        }
    }
    append_log(backend_log_name, line);
}

Result<std::filesystem::path> data_subdir(std::string_view name) {
    auto data = data_dir();
    if (!data) {
        return data;
    }
    return created(*data / name);
}

} // namespace

Result<std::filesystem::path> data_dir() {
    auto base = data_root();
    if (!base) {
        return fail("cannot resolve data directory");
    }
    return created(*base / data_folder_name);
}

Result<std::filesystem::path> logs_dir() {
    return data_subdir(logs_folder_name);
}

Result<std::filesystem::path> user_runtime_dir() {
    return data_subdir(runtime_folder_name);
}

Result<std::filesystem::path> runtime_dir() {
    return core_kept_protected() ? protected_dir() : user_runtime_dir();
}

Result<std::filesystem::path> machine_data_dir() {
    auto folder = platform::known_folder(platform::KnownFolder::ProgramData);
    if (!folder) {
        return fail("cannot resolve the machine's data directory");
    }
    return *folder;
}

Result<std::filesystem::path> protected_dir_path() {
    auto machine = machine_data_dir();
    if (!machine) {
        return machine;
    }
    auto user = platform::current_user_id();
    if (!user) {
        return std::unexpected(user.error());
    }
    return *machine / protected_folder_name / platform::path_from_utf8(*user);
}

Result<std::filesystem::path> protected_dir() {
    auto folder = protected_dir_path();
    if (!folder) {
        return folder;
    }
    for (const auto& level : {folder->parent_path(), *folder}) {
        std::error_code error;
        if (std::filesystem::is_directory(level, error)) {
            continue;
        }
        if (auto made = platform::make_protected_folder(level); !made) {
            return std::unexpected(made.error());
        }
    }
    return folder;
}

bool core_kept_protected() {
#ifdef _WIN32
    return platform::process_is_elevated();
#else
    return platform::test_hook_variable("QUORVEL_TEST_ELEVATED").has_value();
#endif
}

bool runs_from_protected_copy() {
    auto executable = platform::executable_path();
    auto copy = protected_dir_path();
    if (!executable || !copy) {
        return false;
    }
    auto folder = executable->parent_path().lexically_normal();
    auto expected = copy->lexically_normal();
#ifdef _WIN32
    // Windows compares names without regard to case.
    return ascii_lowercase(platform::path_to_utf8(folder)) ==
           ascii_lowercase(platform::path_to_utf8(expected));
#else
    return folder == expected;
#endif
}

std::vector<std::filesystem::path> runtime_asset_dirs() {
    std::vector<std::filesystem::path> folders;
    auto executable = platform::executable_path();
    if (executable && executable->has_parent_path()) {
        auto folder = executable->parent_path();
        folders.push_back(folder);
        folders.push_back(runtime_assets_below(folder));
    }
    folders.push_back(development_runtime_assets_dir());
    return folders;
}

bool entry_exists(const std::filesystem::path& path) {
    std::error_code error;
    // The overload with an error code returns false on failure instead of throwing.
    return std::filesystem::exists(path, error);
}

std::optional<std::filesystem::path> find_entry(std::string_view name,
                                                const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders) {
        auto candidate = folder / name;
        // Existence is tested before trust, so a file that is simply absent is not logged as
        // refused.
        if (!entry_exists(candidate)) {
            continue;
        }
        if (is_fixed_folder(folder) && !fixed_entry_trusted(candidate)) {
            continue;
        }
        return candidate;
    }
    return std::nullopt;
}

bool fixed_entry_trusted(const std::filesystem::path& entry) {
    auto trusted = platform::check_path_trusted(entry, platform::system_drive_root());
    if (!trusted) {
        log_untrusted_once(entry, trusted.error().message);
    }
    return trusted.has_value();
}

std::filesystem::path legacy_state_file() {
    return fixed_vpn_folder() / "QuorvelWindowsClient" / state_file_name;
}

std::filesystem::path legacy_runtime_dir() {
    return fixed_vpn_folder() / "QuorvelWindowsClient" / "runtime";
}

std::filesystem::path development_runtime_assets_dir() {
    return runtime_assets_below(fixed_vpn_folder() / "QuorvelUnified");
}

Status check_elevated_write(const std::filesystem::path& path) {
    if (!core_kept_protected()) {
        return {};
    }
    auto root = data_root();
    if (!root || !platform::entries_from(*root, path)) {
        return {};
    }
    // Checked just before each write, by name. What remains is a link made in the moment between
    // this check and the write; the writers open files by name, not through the folder handles
    // looked at here, so that moment cannot be closed without a writer of its own.
    if (auto clear = platform::check_no_links(path, *root); !clear) {
        return fail("refused to write " + platform::path_to_utf8(path) +
                    " with administrator rights: " + clear.error().message);
    }
    return {};
}

void append_log(std::string_view file_name, std::string_view message) {
    auto folder = logs_dir();
    if (!folder) {
        return;
    }
    auto file = *folder / file_name;
    if (!check_elevated_write(file)) {
        return;
    }
    std::string line = std::to_string(unix_now());
    line.insert(0, 1, '[');
    line.append("] ").append(message);
    line.push_back('\n');
    // Logging never fails a command: a lost line is the whole cost of a failure here.
    (void)platform::append_to_file(file, line);
}

std::uint64_t unix_now() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A negative count would wrap to a huge number in the unsigned cast, hence the test first.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

} // namespace quorvel
