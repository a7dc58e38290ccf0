#pragma once

// Starting the client with the user's logon: one entry in the user's Run list that starts the
// client beside the backend, hidden in the tray. "save-config" keeps the entry in step with the
// record's `launch_at_logon`.

#include "result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

// The name of our entry in the user's Run list; the uninstaller removes it by this name too.
inline constexpr std::string_view launch_at_logon_entry = "QuorvelVPN";
// The client program beside the backend, without the platform's suffix.
inline constexpr std::string_view client_program_stem = "quorvel_unified";
// The client's argument that starts it hidden in the tray.
inline constexpr std::string_view autostart_argument = "--autostart";

// The client as the entry starts it: in the backend's own folder, where the installer and the
// portable folder put both programs.
Result<std::filesystem::path> client_beside_backend();

// `"<client path>" --autostart`; the path is quoted because the install folder may hold spaces.
std::string launch_at_logon_command(const std::filesystem::path& client);

// Writes the entry when `enabled` and removes it otherwise. Turning it on fails, and writes
// nothing, when there is no client beside the backend: an entry that starts nothing would only
// hide the problem until the next logon.
Status apply_launch_at_logon(bool enabled);

} // namespace quorvel
