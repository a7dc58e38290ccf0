#pragma once

// Ending our programs that run from one folder, for the installer and the uninstaller: a running
// client or daemon keeps its files, so before the files of an install folder are replaced or
// removed, the programs started from that folder must be gone, and only those: a program of the
// same name in another folder belongs to another copy and keeps running.

#include "command.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The one-shot command: `end-programs <folder>`, the folder as an absolute path. Only the command
// line runs it, never the daemon: it may end the daemon itself.
inline constexpr std::string_view end_programs_command_name = "end-programs";

struct RunningProgram {
    std::string image;
    std::uint32_t pid = 0;
};

// Ends our programs in `folder` and returns those still running afterwards.
using FolderProgramsEnder = std::function<std::vector<RunningProgram>(const std::filesystem::path& folder)>;

// The image names of our programs, in the order they are ended: the client first, so that it
// cannot start another daemon, the daemon last.
std::vector<std::string> our_program_images();

// Ends every process whose image is one of ours in `folder` and returns those left running.
std::vector<RunningProgram> end_folder_programs(const std::filesystem::path& folder);

// The command with its ending step given: replies with the ids ended as "ended", or fails naming
// the programs left running.
CommandResult end_programs_with(const Arguments& arguments, const FolderProgramsEnder& end_programs);

// The command as the command line runs it.
CommandResult end_programs_command(const Arguments& arguments);

} // namespace quorvel
