#include "win32_test_support.h"

#include "platform.h"

#include <atomic>
#include <windows.h>

namespace quorvel::testing {

bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ScratchFolder::ScratchFolder() {
    static std::atomic<unsigned> sequence{0};
    auto name = "quorvel-win32-test-" + std::to_string(platform::current_process_id()) + "-" +
                std::to_string(sequence++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path helper_program() {
    return platform::executable_path()->parent_path() / "win32_test_helper.exe";
}

std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace quorvel::testing
