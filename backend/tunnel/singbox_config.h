#pragma once

// Turns the server link and the user's routing choices into the core's configuration file
// "sing-box.json" in the runtime folder. Rewritten on every connect and routing check.

#include <filesystem>
#include <string>
#include <vector>

#include "app_config.h"
#include "json_text.h"
#include "result.h"
#include "vless_link.h"

namespace quorvel {

// The user's application entries as process image names, sorted by byte value, no duplicates.
std::vector<std::string> expand_app_names(const std::vector<std::string>& entries);

// The whole document; pure, cannot fail. Keys are sorted at every level.
Json build_singbox_config(const VlessLink& link, const AppConfig& config);

// Writes the document to "sing-box.json" in the runtime folder and returns the file's path.
Result<std::filesystem::path> write_singbox_config(const VlessLink& link, const AppConfig& config);

} // namespace quorvel
