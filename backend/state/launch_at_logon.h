#pragma once

// Starting the client with the user's logon: one entry in the user's Run list that starts the
// client beside the backend, hidden in the tray. "save-config" keeps the entry in step with the
// record's `launch_at_logon`.

#include "result.h"

#include <string_view>

namespace quorvel {

// The name of our entry in the user's Run list; the uninstaller removes it by this name too.
inline constexpr std::string_view launch_at_logon_entry = "QuorvelVPN";
// The client program beside the backend, without the platform's suffix.
inline constexpr std::string_view client_program_stem = "quorvel_unified";
// The client's argument that starts it hidden in the tray.
inline constexpr std::string_view autostart_argument = "--autostart";

// Writes the entry `"<backend's folder>\quorvel_unified.exe" --autostart` when `enabled` (the
// installer and the portable folder put both programs in one folder), and removes it otherwise;
// an entry that is not there is no failure. Turning it on fails, and writes nothing, when there is
// no client beside the backend: an entry that starts nothing would only hide the problem until
// the next logon.
Status apply_launch_at_logon(bool enabled);

} // namespace quorvel
