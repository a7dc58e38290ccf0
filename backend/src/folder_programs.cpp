#include "folder_programs.h"

#include "platform.h"

#include <array>

namespace quorvel {
namespace {

constexpr std::array our_program_stems = {"quorvel_unified", "quorvel_logon_guard", "quorvel_backend"};

constexpr std::string_view message_usage = "end-programs: give the program folder as one absolute path";
constexpr std::string_view message_left_prefix = "Не удалось завершить программы в папке ";

std::string left_message(const std::filesystem::path& folder, const std::vector<RunningProgram>& left) {
    std::string message(message_left_prefix);
    message += platform::path_to_utf8(folder) + ":";
    for (std::size_t i = 0; i < left.size(); ++i) {
        message += (i == 0 ? " " : ", ") + left[i].image + " (" + std::to_string(left[i].pid) + ")";
    }
    return message;
}

std::vector<RunningProgram> running_folder_programs(const std::filesystem::path& folder) {
    std::vector<RunningProgram> running;
    for (const auto& image : our_program_images()) {
        for (auto pid : platform::processes_of_image(image, folder)) {
            running.push_back({image, pid});
        }
    }
    return running;
}

} // namespace

std::vector<std::string> our_program_images() {
    std::vector<std::string> images;
    for (std::string_view stem : our_program_stems) {
        images.push_back(std::string(stem).append(platform::program_suffix));
    }
    return images;
}

std::vector<RunningProgram> end_folder_programs(const std::filesystem::path& folder) {
    for (const auto& image : our_program_images()) {
        platform::end_processes_by_image(image, folder);
    }
    return running_folder_programs(folder);
}

CommandResult end_programs_with(const Arguments& arguments, const FolderProgramsEnder& end_programs) {
    // The folder comes from the installer, which knows where it installs; a relative path would
    // depend on where the command happens to run.
    if (arguments.size() != 1 || arguments.front().empty()) {
        return fail(std::string(message_usage));
    }
    auto folder = platform::path_from_utf8(arguments.front());
    if (!folder.is_absolute()) {
        return fail(std::string(message_usage));
    }
    auto before = running_folder_programs(folder);
    auto left = end_programs(folder);
    if (!left.empty()) {
        return fail(left_message(folder, left));
    }
    Json ended = Json::array();
    for (const auto& program : before) {
        ended.push_back(program.pid);
    }
    return Json{{"ended", ended}};
}

CommandResult end_programs_command(const Arguments& arguments) {
    return end_programs_with(arguments, end_folder_programs);
}

} // namespace quorvel
