#pragma once

// Application routing without a consent prompt at every start. One elevated run of the backend
// ("register-elevated-task") puts the backend, the logon guard and the core into the protected
// folder, records their digests and registers the user's scheduled task that runs that copy's
// daemon with the highest rights at logon and on demand; "unregister-elevated-task" takes it all
// away again. The daemon that the task starts does the logon start: the clean-up after the last
// session, then, when the user asked for it, the connect on launch.

#include "command.h"
#include "result.h"

#include <functional>
#include <string_view>

namespace quorvel {

// Command-line commands only: the daemon answers them as unknown commands, since an elevated
// daemon that any program of the user can reach must never copy the user's files into the
// protected folder or change the task.
inline constexpr std::string_view register_elevated_task_command_name = "register-elevated-task";
inline constexpr std::string_view unregister_elevated_task_command_name = "unregister-elevated-task";
inline constexpr std::string_view refresh_elevated_task_command_name = "refresh-elevated-task";

// Needs administrator rights. Replies {"folder": <protected folder>, "task": <task name>}.
CommandResult register_elevated_task_command(const Arguments& arguments);

// Ends the task's daemon and the tunnel, removes the task and the protected folder; needs
// administrator rights while the task exists. Replies {"removed": <whether there was a task>}.
CommandResult unregister_elevated_task_command(const Arguments& arguments);

// For the installer after an upgrade. With no task, or with a protected copy whose backend and
// logon guard are those of this backend's folder, nothing to do: {"refreshed": false}, no rights
// needed. Otherwise it needs administrator rights: it ends the task's daemon and the tunnel,
// copies this folder's programs in again with their digests and registers the task again, so the
// task never goes on running the older backend: {"refreshed": true}.
CommandResult refresh_elevated_task_command(const Arguments& arguments);

// The steps of the logon start, given so that tests can stand in for them.
struct LogonStartSteps {
    std::function<Status()> clean_up;        // the clean-up once for this logon
    std::function<bool()> connect_on_launch; // the user's `connect_on_launch`
    std::function<Status()> connect;         // `connect_vpn`
};

// The steps as the daemon takes them.
LogonStartSteps logon_start_steps();

// Under the tunnel lock: the clean-up first; then, only when it succeeded, when `connect_on_launch`
// is on and this logon has not had its connect on launch yet, that connect. Returns the first
// failure (logged as well).
Status run_logon_start(const LogonStartSteps& steps);

// For the daemon that runs from the protected copy: runs the logon start on a thread of its own
// and says so through `logon_start_running` until it is done. Other daemons do nothing here.
void begin_logon_start_if_elevated_task();

// Whether that logon start is under way; `ping` tells it, and the client waits for it to end
// before its first status, so it finds the tunnel up rather than connecting a second time.
bool logon_start_running();

} // namespace quorvel
