#pragma once

// What every command handler takes and returns.

#include <string>
#include <vector>

#include "json_text.h"
#include "result.h"

namespace quorvel {

using Arguments = std::vector<std::string>;

// What a command returns: its reply object, or a failure with one message.
using CommandResult = Result<Json>;

} // namespace quorvel
