#pragma once

// Finds the applications installed on this machine, by name, for the application picker: the
// store-app package folders (only to recognise two well-known apps), the program installation
// folders (executables) and the desktop and Start-menu folders (shortcuts and executables).
// Nothing is stored; every call scans anew, and no failure of the file system fails a scan.

#include "command.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Stop adding names once the set holds this many: tested after each qualifying file, so every
// later folder can still add one name before its own walk ends.
inline constexpr std::size_t program_scan_cap = 2000;
inline constexpr std::size_t shortcut_scan_cap = 2500;
// The shortcut folders are walked this deep; the folder itself is depth 0.
inline constexpr int shortcut_scan_depth = 6;

// The friendly name of an application from the stem of its file name: ".exe" and ".lnk" removed
// (case-sensitive, every occurrence), "-" and "_" turned into spaces, white space trimmed; a
// well-known name becomes its fixed title ("1cv8" gives "1С:Предприятие"). Empty when nothing is
// left or when the text shows the marks of broken encoding.
std::string app_display_name(std::string_view stem);

// The places a scan looks at, in scan order. Folders that do not exist are passed over.
struct AppScanFolders {
    std::optional<std::filesystem::path> packages; // store-app package folders
    std::vector<std::filesystem::path> programs;   // walked to any depth, executables
    std::vector<std::filesystem::path> shortcuts;  // walked to `shortcut_scan_depth`
};

// The folders named by the environment variables ProgramFiles, ProgramFiles(x86), LocalAppData,
// USERPROFILE and ProgramData; a variable that is unset (or empty) drops the folders built on it.
AppScanFolders app_scan_folders_from_environment();

// The display names found in the folders, unique and in ascending byte order of their UTF-8
// text (digits, then Latin capitals, Latin small letters, Cyrillic).
std::set<std::string> scan_installed_apps(const AppScanFolders& folders);

// The command "list-apps": {"apps": [names...]}. Never fails.
CommandResult list_apps_command(const Arguments& arguments);

} // namespace quorvel
