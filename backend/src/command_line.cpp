#include "command_line.h"

#include "daemon.h"
#include "dispatcher.h"
#include "elevated_start.h"
#include "folder_programs.h"
#include "locations.h"

#include <array>

namespace quorvel {
namespace {

constexpr std::string_view default_command = "status";
constexpr std::string_view serve_command = "serve";

void write_reply_line(std::FILE* out, const CommandResult& result) {
    std::string line = reply_text(result);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// The commands that change the elevated-start task and its protected copy.
struct ElevatedTaskCommand {
    std::string_view name;
    CommandResult (*run)(const Arguments&);
};
constexpr std::array elevated_task_commands = {
    ElevatedTaskCommand{register_elevated_task_command_name, register_elevated_task_command},
    ElevatedTaskCommand{unregister_elevated_task_command_name, unregister_elevated_task_command},
    ElevatedTaskCommand{refresh_elevated_task_command_name, refresh_elevated_task_command},
};

// Ending the programs of a folder is for the command line only, never the daemon's: the daemon
// would end itself. The elevated-start task is changed from an elevated run of the command line
// alone: an elevated daemon serves any program of the user, which must not have it copy the user's
// files into the protected folder.
std::optional<CommandResult> command_line_only(std::string_view command, const Arguments& arguments) {
    if (command == end_programs_command_name) {
        return end_programs_command(arguments);
    }
    for (const auto& [name, run] : elevated_task_commands) {
        if (command != name) {
            continue;
        }
        auto result = run(arguments);
        // Run elevated by the client or the installer, whose consent prompt shows no output: the
        // reason goes to the log.
        if (!result) {
            append_log(backend_log_name, std::string(command) + " failed: " + result.error().message);
        }
        return result;
    }
    return std::nullopt;
}

} // namespace

int run_command_line(const std::vector<std::string>& arguments, std::FILE* out) {
    std::string command = arguments.empty() ? std::string(default_command) : arguments.front();
    Arguments rest;
    if (!arguments.empty()) {
        rest.assign(arguments.begin() + 1, arguments.end());
    }

    if (command == serve_command) {
        auto port = daemon_port_from(rest.empty() ? std::nullopt : std::optional<std::string>(rest.front()));
        auto failure = serve(port);
        write_reply_line(out, std::unexpected(failure));
        return 1;
    }

    auto only = command_line_only(command, rest);
    auto result = only ? std::move(*only) : dispatch(command, rest);
    write_reply_line(out, result);
    return result ? 0 : 1;
}

} // namespace quorvel
