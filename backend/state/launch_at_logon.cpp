#include "launch_at_logon.h"

#include "locations.h"
#include "platform.h"
#include "protected_copy.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

// The folder of the installed programs: the backend's own, or for the copy in the protected
// folder (which the elevated-start task runs) the one that copy was made from.
Result<std::filesystem::path> programs_folder() {
    auto backend = platform::executable_path();
    if (!backend) {
        return fail("cannot determine the backend's own path");
    }
    if (runs_from_protected_copy()) {
        auto record = load_protected_record(backend->parent_path());
        if (record && !record->origin.empty()) {
            return platform::path_from_utf8(record->origin);
        }
    }
    return backend->parent_path();
}

Result<std::filesystem::path> client_beside_backend() {
    auto programs = programs_folder();
    if (!programs) {
        return std::unexpected(programs.error());
    }
    auto folder = *programs;
    auto name = std::string(client_program_stem) + std::string(platform::program_suffix);
    auto client = folder / platform::path_from_utf8(name);
    std::error_code error;
    if (!std::filesystem::is_regular_file(client, error)) {
        return fail(name + " is not in the backend's folder " + platform::path_to_utf8(folder));
    }
    return client;
}

// The path is quoted: install folders hold spaces.
std::string launch_at_logon_command(const std::filesystem::path& client) {
    return "\"" + platform::path_to_utf8(client) + "\" " + std::string(autostart_argument);
}

} // namespace

Status apply_launch_at_logon(bool enabled) {
    // Removal comes before the client lookup, so the entry can go even when the client program is
    // no longer there.
    if (!enabled) {
        return platform::remove_logon_entry(platform::LogonList::Run, launch_at_logon_entry);
    }
    auto client = client_beside_backend();
    if (!client) {
        return std::unexpected(client.error());
    }
    return platform::set_logon_entry(platform::LogonList::Run, launch_at_logon_entry,
                                     launch_at_logon_command(*client));
}

} // namespace quorvel
