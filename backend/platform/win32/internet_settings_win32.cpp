// The current user's Internet Settings key in the registry, and the notice to WinINet after a
// change.

#include "platform.h"
#include "win32_text.h"

#include <algorithm>
#include <array>
#include <wininet.h>

namespace quorvel::platform {
namespace {

constexpr const wchar_t* settings_subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* run_once_subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const wchar_t* run_subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

constexpr std::array registry_types = {
    std::pair{SettingType::Dword, DWORD{REG_DWORD}},
    std::pair{SettingType::DwordBigEndian, DWORD{REG_DWORD_BIG_ENDIAN}},
    std::pair{SettingType::Qword, DWORD{REG_QWORD}},
    std::pair{SettingType::String, DWORD{REG_SZ}},
    std::pair{SettingType::Binary, DWORD{REG_BINARY}},
};

DWORD registry_type(SettingType type) {
    for (const auto& [candidate, registry] : registry_types) {
        if (candidate == type) {
            return registry;
        }
    }
    return REG_BINARY;
}

SettingType setting_type(DWORD registry) {
    if (registry == REG_EXPAND_SZ) {
        return SettingType::String;
    }
    for (const auto& [type, candidate] : registry_types) {
        if (candidate == registry) {
            return type;
        }
    }
    return SettingType::Binary;
}

HKEY key_of(std::intptr_t handle) {
    return reinterpret_cast<HKEY>(handle);
}

std::unexpected<Error> registry_error(LSTATUS status) {
    return fail(os_error_text(static_cast<int>(status)));
}

// UTF-16 text with its terminating NUL, the form REG_SZ data is stored in.
std::string terminated_wide_bytes(std::string_view text) {
    auto wide = win32::to_wide(text);
    wide.push_back(L'\0');
    return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

std::string text_from_wide_bytes(const std::string& bytes) {
    std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
    std::copy_n(bytes.data(), wide.size() * sizeof(wchar_t), reinterpret_cast<char*>(wide.data()));
    // Stored strings usually, but not always, end with their terminator.
    while (!wide.empty() && wide.back() == L'\0') {
        wide.pop_back();
    }
    return win32::to_utf8(wide);
}

const wchar_t* logon_list_subkey(LogonList list) {
    return list == LogonList::Run ? run_subkey : run_once_subkey;
}

} // namespace

Result<InternetSettingsKey> InternetSettingsKey::open(SettingsAccess access) {
    REGSAM rights = access == SettingsAccess::Write ? KEY_SET_VALUE : KEY_READ;
    HKEY opened = nullptr;
    LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, settings_subkey, 0, rights, &opened);
    if (status != ERROR_SUCCESS) {
        return registry_error(status);
    }
    InternetSettingsKey key;
    key.handle_ = reinterpret_cast<std::intptr_t>(opened);
    key.access_ = access;
    return key;
}

InternetSettingsKey::InternetSettingsKey(InternetSettingsKey&& other) noexcept
    : handle_(other.handle_), file_(std::move(other.file_)), access_(other.access_) {
    other.handle_ = -1;
}

InternetSettingsKey::~InternetSettingsKey() {
    if (handle_ != -1) {
        ::RegCloseKey(key_of(handle_));
    }
}

Status InternetSettingsKey::set_value(std::string_view name, const SettingValue& value) {
    // Text is handed over in the registry's own form; every other type as the bytes given.
    std::string data = value.type == SettingType::String ? terminated_wide_bytes(value.data) : value.data;
    auto wide_name = win32::to_wide(name);
    LSTATUS status =
        ::RegSetValueExW(key_of(handle_), wide_name.c_str(), 0, registry_type(value.type),
                         reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) {
        return registry_error(status);
    }
    return {};
}

Status InternetSettingsKey::set_dword(std::string_view name, std::uint32_t value) {
    // Windows is little-endian, the layout REG_DWORD data has.
    std::string bytes(sizeof value, '\0');
    std::copy_n(reinterpret_cast<const char*>(&value), sizeof value, bytes.data());
    return set_value(name, SettingValue{SettingType::Dword, bytes});
}

Status InternetSettingsKey::set_string(std::string_view name, std::string_view value) {
    return set_value(name, SettingValue{SettingType::String, std::string(value)});
}

Status InternetSettingsKey::delete_value(std::string_view name) {
    auto wide_name = win32::to_wide(name);
    LSTATUS status = ::RegDeleteValueW(key_of(handle_), wide_name.c_str());
    if (status != ERROR_SUCCESS) {
        return registry_error(status);
    }
    return {};
}

std::optional<SettingValue> InternetSettingsKey::query(std::string_view name) const {
    auto wide_name = win32::to_wide(name);
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key_of(handle_), wide_name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string data(size, '\0');
    // The value may grow between the two calls; then the read fails and the value counts as absent.
    if (::RegQueryValueExW(key_of(handle_), wide_name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size);
    auto kind = setting_type(type);
    return SettingValue{kind, kind == SettingType::String ? text_from_wide_bytes(data) : data};
}

Status set_logon_entry(LogonList list, std::string_view name, std::string_view command_line) {
    const wchar_t* subkey = logon_list_subkey(list);
    // The key exists on every installation, but creating it when missing costs nothing.
    HKEY opened = nullptr;
    LSTATUS status =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, subkey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr);
    if (status != ERROR_SUCCESS) {
        return registry_error(status);
    }
    auto data = terminated_wide_bytes(command_line);
    auto wide_name = win32::to_wide(name);
    status = ::RegSetValueExW(opened, wide_name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    ::RegCloseKey(opened);
    if (status != ERROR_SUCCESS) {
        return registry_error(status);
    }
    return {};
}

Status remove_logon_entry(LogonList list, std::string_view name) {
    const wchar_t* subkey = logon_list_subkey(list);
    auto wide_name = win32::to_wide(name);
    LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, subkey, wide_name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        return registry_error(status);
    }
    return {};
}

std::optional<std::string> query_logon_entry(LogonList list, std::string_view name) {
    const wchar_t* subkey = logon_list_subkey(list);
    auto wide_name = win32::to_wide(name);
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, subkey, wide_name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr,
                       &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::string data(size, '\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, subkey, wide_name.c_str(), RRF_RT_REG_SZ, nullptr, data.data(),
                       &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size);
    return text_from_wide_bytes(data);
}

void notify_internet_settings_changed() {
    (void)::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    (void)::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

std::filesystem::path internet_settings_folder() {
    return {};
}

} // namespace quorvel::platform
