#pragma once

// Where the backend keeps its files, and the one routine that appends to its logs.
//
// Every path is resolved anew on each call and the folders are created on demand; nothing is
// cached, so a folder removed while the daemon runs comes back with the next command. A backend
// with administrator rights makes no folder and writes no file through a link in the data folder
// (see `check_elevated_write`).

#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel {

// File names inside the data folder and its sub-folders.
inline constexpr std::string_view state_file_name = "state.json";
inline constexpr std::string_view runtime_state_file_name = "runtime_state.json";
inline constexpr std::string_view backend_log_name = "backend.log";
inline constexpr std::string_view route_check_log_name = "route-check.log";
inline constexpr std::string_view core_log_name = "core.log";

// The core's files in the runtime folder.
inline constexpr std::string_view core_executable_name = "sing-box.exe";
inline constexpr std::string_view core_cronet_name = "libcronet.dll";
inline constexpr std::string_view core_license_name = "LICENSE-sing-box";
inline constexpr std::string_view tun_driver_name = "wintun.dll";
inline constexpr std::string_view core_config_name = "sing-box.json";
// The image of a core of an older kind: never started, only ended by name.
inline constexpr std::string_view legacy_core_executable_name = "xray.exe";
// The core's persistent flag that keeps terminal colour codes out of everything it prints, so its
// reasons can be shown to the user; given on every command line of the core.
inline constexpr std::string_view core_disable_color_flag = "--disable-color";

// The failure of a connect that finds no core where it runs it from.
inline constexpr std::string_view message_core_missing =
    "sing-box.exe не найден. Сначала подготовьте runtime.";

// The core's one local mixed HTTP and SOCKS5 inbound.
inline constexpr std::string_view local_proxy_host = "127.0.0.1";
inline constexpr std::uint16_t local_proxy_port = 10809;

// The per-user data folder (local application data joined with "QuorvelUnified"), created with
// its parents. Fails with "cannot resolve data directory" when no folder can be named.
Result<std::filesystem::path> data_dir();

// "logs" inside the data folder, created on demand.
Result<std::filesystem::path> logs_dir();

// The folder the core runs from and its configuration is written to: the data folder's "runtime"
// for a backend without administrator rights, the protected folder for one with them (see
// `core_kept_protected`), so that an elevated core never comes from a folder the user can write.
Result<std::filesystem::path> runtime_dir();

// "runtime" inside the data folder, created on demand, whatever the rights.
Result<std::filesystem::path> user_runtime_dir();

// The protected folder's name inside the machine's data folder.
inline constexpr std::string_view protected_folder_name = "QuorvelVPN";

// The machine's data folder (`KnownFolder::ProgramData`), below which the protected folder lies;
// the trust check of the protected folder starts there.
Result<std::filesystem::path> machine_data_dir();

// The protected folder of the user this backend runs for, "%ProgramData%\QuorvelVPN\<user id>":
// each user's copy, task and switch keep to a folder of their own, so turning the switch off for
// one user leaves another's copy running. Neither made nor checked.
Result<std::filesystem::path> protected_dir_path();

// `protected_dir_path`, made where it is missing: it and "%ProgramData%\QuorvelVPN" above it are
// folders that only administrators may write, with their access lists applied
// (`platform::make_protected_folder`) when they have to be created.
Result<std::filesystem::path> protected_dir();

// Whether this backend runs with administrator rights and so keeps the core and its
// configuration in the protected folder. On Windows the rights test; on POSIX, which has nothing
// like an elevated token, only a test build with QUORVEL_TEST_ELEVATED set (a test hook).
bool core_kept_protected();

// Whether the running executable is the copy in the protected folder: the backend that the
// elevated-start task runs.
bool runs_from_protected_copy();

// Extra places where the core's files may be found, in search order: the folder of the running
// executable, its "runtime_assets/sing-box", and the development folder. Never checks existence.
std::vector<std::filesystem::path> runtime_asset_dirs();

// Whether `path` names an existing entry; one that cannot be examined counts as absent.
bool entry_exists(const std::filesystem::path& path);

// The full path of the entry `name` in the first of `folders` that holds one. In the fixed
// folders under the system drive (`legacy_runtime_dir`, `development_runtime_assets_dir`) an
// entry counts only when `fixed_entry_trusted` allows it; otherwise the search goes on as if it
// were not there.
std::optional<std::filesystem::path> find_entry(std::string_view name,
                                                const std::vector<std::filesystem::path>& folders);

// Read-only places of older installations, and the development folder: fixed folders under the
// system drive, where any local account may create folders and plant files.
std::filesystem::path legacy_state_file();
std::filesystem::path legacy_runtime_dir();
std::filesystem::path development_runtime_assets_dir();

// Whether an entry in those fixed folders may be used: it and every folder between the system
// drive's root and it must pass `platform::check_path_trusted`. One that does not is ignored, and
// one line in "backend.log" names it and the reason; the same entry refused for the same reason
// is logged once per process, as the status command asks again on every poll.
bool fixed_entry_trusted(const std::filesystem::path& entry);

// Whether this backend may write, create or remove `path` in the per-user data folder. One without
// administrator rights always may: the user may link their own folders. One with them may only
// when `platform::check_no_links` finds no link from the local application-data folder (the
// fallback profile folder when there is none) down to `path`: the user, and so any program of the
// user, can replace a folder there by a link to a place only administrators may write. Fails with
// "refused to write <path> with administrator rights: <link> is a ..." then. A path outside that
// folder (the protected folder) is left to its own checks.
Status check_elevated_write(const std::filesystem::path& path);

// Appends "[<unix seconds>] <message>\n" to `file_name` in the logs folder. Never fails: a
// missing folder, an unwritable file or a link refused by `check_elevated_write` loses the line
// and nothing else.
void append_log(std::string_view file_name, std::string_view message);

// Whole seconds since 1970-01-01 00:00:00 UTC; a clock set before that gives 0.
std::uint64_t unix_now();

} // namespace quorvel
