#include "app_discovery.h"

#include "platform.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <utility>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Texts of installers, updaters, crash reporters and background services, looked for in the
// lower-cased name: such programs are not what a user routes through the tunnel.
constexpr std::array<std::string_view, 6> skip_words = {"uninstall", "setup",    "update",
                                                        "helper",    "crashpad", "service"};

struct NameRule {
    std::string_view substring;
    std::string_view display_name;
};

struct PackageRule {
    std::string_view substring;
    std::string_view display_name;
    std::string_view image; // what the desktop app's process runs as
};

// Store-app package folders are only looked at for these; every matching row adds its name.
constexpr std::array<PackageRule, 4> package_rules = {{
    {"codex", "Codex", "Codex.exe"},
    {"openai.codex", "Codex", "Codex.exe"},
    {"chatgpt", "ChatGPT", "ChatGPT.exe"},
    {"openai", "ChatGPT", "ChatGPT.exe"},
}};

// Names whose files are spelt in many ways but that the user knows under one title; the first
// matching row wins.
constexpr std::array<NameRule, 8> well_known_rules = {{
    {"codex", "Codex"},
    {"chatgpt", "ChatGPT"},
    {"openai", "ChatGPT"},
    {"1c", "1С:Предприятие"},
    {"1С", "1С:Предприятие"}, // with the Cyrillic capital Es, which ASCII lower-casing keeps
    {"gosuslugi", "Госуслуги"},
    {"sber", "Сбербанк"},
    {"windowsmail", "Почта Windows"},
}};

// What UTF-8 Cyrillic looks like after a trip through Windows-1251 or Latin-1, plus the
// replacement character: a name holding any of them would show as garbage in the picker.
constexpr std::array<std::string_view, 13> broken_encoding_markers = {
    "\u00D0",       "\u00D1",       "\uFFFD",       "\u0420\u045C", "\u0420\u00B5",
    "\u0420\u0491", "\u0421\u0403", "\u0421\u201A", "\u0421\u2039", "\u0420\u045F",
    "\u0420\u040E", "\u0420\u045A", "\u0420\u201C",
};

constexpr std::string_view executable_suffix = ".exe";
constexpr std::string_view shortcut_suffix = ".lnk";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool contains_skip_word(std::string_view lowercase_text) {
    for (auto word : skip_words) {
        if (contains(lowercase_text, word)) {
            return true;
        }
    }
    return false;
}

bool has_broken_encoding(std::string_view text) {
    for (auto marker : broken_encoding_markers) {
        if (contains(text, marker)) {
            return true;
        }
    }
    return false;
}

void remove_every(std::string& text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
}

// A file name split at its last dot, as file-system paths do: a name whose only dot leads it
// (".exe") has no extension.
struct FileName {
    std::string_view stem;
    std::string_view extension; // without the dot; empty when there is none
};

FileName split_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return {name, {}};
    }
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool extension_is(std::string_view extension, std::string_view wanted) {
    return extension.size() == wanted.size() && ascii_lowercase(extension) == wanted;
}

std::string last_component(const fs::path& path) {
    return platform::path_to_utf8(path.filename());
}

// Walks `root` depth first, never following links and passing over every entry or subtree that
// cannot be read; calls `visit(path, name)` for each regular file until it returns false. Folders
// deeper than `max_depth` (the root is depth 0) are not entered.
template <class Visit>
void walk_regular_files(const fs::path& root, std::optional<int> max_depth, Visit&& visit) {
    struct Level {
        fs::directory_iterator entries;
        int depth; // of the entries listed here
    };
    constexpr auto options = fs::directory_options::skip_permission_denied;
    std::error_code error;
    std::vector<Level> stack;
    stack.push_back({fs::directory_iterator(root, options, error), 1});
    if (error) {
        return;
    }
    const fs::directory_iterator end;
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.entries == end) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry& entry = *level.entries;
        int depth = level.depth;
        error.clear(); // the cached answers below leave an earlier error in place
        bool is_link = entry.is_symlink(error);
        bool is_folder = !error && !is_link && entry.is_directory(error);
        bool is_file = !error && !is_link && !is_folder && entry.is_regular_file(error);
        bool readable = !error;
        if (is_file && !visit(entry.path())) {
            return;
        }
        fs::path folder = readable && is_folder ? entry.path() : fs::path();
        level.entries.increment(error);
        if (error) {
            stack.pop_back(); // the rest of this folder cannot be listed
        }
        bool may_enter = !max_depth || depth < *max_depth;
        if (!folder.empty() && may_enter) {
            fs::directory_iterator inner(folder, options, error);
            if (!error) {
                stack.push_back({std::move(inner), depth + 1});
            }
        }
    }
}

