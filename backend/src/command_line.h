#pragma once

// The backend's entry: one command per run, or the daemon for "serve".

#include <cstdio>
#include <string>
#include <vector>

namespace quorvel {

// Runs the command line (the arguments after the program path) and returns the exit status:
// 0 after a successful command, 1 after a failed one or a daemon that could not listen. The one
// reply line goes to `out`; nothing is written anywhere else.
int run_command_line(const std::vector<std::string>& arguments, std::FILE* out);

} // namespace quorvel
