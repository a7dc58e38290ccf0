#pragma once

// Finds the applications installed on this machine for the application picker: the store-app
// package folders (only to recognise two well-known apps), the program installation folders
// (executables) and the desktop and Start-menu folders (shortcuts and executables). Each program
// is offered under the name the user knows it by and routed by the image name its process runs
// under: a shortcut "Microsoft Edge" that points at msedge.exe routes "msedge.exe", since a rule
// for "Microsoft Edge.exe" would match no process. Nothing is stored; every call scans anew, and
// no failure of the file system fails a scan.

#include "command.h"

#include <compare>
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
// USERPROFILE and ProgramData (a variable that is unset or empty drops the folders built on it),
// then the machine's shared desktop and Start menu as the system names them, unless one of the
// earlier folders is the same.
AppScanFolders app_scan_folders_from_environment();

// A program offered for the application lists.
struct InstalledProgram {
    std::string name;  // as the user knows it: the shortcut's name, a fixed title, the file's stem
    std::string image; // the executable's file name, which the routing rules match: "msedge.exe"

    auto operator<=>(const InstalledProgram&) const = default;
};

struct InstalledApps {
    // Every display name found, as the picker offered them before the programs came: shortcuts
    // that point at no program included.
    std::set<std::string> names;
    // One program per image name, letter case aside, in ascending byte order of name then image.
    // A name from a shortcut or a fixed title wins over one made from the file name; otherwise
    // the first found stays. Shortcuts that point at anything but an executable are left out.
    std::vector<InstalledProgram> programs;
};

// What the folders hold; names in ascending byte order of their UTF-8 text (digits, then Latin
// capitals, Latin small letters, Cyrillic).
InstalledApps scan_installed_apps(const AppScanFolders& folders);

// The command "list-apps": {"apps": [names...], "programs": [{"image", "name"}...]}. Never fails.
CommandResult list_apps_command(const Arguments& arguments);

} // namespace quorvel
