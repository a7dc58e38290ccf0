#include "core_process.h"

#include "app_config.h"
#include "core_steps.h"
#include "locations.h"
#include "platform.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "system_proxy.h"
#include "text.h"
#include "tunnel_lock.h"
#include "vless_link.h"

namespace quorvel {
namespace {

struct CoreImage {
    std::string_view name;
    std::filesystem::path folder;
};

// The cores of ours: either image in our runtime folder, and in the runtime folder of the older
// installation, whose core is ours too. Cores are known by their full image path alone, so a
// program of the same name elsewhere (another tool's core, another user's) is never touched. A
// runtime folder that cannot be resolved holds nothing of ours.
std::vector<CoreImage> core_images() {
    std::vector<std::filesystem::path> folders;
    if (auto runtime = runtime_dir()) {
        folders.push_back(*runtime);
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

// Ends every core of ours and returns the ids of those still running afterwards.
std::vector<std::uint32_t> end_all_cores() {
    for (const auto& image : core_images()) {
        platform::end_processes_by_image(image.name, image.folder);
    }
    return running_cores();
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

Status clean_up_at_logon() {
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return fail(lock.error().message);
    }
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

Result<std::filesystem::path> ensure_runtime_files() {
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
    auto run = platform::run_and_wait(*runtime / core_executable_name,
                                      {"check", "-c", platform::path_to_utf8(config_path)}, *runtime);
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
    return fail(std::string(message_config_rejected_prefix) + std::string(reason));
}

platform::OutputFile open_core_log() {
    auto logs = logs_dir();
    if (!logs) {
        return platform::OutputFile::discard();
    }
    auto file = platform::OutputFile::append_to(*logs / core_log_name);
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
    auto config_path = write_singbox_config(*link, *config);
    if (!config_path) {
        return fail(config_path.error().message);
    }
    if (auto checked = check_singbox_config(*config_path); !checked) {
        return fail(checked.error().message);
    }
    return Json{{"config_path", platform::path_to_utf8(*config_path)}};
}

} // namespace quorvel
