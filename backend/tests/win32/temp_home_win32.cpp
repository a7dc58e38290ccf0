// The shared tests' temporary home on Windows, for the cross build run under Wine: the local
// application-data folder is redirected through the user's shell-folder setting in the registry,
// the place SHGetKnownFolderPath reads it from, and put back afterwards. Only ever used inside
// the throwaway Wine prefix of the test run, never on a real user's account.

#include "platform.h"
#include "temp_home.h"
#include "win32_test_support.h"

#include <atomic>
#include <stdexcept>
#include <stdlib.h>
#include <windows.h>

namespace quorvel::testing {
namespace {

constexpr const wchar_t* shell_folders_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* local_app_data_value = L"Local AppData";

struct StoredValue {
    DWORD type = REG_NONE;
    std::string bytes;
};

std::optional<StoredValue> stored_local_app_data() {
    DWORD type = 0;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, shell_folders_key, local_app_data_value, RRF_RT_ANY | RRF_NOEXPAND,
                       &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string bytes(size, '\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, shell_folders_key, local_app_data_value, RRF_RT_ANY | RRF_NOEXPAND,
                       &type, bytes.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    bytes.resize(size);
    return StoredValue{type, bytes};
}

void store_local_app_data(DWORD type, const void* bytes, std::size_t size) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, shell_folders_key, local_app_data_value, type, bytes,
                      static_cast<DWORD>(size));
}

// The saved setting, shared by nested homes: only the outermost one puts it back.
std::optional<StoredValue> saved_setting;
int open_homes = 0;

} // namespace

TempHome::TempHome() {
    if (!running_under_wine()) {
        throw std::runtime_error("the temporary home changes the user's shell folders; Wine only");
    }
    static std::atomic<unsigned> sequence{0};
    root_ = std::filesystem::temp_directory_path() /
            ("quorvel-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(sequence++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(local_app_data());
    std::filesystem::create_directories(system_drive());
    if (open_homes++ == 0) {
        saved_setting = stored_local_app_data();
    }
    std::wstring folder = local_app_data().wstring();
    store_local_app_data(REG_EXPAND_SZ, folder.c_str(), (folder.size() + 1) * sizeof(wchar_t));
    for (const auto& [name, value] : environment()) {
        set(name, value);
    }
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        set_environment_variable(name, value);
    }
    if (--open_homes == 0) {
        if (saved_setting) {
            store_local_app_data(saved_setting->type, saved_setting->bytes.data(),
                                 saved_setting->bytes.size());
        } else {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, shell_folders_key, local_app_data_value);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

std::map<std::string, std::string> TempHome::environment() const {
    auto drive = system_drive().u8string();
    return {{"QUORVEL_SYSTEM_DRIVE", std::string(drive.begin(), drive.end())}};
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    auto wide_name = utf8_path(name).wstring();
    auto wide_value = value ? utf8_path(*value).wstring() : std::wstring();
    // An empty value removes the variable, from the C runtime's copy and the system's alike.
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
}

} // namespace quorvel::testing
