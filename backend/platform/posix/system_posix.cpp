// The POSIX stand-in for the Windows folders, environment, start-up and error texts: the local
// application-data folder is $XDG_DATA_HOME (else ~/.local/share) and the profile is $HOME.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "platform.h"

namespace quorvel::platform {
namespace {

std::optional<std::filesystem::path> absolute_from_environment(std::string_view name) {
    auto value = environment_variable(name);
    if (!value || value->empty() || (*value)[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

// Where POSIX systems keep the machine's own state.
constexpr std::string_view machine_data_folder = "/var/lib";

} // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    auto home = absolute_from_environment("HOME");
    switch (folder) {
    case KnownFolder::LocalAppData:
        if (auto data_home = absolute_from_environment("XDG_DATA_HOME")) {
            return data_home;
        }
        if (home) {
            return *home / ".local" / "share";
        }
        return std::nullopt;
    case KnownFolder::Profile:
        return home;
    case KnownFolder::PublicDesktop:
    case KnownFolder::CommonPrograms:
        return std::nullopt;
    case KnownFolder::ProgramData:
        if (auto redirected = test_hook_variable("QUORVEL_PROGRAM_DATA");
            redirected && redirected->starts_with('/')) {
            return std::filesystem::path(*redirected);
        }
        return std::filesystem::path(machine_data_folder);
    }
    return std::nullopt;
}

std::filesystem::path system_drive_root() {
    if (auto root = test_hook_variable("QUORVEL_SYSTEM_DRIVE"); root && root->starts_with('/')) {
        return *root;
    }
    return "/";
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> environment_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return arguments;
}

void use_binary_standard_output() {}

int last_os_error() { return errno; }

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Both the system and the generic category carry errno values here.
std::string os_error_text(const std::error_code& error) { return os_error_text(error.value()); }

} // namespace quorvel::platform
