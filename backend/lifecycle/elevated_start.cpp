#include "elevated_start.h"

#include "app_config.h"
#include "core_process.h"
#include "elevated_task.h"
#include "elevated_task_name.h"
#include "locations.h"
#include "logon_marker.h"
#include "platform.h"
#include "protected_copy.h"
#include "tunnel_lock.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view message_needs_rights = ": run it with administrator rights";

std::atomic<bool> logon_start_under_way{false};

Result<std::string> task_name() {
    auto user = platform::current_user_id();
    if (!user) {
        return std::unexpected(user.error());
    }
    return elevated_task_name(*user);
}

// The backend's own programs, from the folder this elevated run started from.
Status copy_programs(const fs::path& folder, ProtectedRecord& record) {
    auto self = platform::executable_path();
    if (!self) {
        return fail("cannot determine the backend's own path");
    }
    if (self->parent_path().lexically_normal() == folder.lexically_normal()) {
        return {}; // run from the copy itself: it is in place already
    }
    record.origin = platform::path_to_utf8(self->parent_path());
    if (auto copied = copy_into_protected(*self, folder, backend_program_name(), record); !copied) {
        return copied;
    }
    auto guard = self->parent_path() / platform::path_from_utf8(guard_program_name());
    if (!entry_exists(guard)) {
        return {};
    }
    return copy_into_protected(guard, folder, guard_program_name(), record);
}

Result<fs::path> prepared_protected_folder() {
    auto folder = protected_dir_path();
    if (!folder) {
        return folder;
    }
    // Both levels are taken over even when they are there: someone may have made them first, with
    // access of their own. Only this user's folder is emptied of what is not ours; the one above
    // holds the other users' folders.
    for (const auto& level : {folder->parent_path(), *folder}) {
        if (auto made = platform::make_protected_folder(level); !made) {
            return std::unexpected(made.error());
        }
    }
    remove_foreign_entries(*folder);
    return folder;
}

// Whether the copy holds this backend's folder's programs as they are now: each present here has
// the digest the copy recorded for it.
bool programs_are_current(const fs::path& folder) {
    auto record = load_protected_record(folder);
    auto self = platform::executable_path();
    if (!record || !self) {
        return false;
    }
    if (self->parent_path().lexically_normal() == folder.lexically_normal()) {
        return true; // the copy itself
    }
    for (const auto& name : {backend_program_name(), guard_program_name()}) {
        auto source = self->parent_path() / platform::path_from_utf8(name);
        if (!entry_exists(source)) {
            continue;
        }
        auto digest = file_digest(source);
        auto recorded = record->digests.find(name);
        if (!digest || recorded == record->digests.end() || recorded->second != *digest) {
            return false;
        }
    }
    return true;
}

ElevatedTaskDefinition definition_for(const std::string& user, const fs::path& folder) {
    return ElevatedTaskDefinition{
        user, platform::path_to_utf8(folder / platform::path_from_utf8(backend_program_name())),
        std::string(elevated_task::daemon_arguments), platform::path_to_utf8(folder)};
}

// Ends what runs from the protected folder, so that it can be removed: the task's daemon first, so
// that it cannot start a core again, then the tunnel.
Status end_protected_programs(const fs::path& folder) {
    platform::end_processes_by_image(backend_program_name(), folder);
    platform::end_processes_by_image(guard_program_name(), folder);
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    return stop_vpn();
}

} // namespace

CommandResult register_elevated_task_command(const Arguments& /*arguments*/) {
    if (!core_kept_protected()) {
        return fail(std::string(register_elevated_task_command_name) + std::string(message_needs_rights));
    }
    auto user = platform::current_user_id();
    if (!user) {
        return std::unexpected(user.error());
    }
    auto folder = prepared_protected_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    ProtectedRecord record = load_protected_record(*folder).value_or(ProtectedRecord{});
    if (auto copied = copy_programs(*folder, record); !copied) {
        return std::unexpected(copied.error());
    }
    if (auto saved = save_protected_record(*folder, record); !saved) {
        return std::unexpected(saved.error());
    }
    if (auto brought = bring_in_core_files(*folder); !brought) {
        return std::unexpected(brought.error());
    }
    auto name = elevated_task_name(*user);
    if (auto registered = platform::register_scheduled_task(
            name, elevated_task_xml(definition_for(*user, *folder)), elevated_task_security(*user));
        !registered) {
        return std::unexpected(registered.error());
    }
    append_log(backend_log_name, "registered the elevated-start task " + name);
    // The daemon the client started from the programs' folder lacks the rights: ended, so that the
    // client's next command finds no daemon and starts the task's. Only the one on the daemon's
    // port; other runs of the backend from that folder go on.
    if (auto self = platform::executable_path(); self && self->parent_path() != *folder) {
        for (auto pid : platform::processes_of_image(backend_program_name(), self->parent_path())) {
            if (platform::process_listens_on_loopback(pid, elevated_task::daemon_port) == true) {
                platform::end_process(pid);
            }
        }
    }
    return Json{{"folder", platform::path_to_utf8(*folder)}, {"task", name}};
}

