#pragma once

// The scheduled task that starts the backend's daemon with administrator rights without a consent
// prompt: registered once from an elevated run of the backend, it runs the copy in the protected
// folder as the user who registered it, with the highest rights that user has, at that user's
// logon and whenever the client starts it on demand. Built here as data, so that the definition
// is checked on every system; the platform layer hands it to the scheduler.

#include <string>
#include <string_view>

namespace quorvel {

struct ElevatedTaskDefinition {
    std::string user_id;           // the SID of the user it runs as and whose logon starts it
    std::string program;           // the backend in the protected folder, full path as UTF-8
    std::string arguments;         // "serve 46721"
    std::string working_directory; // the protected folder
};

// The task's name for this user: `elevated_task::name_prefix` followed by the SID.
std::string elevated_task_name(std::string_view user_id);

// The Task Scheduler XML of the definition: principal the user with the interactive token and the
// highest run level; a logon trigger for that user alone; started on demand as well; one instance
// at a time (a second start while the daemon runs is ignored); no time limit, on battery too; the
// one action runs the program in its working folder.
std::string elevated_task_xml(const ElevatedTaskDefinition& definition);

// The task's own access list (SDDL): full control for SYSTEM and Administrators, read and run for
// the user, so that no program of the user can change what the task runs with the highest rights.
std::string elevated_task_security(std::string_view user_id);

} // namespace quorvel
