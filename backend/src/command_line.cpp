#include "command_line.h"

#include "daemon.h"
#include "dispatcher.h"
#include "folder_programs.h"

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

    // Ending the programs of a folder is for the command line only, never the daemon's: the daemon
    // would end itself.
    auto result = command == end_programs_command_name ? end_programs_command(rest) : dispatch(command, rest);
    write_reply_line(out, result);
    return result ? 0 : 1;
}

} // namespace quorvel
