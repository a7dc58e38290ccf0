// Folders, environment, start-up and error texts on Windows. Every call into the system uses
// its wide (UTF-16) form, so user names and folders outside the ANSI code page work.

#include "platform.h"
#include "win32_text.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

namespace quorvel::platform {
namespace win32 {

std::wstring to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    auto size = static_cast<int>(text.size());
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    auto size = static_cast<int>(text.size());
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

std::wstring system_folder() {
    std::wstring folder(MAX_PATH, L'\0');
    UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length > folder.size()) {
        folder.resize(length);
        length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    }
    folder.resize(length);
    return folder;
}

} // namespace win32

namespace {

constexpr std::wstring_view fixed_system_drive = L"C:\\";

const KNOWNFOLDERID& folder_id(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::LocalAppData:
        return FOLDERID_LocalAppData;
    case KnownFolder::PublicDesktop:
        return FOLDERID_PublicDesktop;
    case KnownFolder::CommonPrograms:
        return FOLDERID_CommonPrograms;
    case KnownFolder::ProgramData:
        return FOLDERID_ProgramData;
    case KnownFolder::Profile:
        break;
    }
    return FOLDERID_Profile;
}

} // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    if (folder == KnownFolder::ProgramData) {
        if (auto redirected = test_hook_variable("QUORVEL_PROGRAM_DATA");
            redirected && !redirected->empty()) {
            return std::filesystem::path(win32::to_wide(*redirected));
        }
    }
    PWSTR text = nullptr;
    HRESULT result = ::SHGetKnownFolderPath(folder_id(folder), 0, nullptr, &text);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(result) && text != nullptr) {
        path = std::filesystem::path(std::wstring(text));
    }
    // The string is the caller's to free whether or not the call succeeded.
    ::CoTaskMemFree(text);
    return path;
}

std::filesystem::path system_drive_root() {
    if (auto root = test_hook_variable("QUORVEL_SYSTEM_DRIVE"); root && !root->empty()) {
        return std::filesystem::path(win32::to_wide(*root));
    }
    return std::filesystem::path(std::wstring(fixed_system_drive));
}

std::optional<std::filesystem::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return std::nullopt;
        }
        // A full buffer may hold a truncated path: try again with more room.
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::optional<std::string> environment_variable(std::string_view name) {
    auto wide_name = win32::to_wide(name);
    ::SetLastError(ERROR_SUCCESS);
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        // An empty variable also reports 0, but without the "not found" error.
        return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    std::wstring value(size, L'\0');
    DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    value.resize(length);
    return win32::to_utf8(value);
}

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/) {
    // argv holds the arguments in the ANSI code page, which loses every character outside it;
    // the wide command line keeps them all.
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(win32::to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

void use_binary_standard_output() {
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
}

int last_os_error() {
    return static_cast<int>(::GetLastError());
}

std::string os_error_text(int code) {
    LPWSTR buffer = nullptr;
    constexpr DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = ::FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0,
                                    reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    ::LocalFree(buffer);
    // The system's texts end with a line break, which has no place inside one message.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = L"Unknown error";
    }
    return win32::to_utf8(text) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& error) {
    if (error.category() == std::system_category()) {
        return os_error_text(error.value());
    }
    // A C runtime value read as a system code would name an unrelated failure.
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

} // namespace quorvel::platform
