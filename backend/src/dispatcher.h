#pragma once

// The single place where a command name turns into work, and the reply envelope that both the
// command line and the daemon put around what a command returns.

#include <string>
#include <string_view>

#include "command.h"

namespace quorvel {

// Runs the command of that exact name (case-sensitive, untrimmed) with its arguments. An unknown
// name fails with "unknown command: " followed by the name as received.
CommandResult dispatch(std::string_view command, const Arguments& arguments);

// The reply object: the command's object plus "ok": true, or exactly "error" and "ok": false.
Json reply_envelope(const CommandResult& result);

// The reply object encoded compactly, without the line feed.
std::string reply_text(const CommandResult& result);

} // namespace quorvel
