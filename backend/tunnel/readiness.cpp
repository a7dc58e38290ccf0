/*
 * Decides whether routing by selected apps can work now, with a note saying why. Mode, core file
 * and elevation are checked in that order, and the first failure picks the note.
 */
#include "readiness.h"

#include "app_config.h"
#include "locations.h"
#include "platform.h"

#include <filesystem>
#include <vector>

namespace quorvel {
namespace {

// The runtime folder when it can be resolved; an unresolvable one counts as empty.
std::vector<std::filesystem::path> runtime_folder_if_any() {
    std::vector<std::filesystem::path> folders;
    if (auto runtime = runtime_dir()) {
        folders.push_back(*runtime);
    }
    return folders;
}

AppRoutingReadiness answer(bool ready, std::string_view note) {
    return {ready, std::string(note)};
}

} // namespace

AppRoutingReadiness app_routing_readiness(std::string_view routing_mode, const ReadinessChecks& checks) {
    if (routing_mode != routing_mode_selected_apps) {
        return answer(false, readiness_note_proxy_mode);
    }
    auto core_folders = runtime_folder_if_any();
    for (auto& folder : runtime_asset_dirs()) {
        core_folders.push_back(std::move(folder));
    }
    // The asset folders count too, because ensure_runtime_files can copy a missing core from them.
    if (!find_entry(core_executable_name, core_folders)) {
        return answer(false, readiness_note_no_core);
    }
    // A check supplied by the caller replaces the platform's answer; without one, this process's
    // own elevation decides.
    bool elevated = checks.elevated ? checks.elevated() : platform::process_is_elevated();
    if (!elevated) {
        return answer(false, readiness_note_not_elevated);
    }
    return answer(true, readiness_note_ready);
}

} // namespace quorvel