bool folder_exists(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder, error);
}

// Where a program's name came from: a shortcut's name or a fixed title is the one the user
// knows, so it wins over a name made from the executable's file name.
enum class NameSource { file_name, given };

// What a scan has found so far.
class Findings {
public:
    std::set<std::string>& names() { return names_; }

    // Offers `image` under `name`, while fewer than `cap` programs are known. Image names that
    // differ in letter case only are one program, as they are one file on Windows.
    void add_program(std::string name, std::string_view image, NameSource source, std::size_t cap) {
        auto key = ascii_lowercase(image);
        auto found = programs_.find(key);
        if (found == programs_.end()) {
            if (programs_.size() < cap) {
                programs_.emplace(std::move(key), Program{{std::move(name), std::string(image)}, source});
            }
            return;
        }
        if (found->second.source == NameSource::file_name && source == NameSource::given) {
            found->second.offered.name = std::move(name);
            found->second.source = source;
        }
    }

    InstalledApps finish() && {
        InstalledApps apps{std::move(names_), {}};
        for (auto& [key, program] : programs_) {
            apps.programs.push_back(std::move(program.offered));
        }
        std::ranges::sort(apps.programs);
        return apps;
    }

private:
    struct Program {
        InstalledProgram offered;
        NameSource source;
    };

    std::set<std::string> names_;
    std::map<std::string, Program> programs_; // by the lower-cased image name
};

// The file name of an executable, when `path` names one by a name that is valid text.
std::optional<std::string> executable_image(const fs::path& path) {
    auto name = last_component(path);
    if (!extension_is(split_file_name(name).extension, "exe") || !is_valid_utf8(name)) {
        return std::nullopt;
    }
    return name;
}

void scan_packages(const fs::path& folder, Findings& findings) {
    std::error_code error;
    fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        auto name = ascii_lowercase(lossy_utf8(last_component(entries->path())));
        for (const auto& rule : package_rules) {
            if (contains(name, rule.substring)) {
                findings.names().emplace(rule.display_name);
                findings.add_program(std::string(rule.display_name), rule.image, NameSource::given,
                                     program_scan_cap);
            }
        }
    }
}

void scan_program_folder(const fs::path& folder, Findings& findings) {
    walk_regular_files(folder, std::nullopt, [&](const fs::path& path) {
        auto name = last_component(path);
        auto [stem, extension] = split_file_name(name);
        if (!extension_is(extension, "exe")) {
            return true;
        }
        // Tested on the raw file name, so that CodexSetup.exe stays out although its name would
        // become a well-known title.
        if (contains_skip_word(ascii_lowercase(name))) {
            return true;
        }
        std::string stem_text = is_valid_utf8(stem) ? std::string(stem) : lossy_utf8(name);
        auto display_name = app_display_name(trim_whitespace(stem_text));
        if (!display_name.empty()) {
            if (auto image = executable_image(path)) {
                findings.add_program(display_name, *image, NameSource::file_name, program_scan_cap);
            }
            findings.names().insert(std::move(display_name));
        }
        return findings.names().size() < program_scan_cap;
    });
}

// The image a file of a shortcut folder runs: its own name for an executable, its target's for a
// shortcut that points at an executable.
std::optional<std::string> shortcut_folder_image(const fs::path& path, std::string_view extension,
                                                 const platform::ShortcutReader& shortcuts) {
    if (extension_is(extension, "exe")) {
        return executable_image(path);
    }
    auto target = shortcuts.target(path);
    return target ? executable_image(*target) : std::nullopt;
}

void scan_shortcut_folder(const fs::path& folder, const platform::ShortcutReader& shortcuts,
                          Findings& findings) {
    walk_regular_files(folder, shortcut_scan_depth, [&](const fs::path& path) {
        auto name = last_component(path);
        auto [stem, extension] = split_file_name(name);
        if (!extension_is(extension, "lnk") && !extension_is(extension, "exe")) {
            return true;
        }
        auto stem_text = is_valid_utf8(stem) ? trim_whitespace(stem) : std::string_view();
        if (stem_text.empty()) {
            return true;
        }
        // Tested on the display name, so that a shortcut "Codex Setup.lnk" still gives "Codex".
        auto display_name = app_display_name(stem_text);
        if (contains_skip_word(ascii_lowercase(display_name))) {
            return true;
        }
        if (!display_name.empty()) {
            if (auto image = shortcut_folder_image(path, extension, shortcuts)) {
                auto source = extension_is(extension, "lnk") ? NameSource::given : NameSource::file_name;
                findings.add_program(display_name, *image, source, shortcut_scan_cap);
            }
            findings.names().insert(std::move(display_name));
        }
        return findings.names().size() < shortcut_scan_cap;
    });
}

