#include "elevated_task.h"

#include "elevated_task_name.h"

namespace quorvel {
namespace {

// Task Scheduler 1.2 (Windows 7 and later) knows everything the definition uses.
constexpr std::string_view task_schema_version = "1.2";
constexpr std::string_view task_namespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr std::string_view principal_id = "Author";
// 4 is the scheduler's normal priority; its default, 7, runs the daemon below normal.
constexpr std::string_view normal_priority = "4";
// No limit: the daemon runs for the whole session.
constexpr std::string_view no_time_limit = "PT0S";
constexpr std::string_view description =
    "Starts the Quorvel VPN backend with administrator rights for this user, at logon and when the "
    "client asks, so that application routing needs no consent prompt.";

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One element with text, on a line of its own at the given depth.
std::string element(int depth, std::string_view name, std::string_view text) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + std::string(name) + ">" +
           escaped(text) + "</" + std::string(name) + ">\n";
}

std::string opening(int depth, std::string_view tag) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "<" + std::string(tag) + ">\n";
}

std::string closing(int depth, std::string_view name) {
    return std::string(static_cast<std::size_t>(depth) * 2, ' ') + "</" + std::string(name) + ">\n";
}

std::string triggers(const ElevatedTaskDefinition& definition) {
    return opening(1, "Triggers") + opening(2, "LogonTrigger") + element(3, "Enabled", "true") +
           element(3, "UserId", definition.user_id) + closing(2, "LogonTrigger") + closing(1, "Triggers");
}

std::string principals(const ElevatedTaskDefinition& definition) {
    return opening(1, "Principals") + opening(2, "Principal id=\"" + std::string(principal_id) + "\"") +
           element(3, "UserId", definition.user_id) + element(3, "LogonType", "InteractiveToken") +
           element(3, "RunLevel", "HighestAvailable") + closing(2, "Principal") + closing(1, "Principals");
}

std::string settings() {
    return opening(1, "Settings") + element(2, "MultipleInstancesPolicy", "IgnoreNew") +
           element(2, "DisallowStartIfOnBatteries", "false") + element(2, "StopIfGoingOnBatteries", "false") +
           element(2, "AllowHardTerminate", "true") + element(2, "StartWhenAvailable", "false") +
           element(2, "RunOnlyIfNetworkAvailable", "false") + element(2, "AllowStartOnDemand", "true") +
           element(2, "Enabled", "true") + element(2, "Hidden", "false") +
           element(2, "RunOnlyIfIdle", "false") + element(2, "WakeToRun", "false") +
           element(2, "ExecutionTimeLimit", no_time_limit) + element(2, "Priority", normal_priority) +
           closing(1, "Settings");
}

std::string actions(const ElevatedTaskDefinition& definition) {
    return opening(1, "Actions Context=\"" + std::string(principal_id) + "\"") + opening(2, "Exec") +
           element(3, "Command", definition.program) + element(3, "Arguments", definition.arguments) +
           element(3, "WorkingDirectory", definition.working_directory) + closing(2, "Exec") +
           closing(1, "Actions");
}

} // namespace

std::string elevated_task_name(std::string_view user_id) {
    return std::string(elevated_task::name_prefix) + std::string(user_id);
}

std::string elevated_task_xml(const ElevatedTaskDefinition& definition) {
    return "<Task version=\"" + std::string(task_schema_version) + "\" xmlns=\"" +
           std::string(task_namespace) + "\">\n" + opening(1, "RegistrationInfo") +
           element(2, "Description", description) + closing(1, "RegistrationInfo") + triggers(definition) +
           principals(definition) + settings() + actions(definition) + "</Task>\n";
}

std::string elevated_task_security(std::string_view user_id) {
    return "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + std::string(user_id) + ")";
}

} // namespace quorvel
