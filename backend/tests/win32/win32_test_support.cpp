/*
 * Gives the Windows tests their surroundings: scratch folders, paths of built programs,
 * translation between Wine and host paths, a temporary program in the system folder, and reads of
 * registry values. Two classes tie something on disk to an object's life: the constructor creates
 * it and throws when that fails, the destructor removes it and swallows errors. Lookups that may
 * find nothing answer with an empty optional.
 */
#include "win32_test_support.h"

#include "platform.h"

#include <array>
#include <atomic>
#include <cwchar>
#include <system_error>
#include <windows.h>

namespace quorvel::testing {

// Only the presence of the export tells the two apart; it is never called. Asking for the handle
// of a loaded module takes no reference, so nothing is released.
bool running_under_wine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

ScratchFolder::ScratchFolder() {
    static std::atomic<unsigned> sequence{0};
    // The process id keeps test programs running side by side apart, the counter keeps folders of
    // one process apart: process 4120 gets "quorvel-win32-test-4120-0", then
    // "quorvel-win32-test-4120-1".
    auto name = "quorvel-win32-test-" + std::to_string(platform::current_process_id()) + "-" +
                std::to_string(sequence++);
    path_ = std::filesystem::temp_directory_path() / name;
    // Process ids come round again, so a run that was killed may have left a folder of this very
    // name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    // An exception leaving a destructor would end the test program, so a file still held open
    // merely leaves the folder behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path helper_program() {
    return platform::executable_path()->parent_path() / "win32_test_helper.exe";
}

std::optional<std::string> host_path_under_wine(const std::filesystem::path& path) {
    // Wine's own export: the Unix name of a Windows path, in memory of the process heap.
    using UnixName = char* (*)(const wchar_t*);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto* unix_name = kernel != nullptr ? reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
                                              ::GetProcAddress(kernel, "wine_get_unix_file_name")))
                                        : nullptr;
    char* name = unix_name != nullptr ? unix_name(path.c_str()) : nullptr;
    if (name == nullptr) {
        return std::nullopt;
    }
    // Copied before the free, since the name's memory is gone after it.
    std::string text(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return text;
}

std::optional<std::filesystem::path> wine_path_of_host_file(std::string_view host_path) {
    // Wine's own export, the other way round: the Windows name of a Unix path, in memory of the
    // process heap.
    using WindowsName = wchar_t* (*)(const char*);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto* windows_name = kernel != nullptr ? reinterpret_cast<WindowsName>(reinterpret_cast<void (*)()>(
                                                 ::GetProcAddress(kernel, "wine_get_dos_file_name")))
                                           : nullptr;
    // A string_view need not end in a null character, which the C function relies on; the copy
    // adds one.
    const std::string unix_path(host_path);
    wchar_t* name = windows_name != nullptr ? windows_name(unix_path.c_str()) : nullptr;
    if (name == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path path(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return path;
}

std::filesystem::path built_program(std::string_view relative_to_tests) {
    auto tests = platform::executable_path()->parent_path();
    // Resolves ".." by text alone, without touching the disk: "../tools/a.exe" from "C:\b\tests"
    // becomes "C:\b\tools\a.exe".
    return (tests / platform::path_from_utf8(relative_to_tests)).lexically_normal();
}

RightsTestAnswersElevated::RightsTestAnswersElevated() {
    std::array<wchar_t, MAX_PATH> folder{};
    UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    program_ = std::filesystem::path(std::wstring(folder.data(), length)) / L"fltmc.exe";
    // Overwriting lets a copy left by an interrupted run be replaced instead of making the
    // constructor throw.
    std::filesystem::copy_file(built_program("fltmc_stand_in.exe"), program_,
                               std::filesystem::copy_options::overwrite_existing);
}

RightsTestAnswersElevated::~RightsTestAnswersElevated() {
    std::error_code ignored;
    std::filesystem::remove(program_, ignored);
}

std::filesystem::path utf8_path(std::string_view text) {
    // The char8_t string is what makes the path decode its input as UTF-8.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

namespace {
constexpr const wchar_t* internet_settings_subkey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
} // namespace

std::optional<std::uint32_t> internet_settings_number(const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    // The type flag makes the call fail for a value of another type, which then reads as absent.
    if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings_subkey, name, RRF_RT_REG_DWORD, nullptr, &value,
                       &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> internet_settings_text(const wchar_t* name) {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings_subkey, name, RRF_RT_REG_SZ, nullptr, nullptr,
                       &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, internet_settings_subkey, name, RRF_RT_REG_SZ, nullptr, text.data(),
                       &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The size counts bytes and includes the terminating null, so "abc" needs at least 8 bytes, or
    // 4 characters, and is cut back to 3 here.
    text.resize(std::wcslen(text.c_str()));
    return platform::path_to_utf8(std::filesystem::path(text));
}

} // namespace quorvel::testing
