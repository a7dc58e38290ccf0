/*
 * Adds or removes the client's entry in the user's Run list. Turning it on first finds the client
 * next to the running backend, then builds a quoted command line and hands it to the platform
 * layer; turning it off goes straight to removal.
 */
#include "launch_at_logon.h"

#include "platform.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

Result<std::filesystem::path> client_beside_backend() {
    auto backend = platform::executable_path();
    if (!backend) {
        return fail("cannot determine the backend's own path");
    }
    auto folder = backend->parent_path();
    auto name = std::string(client_program_stem) + std::string(platform::program_suffix);
    auto client = folder / platform::path_from_utf8(name);
    std::error_code error;
    // With the error code passed in, a lookup that fails does not throw: it gives false and ends
    // in the same message as a missing client.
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