// Whether two folder paths name the same folder, as Windows compares them (letter case aside)
// without asking the disk.
bool same_folder(const fs::path& a, const fs::path& b) {
    auto text = [](const fs::path& path) {
        auto normal = path.lexically_normal();
        // A trailing separator names the same folder.
        if (!normal.has_filename() && normal.has_relative_path()) {
            normal = normal.parent_path();
        }
        return ascii_lowercase(platform::path_to_utf8(normal));
    };
    return text(a) == text(b);
}

std::optional<fs::path> folder_variable(std::string_view name) {
    auto value = platform::environment_variable(name);
    // An empty value names no folder; joined with a relative tail it would scan the working folder.
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return platform::path_from_utf8(*value);
}

} // namespace

std::string app_display_name(std::string_view stem) {
    std::string name(stem);
    remove_every(name, executable_suffix);
    remove_every(name, shortcut_suffix);
    for (auto& character : name) {
        if (character == '-' || character == '_') {
            character = ' ';
        }
    }
    std::string cleaned(trim_whitespace(name));
    auto lowercase = ascii_lowercase(cleaned);
    for (const auto& rule : well_known_rules) {
        if (contains(lowercase, rule.substring)) {
            return std::string(rule.display_name);
        }
    }
    if (cleaned.empty() || has_broken_encoding(cleaned)) {
        return {};
    }
    return cleaned;
}

AppScanFolders app_scan_folders_from_environment() {
    AppScanFolders folders;
    auto local_app_data = folder_variable("LocalAppData");
    if (local_app_data) {
        folders.packages = *local_app_data / "Packages";
    }
    for (auto variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
        if (auto folder = folder_variable(variable)) {
            folders.programs.push_back(*folder);
        }
    }
    if (local_app_data) {
        folders.programs.push_back(*local_app_data / "Programs");
    }
    const fs::path start_menu_programs = fs::path("Microsoft") / "Windows" / "Start Menu" / "Programs";
    if (auto profile = folder_variable("USERPROFILE")) {
        folders.shortcuts.push_back(*profile / "Desktop");
        folders.shortcuts.push_back(*profile / "OneDrive" / platform::path_from_utf8("Рабочий стол"));
        folders.shortcuts.push_back(*profile / "OneDrive" / "Desktop");
        folders.shortcuts.push_back(*profile / "AppData" / "Roaming" / start_menu_programs);
    }
    if (auto program_data = folder_variable("ProgramData")) {
        folders.shortcuts.push_back(*program_data / start_menu_programs);
    }
    for (auto shared : {platform::KnownFolder::PublicDesktop, platform::KnownFolder::CommonPrograms}) {
        auto folder = platform::known_folder(shared);
        if (folder && !std::ranges::any_of(folders.shortcuts, [&](const fs::path& listed) {
                return same_folder(listed, *folder);
            })) {
            folders.shortcuts.push_back(*folder);
        }
    }
    return folders;
}

InstalledApps scan_installed_apps(const AppScanFolders& folders) {
    Findings findings;
    if (folders.packages && folder_exists(*folders.packages)) {
        scan_packages(*folders.packages, findings);
    }
    for (const auto& folder : folders.programs) {
        if (folder_exists(folder)) {
            scan_program_folder(folder, findings);
        }
    }
    // On this thread, for the whole walk: the reader sets the thread up for the shell's objects.
    const platform::ShortcutReader shortcuts;
    for (const auto& folder : folders.shortcuts) {
        if (folder_exists(folder)) {
            scan_shortcut_folder(folder, shortcuts, findings);
        }
    }
    return std::move(findings).finish();
}

CommandResult list_apps_command(const Arguments& /*arguments*/) {
    auto found = scan_installed_apps(app_scan_folders_from_environment());
    Json names = Json::array();
    for (const auto& name : found.names) {
        names.push_back(name);
    }
    Json programs = Json::array();
    for (const auto& program : found.programs) {
        programs.push_back(Json{{"name", program.name}, {"image", program.image}});
    }
    return Json{{"apps", std::move(names)}, {"programs", std::move(programs)}};
}

} // namespace quorvel
