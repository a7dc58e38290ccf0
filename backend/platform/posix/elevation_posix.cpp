// What an elevated start needs of the system, on POSIX: the protected folder as plain modes, and a
// stand-in for the task scheduler (files of the Internet Settings store's folder), so the logic
// above it is tested on Linux without touching anything of the machine's.

#include "platform.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel::platform {
namespace {

constexpr std::string_view tasks_folder_name = "scheduled-tasks";
constexpr std::string_view task_file_suffix = ".xml";
constexpr mode_t protected_folder_mode = 0755;
constexpr mode_t protected_file_mode = 0644;
constexpr mode_t protected_program_mode = 0755;

std::filesystem::path tasks_folder() {
    return internet_settings_folder() / tasks_folder_name;
}

std::filesystem::path task_file(std::string_view name) {
    return tasks_folder() / path_from_utf8(std::string(name) + std::string(task_file_suffix));
}

Status errno_failure() {
    return fail(os_error_text(errno));
}

// The system's boot, in seconds since 1970, from the clocks with and without the time asleep.
std::time_t boot_time() {
    timespec since_boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    return std::time(nullptr) - since_boot.tv_sec;
}

} // namespace

Status make_protected_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(os_error_text(error));
    }
    if (::chmod(folder.c_str(), protected_folder_mode) != 0) {
        return errno_failure();
    }
    return {};
}

Status protect_file(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        return errno_failure();
    }
    mode_t mode = (status.st_mode & S_IXUSR) != 0 ? protected_program_mode : protected_file_mode;
    if (::chmod(file.c_str(), mode) != 0) {
        return errno_failure();
    }
    return {};
}

Status register_scheduled_task(std::string_view name, std::string_view definition_xml,
                               std::string_view /*security*/) {
    std::error_code error;
    std::filesystem::create_directories(tasks_folder(), error);
    if (error) {
        return fail(os_error_text(error));
    }
    auto target = task_file(name);
    std::filesystem::remove(target, error);
    return write_new_file(target, definition_xml, FileAccess::Shared);
}

Status delete_scheduled_task(std::string_view name) {
    std::error_code error;
    std::filesystem::remove(task_file(name), error);
    if (error) {
        return fail(os_error_text(error));
    }
    return {};
}

std::optional<std::string> scheduled_task_definition(std::string_view name) {
    auto text = read_whole_file(task_file(name));
    if (!text) {
        return std::nullopt;
    }
    return *text;
}

Result<std::string> current_user_id() {
    return std::to_string(::geteuid());
}

std::optional<std::string> current_logon_id() {
    if (auto named = test_hook_variable("QUORVEL_TEST_LOGON_ID")) {
        return *named;
    }
    return "session " + std::to_string(::getsid(0)) + " booted " + std::to_string(boot_time());
}

} // namespace quorvel::platform
