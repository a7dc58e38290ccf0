#include "core_process.h"

#include "app_config.h"
#include "core_steps.h"
#include "locations.h"
#include "logon_marker.h"
#include "platform.h"
#include "protected_copy.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "system_proxy.h"
#include "text.h"
#include "tunnel_lock.h"
#include "vless_link.h"

#include <algorithm>
#include <array>
#include <thread>

namespace quorvel {
namespace {

struct CoreImage {
    std::string_view name;
    std::filesystem::path folder;
};

// The cores of ours: either image in our runtime folders (the user's, and the protected one that
// an elevated backend runs the core from), and in the runtime folder of the older installation,
// whose core is ours too. Cores are known by their full image path alone, so a program of the
// same name elsewhere (another tool's core, another user's) is never touched. A runtime folder
// that cannot be resolved holds nothing of ours.
std::vector<CoreImage> core_images() {
    std::vector<std::filesystem::path> folders;
    if (auto runtime = user_runtime_dir()) {
        folders.push_back(*runtime);
    }
    if (auto copy = protected_dir_path()) {
        folders.push_back(*copy);
    }
    folders.push_back(legacy_runtime_dir());
    std::vector<CoreImage> images;
    for (const auto& folder : folders) {
        for (auto name : {core_executable_name, legacy_core_executable_name}) {
            images.push_back({name, folder});
        }
    }
    return images;
}

// Ends the cores; a core that outlives it still carries traffic, so that fails, with a line in
// the log naming the ones left.
Status end_cores_or_fail(const CoreEnder& end_cores) {
    auto left = end_cores();
    if (left.empty()) {
        return {};
    }
    std::string message(message_core_not_stopped_prefix);
    for (std::size_t i = 0; i < left.size(); ++i) {
        message += (i == 0 ? "" : ", ") + std::to_string(left[i]);
    }
    append_log(backend_log_name, message);
    return fail(message);
}

using Clock = std::chrono::steady_clock;

// Waits up to `core_stop_grace` for the processes to be gone.
void wait_for_end(const std::vector<std::uint32_t>& pids) {
    auto deadline = Clock::now() + core_stop_grace;
    for (auto pid : pids) {
        while (platform::process_alive(pid) && Clock::now() < deadline) {
            std::this_thread::sleep_for(core_stop_poll);
        }
    }
}

// Ends every core of ours and returns the ids of those still running afterwards. Each is first
// asked to stop, since only a core that stops on its own closes its TUN and gives back the routes
// and rules it set; whatever still runs after the grace is ended by force.
std::vector<std::uint32_t> end_all_cores() {
    std::vector<std::uint32_t> asked;
    for (const auto& image : core_images()) {
        auto some = platform::ask_processes_to_stop_by_image(image.name, image.folder);
        asked.insert(asked.end(), some.begin(), some.end());
    }
    wait_for_end(asked);
    for (const auto& image : core_images()) {
        platform::end_processes_by_image(image.name, image.folder);
    }
    return running_cores();
}

constexpr std::string_view escape_introducer = "\x1b";

// Removes the ANSI escape sequences: CSI sequences ("ESC [ ... final byte") whole, any other
// escape with the one character after it.
std::string without_escapes(std::string_view text) {
    constexpr char csi_opener = '[';
    constexpr char final_byte_first = '@';
    constexpr char final_byte_last = '~';
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != escape_introducer.front()) {
            plain += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == csi_opener) {
            i += 2;
            while (i < text.size() && (text[i] < final_byte_first || text[i] > final_byte_last)) {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return plain;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The core's logger starts a line with "<zone> <date> <time> " when timestamps are on: "+0000
// 2026-01-01 12:00:00 ".
std::string_view without_timestamp(std::string_view line) {
    constexpr std::size_t zone_digits = 4;
    constexpr std::size_t timestamp_words = 3;
    if (line.size() <= zone_digits || (line[0] != '+' && line[0] != '-') ||
        !std::all_of(line.begin() + 1, line.begin() + 1 + zone_digits, is_digit)) {
        return line;
    }
    for (std::size_t word = 0; word < timestamp_words; ++word) {
        auto blank = line.find(' ');
        if (blank == std::string_view::npos) {
            return line;
        }
        line.remove_prefix(blank + 1);
    }
    return line;
}

constexpr std::array core_log_levels = {
    std::string_view("PANIC"), std::string_view("FATAL"), std::string_view("ERROR"), std::string_view("WARN"),
    std::string_view("INFO"),  std::string_view("DEBUG"), std::string_view("TRACE")};
constexpr std::array core_error_levels = {std::string_view("PANIC"), std::string_view("FATAL"),
                                          std::string_view("ERROR")};

// The level word a line of the core's logger starts with, after its timestamp; empty for any
// other line.
std::string_view level_of(std::string_view line) {
    line = without_timestamp(line);
    for (auto level : core_log_levels) {
        if (line.starts_with(level) && line.size() > level.size() &&
            (line[level.size()] == ' ' || line[level.size()] == '[')) {
            return level;
        }
    }
    return {};
}

// "[...] " right at the start: the seconds since start ("[0000]") after the level, or the
// connection's id and age ("[1234 5ms]").
std::string_view without_bracketed(std::string_view text) {
    if (!text.starts_with('[')) {
        return text;
    }
    auto close = text.find(']');
    if (close == std::string_view::npos) {
        return text;
    }
    text.remove_prefix(close + 1);
    return text.starts_with(' ') ? text.substr(1) : text;
}

std::string_view without_level_prefix(std::string_view line) {
    auto level = level_of(line);
    if (level.empty()) {
        return line;
    }
    auto rest = without_timestamp(line).substr(level.size());
    rest = without_bracketed(rest);
    if (rest.starts_with(' ')) {
        rest.remove_prefix(1);
    }
    return without_bracketed(rest);
}

std::filesystem::path core_log_path(const std::filesystem::path& logs) {
    return logs / core_log_name;
}

std::filesystem::path previous_core_log_path(const std::filesystem::path& logs) {
    auto previous = core_log_path(logs);
    previous += core_log_previous_suffix;
    return previous;
}

} // namespace

Status stop_vpn_with(const CoreEnder& end_cores) {
    // A core that outlives the stop still carries traffic (a TUN keeps capturing), so the proxy
    // and the record stay as they are and the stop fails: "disconnected" must mean nothing of ours
    // runs.
    if (auto ended = end_cores_or_fail(end_cores); !ended) {
        return ended;
    }
    if (auto off = set_system_proxy(false); !off) {
        return off;
    }
    if (auto saved = save_runtime_state(BackendRuntimeState{}); !saved) {
        return saved;
    }
    append_log(backend_log_name, log_vpn_stopped);
    return {};
}

std::vector<std::uint32_t> running_cores() {
    std::vector<std::uint32_t> ids;
    for (const auto& image : core_images()) {
        auto found = platform::processes_of_image(image.name, image.folder);
        ids.insert(ids.end(), found.begin(), found.end());
    }
    return ids;
}

Status stop_vpn() {
    return stop_vpn_with(end_all_cores);
}

Status clean_up_after_session() {
    if (auto ended = end_cores_or_fail(end_all_cores); !ended) {
        return ended;
    }
    if (system_proxy_is_ours()) {
        if (auto off = set_system_proxy(false); !off) {
            return off;
        }
    } else {
        // The entry that started us is spent; one left over must not run again.
        (void)platform::remove_run_once_entry(proxy_guard_entry);
    }
    if (auto saved = save_runtime_state(BackendRuntimeState{}); !saved) {
        return saved;
    }
    append_log(backend_log_name, log_logon_guard_done);
    return {};
}

Status clean_up_once_for_this_logon() {
    auto logon = platform::current_logon_id();
    auto marker = load_logon_marker();
    if (logon && marker.cleaned_up == *logon) {
        // The elevated daemon of this logon came first and cleaned up: a tunnel up now is this
        // logon's own, and the entry that started the guard is spent.
        (void)platform::remove_run_once_entry(proxy_guard_entry);
        append_log(backend_log_name, log_logon_already_cleaned_up);
        return {};
    }
    if (auto cleaned = clean_up_after_session(); !cleaned) {
        return cleaned;
    }
    if (logon) {
        marker.cleaned_up = *logon;
        (void)save_logon_marker(marker); // without it a later start only cleans up again
    }
    return {};
}

Status clean_up_at_logon() {
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return fail(lock.error().message);
    }
    return clean_up_once_for_this_logon();
}

Result<std::filesystem::path> ensure_runtime_files() {
    if (core_kept_protected()) {
        return ensure_protected_runtime_files();
    }
    auto runtime = runtime_dir();
    if (!runtime) {
        return fail(runtime.error().message);
    }
    auto sources = runtime_asset_dirs();
    sources.push_back(legacy_runtime_dir());
    for (auto name : core_file_names) {
        auto target = *runtime / name;
        if (entry_exists(target)) {
            continue;
        }
        auto source = find_entry(name, sources);
        if (!source) {
            continue; // found nowhere: skipped without a message
        }
        std::error_code error;
        std::filesystem::copy_file(*source, target, error);
        if (error) {
            return fail("copy " + std::string(name));
        }
    }
    auto core = *runtime / core_executable_name;
    if (!entry_exists(core)) {
        return fail(std::string(message_core_missing));
    }
    return core;
}

Status check_singbox_config(const std::filesystem::path& config_path) {
    auto runtime = runtime_dir();
    if (!runtime) {
        return fail(runtime.error().message);
    }
    auto run = platform::run_and_wait(*runtime / core_executable_name, core_arguments("check", config_path),
                                      *runtime);
    if (!run) {
        return fail(std::string(message_check_not_run));
    }
    if (run->exit_code == 0) {
        return {};
    }
    auto error_text = lossy_utf8(run->standard_error);
    auto output_text = lossy_utf8(run->standard_output);
    auto reason = trim_whitespace(error_text);
    if (reason.empty()) {
        reason = trim_whitespace(output_text);
    }
    return fail(std::string(message_config_rejected_prefix) + core_reason_text(reason));
}

std::vector<std::string> core_arguments(std::string_view command, const std::filesystem::path& config_path) {
    return {std::string(core_disable_color_flag), std::string(command), "-c",
            platform::path_to_utf8(config_path)};
}

std::string core_reason_text(std::string_view printed) {
    auto plain = without_escapes(printed);
    std::string reason;
    std::string_view rest = plain;
    while (true) {
        auto end = rest.find('\n');
        reason += without_level_prefix(rest.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        reason += '\n';
        rest.remove_prefix(end + 1);
    }
    return std::string(trim_whitespace(reason));
}

void rotate_core_log() {
    auto logs = logs_dir();
    if (!logs) {
        return;
    }
    std::error_code error;
    auto size = std::filesystem::file_size(core_log_path(*logs), error);
    if (error || size <= core_log_rotation_bytes || !check_elevated_write(previous_core_log_path(*logs))) {
        return;
    }
    // Removed first: a rename does not replace an existing file on every system.
    std::filesystem::remove(previous_core_log_path(*logs), error);
    std::filesystem::rename(core_log_path(*logs), previous_core_log_path(*logs), error);
}

std::uintmax_t core_log_size() {
    auto logs = logs_dir();
    if (!logs) {
        return 0;
    }
    std::error_code error;
    auto size = std::filesystem::file_size(core_log_path(*logs), error);
    return error ? 0 : size;
}

std::optional<std::string> last_core_error(std::uintmax_t from) {
    auto logs = logs_dir();
    if (!logs) {
        return std::nullopt;
    }
    auto text = platform::read_whole_file(core_log_path(*logs));
    if (!text || text->size() < from) {
        return std::nullopt;
    }
    auto written = without_escapes(std::string_view(*text).substr(static_cast<std::size_t>(from)));
    std::optional<std::string> last;
    std::string_view rest = written;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = trim_whitespace(rest.substr(0, end));
        if (std::ranges::find(core_error_levels, level_of(line)) != core_error_levels.end()) {
            last = core_reason_text(line);
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return last;
}

void stop_started_core(std::uint32_t pid) {
    if (platform::ask_process_to_stop(pid)) {
        wait_for_end({pid});
    }
    if (platform::process_alive(pid)) {
        platform::end_process(pid);
    }
}

platform::OutputFile open_core_log() {
    auto logs = logs_dir();
    if (!logs) {
        return platform::OutputFile::discard();
    }
    auto path = *logs / core_log_name;
    if (!check_elevated_write(path)) {
        return platform::OutputFile::discard();
    }
    auto file = platform::OutputFile::append_to(path);
    if (!file) {
        return platform::OutputFile::discard();
    }
    return std::move(*file);
}

CommandResult disconnect_command(const Arguments& /*arguments*/) {
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return fail(lock.error().message);
    }
    if (auto stopped = stop_vpn(); !stopped) {
        return fail(stopped.error().message);
    }
    return Json::object();
}

CommandResult check_app_routing_command(const Arguments& /*arguments*/) {
    // Writes "sing-box.json" and may copy core files, which connect also does: one at a time.
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return fail(lock.error().message);
    }
    if (auto core = ensure_runtime_files(); !core) {
        return fail(core.error().message);
    }
    auto config = load_config();
    if (!config) {
        return fail(config.error().message);
    }
    auto link = parse_vless_link(config->vless_link);
    if (!link) {
        return fail(link.error().message);
    }
    // A running core keeps answering on the port and secret it was given.
    auto config_path = write_singbox_config(*link, *config, ControlApiChoice::KeepWritten);
    if (!config_path) {
        return fail(config_path.error().message);
    }
    if (auto checked = check_singbox_config(*config_path); !checked) {
        return fail(checked.error().message);
    }
    return Json{{"config_path", platform::path_to_utf8(*config_path)}};
}

} // namespace quorvel