CommandResult unregister_elevated_task_command(const Arguments& /*arguments*/) {
    auto name = task_name();
    if (!name) {
        return std::unexpected(name.error());
    }
    bool registered = platform::scheduled_task_definition(*name).has_value();
    if (!core_kept_protected()) {
        if (registered) {
            return fail(std::string(unregister_elevated_task_command_name) +
                        std::string(message_needs_rights));
        }
        return Json{{"removed", false}};
    }
    auto copy = protected_dir_path();
    if (!copy) {
        return std::unexpected(copy.error());
    }
    const fs::path& folder = *copy;
    if (auto deleted = platform::delete_scheduled_task(*name); !deleted) {
        return std::unexpected(deleted.error());
    }
    if (auto ended = end_protected_programs(folder); !ended) {
        return std::unexpected(ended.error());
    }
    std::error_code error;
    fs::remove_all(folder, error);
    if (error) {
        return fail("cannot remove " + platform::path_to_utf8(folder) + ": " +
                    platform::os_error_text(error));
    }
    // The folder above goes with the last user's copy; while another user's is there it stays.
    fs::remove(folder.parent_path(), error);
    append_log(backend_log_name, "removed the elevated-start task " + *name);
    return Json{{"removed", registered}};
}

CommandResult refresh_elevated_task_command(const Arguments& arguments) {
    auto name = task_name();
    if (!name) {
        return std::unexpected(name.error());
    }
    auto copy = protected_dir_path();
    if (!copy) {
        return std::unexpected(copy.error());
    }
    if (!platform::scheduled_task_definition(*name) || programs_are_current(*copy)) {
        return Json{{"refreshed", false}};
    }
    if (!core_kept_protected()) {
        return fail(std::string(refresh_elevated_task_command_name) + std::string(message_needs_rights));
    }
    // The task's daemon runs the older backend from the copy, which holds its file open.
    if (auto ended = end_protected_programs(*copy); !ended) {
        return std::unexpected(ended.error());
    }
    auto registered = register_elevated_task_command(arguments);
    if (!registered) {
        return std::unexpected(registered.error());
    }
    append_log(backend_log_name, "refreshed the elevated-start task's copy for " + *name);
    return Json{{"refreshed", true}};
}

LogonStartSteps logon_start_steps() {
    return LogonStartSteps{
        .clean_up = clean_up_once_for_this_logon,
        .connect_on_launch =
            [] {
                auto config = load_config();
                return config && config->connect_on_launch;
            },
        .connect = connect_vpn,
    };
}

Status run_logon_start(const LogonStartSteps& steps) {
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (auto cleaned = steps.clean_up(); !cleaned) {
        append_log(backend_log_name,
                   "logon start: the clean-up failed, so no connect: " + cleaned.error().message);
        return cleaned;
    }
    if (!steps.connect_on_launch()) {
        return {};
    }
    auto logon = platform::current_logon_id();
    auto marker = load_logon_marker();
    if (logon && marker.launch_connect == *logon) {
        return {}; // a daemon of this logon connected already (this one was started on demand)
    }
    if (logon) {
        // Recorded first: a connect that fails is not tried again by every later start.
        marker.launch_connect = *logon;
        (void)save_logon_marker(marker);
    }
    auto connected = steps.connect();
    append_log(backend_log_name, connected ? std::string("logon start: connected")
                                           : "logon start: connect failed: " + connected.error().message);
    return connected;
}

void begin_logon_start_if_elevated_task() {
    if (!runs_from_protected_copy()) {
        return;
    }
    logon_start_under_way = true;
    std::thread([] {
        (void)run_logon_start(logon_start_steps());
        logon_start_under_way = false;
    }).detach();
}

bool logon_start_running() {
    return logon_start_under_way;
}

} // namespace quorvel
