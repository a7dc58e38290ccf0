// The POSIX stand-in for the per-user Internet Settings key: one small text file of typed values,
// replaced whole on every change, so the same value types and edge cases hold as in the registry.
//
// File format, one value a line: "<name>\t<type>\t<hex of the raw bytes>", where type is one of
// dword, dword_be, qword, string, binary. Lines that do not follow it are ignored.

#include "platform.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace quorvel::platform {
namespace {

constexpr std::string_view store_folder_variable = "QUORVEL_INTERNET_SETTINGS_DIR";
constexpr std::string_view store_folder_name = "QuorvelInternetSettings";
constexpr std::string_view store_file_name = "internet-settings.txt";
constexpr std::string_view notices_file_name = "notices.log";
constexpr std::string_view run_once_file_name = "run-once.txt";
constexpr std::string_view run_file_name = "run.txt";

constexpr std::array type_names = {
    std::pair{SettingType::Dword, std::string_view("dword")},
    std::pair{SettingType::DwordBigEndian, std::string_view("dword_be")},
    std::pair{SettingType::Qword, std::string_view("qword")},
    std::pair{SettingType::String, std::string_view("string")},
    std::pair{SettingType::Binary, std::string_view("binary")},
};

using Values = std::vector<std::pair<std::string, SettingValue>>;

std::string_view type_name(SettingType type) {
    for (const auto& [candidate, name] : type_names) {
        if (candidate == type) {
            return name;
        }
    }
    return "binary";
}

std::optional<SettingType> type_from_name(std::string_view name) {
    for (const auto& [type, candidate] : type_names) {
        if (candidate == name) {
            return type;
        }
    }
    return std::nullopt;
}

std::string to_hex(std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    constexpr unsigned nibble_bits = 4;
    constexpr unsigned nibble_mask = 0xF;
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> nibble_bits];
        text += digits[byte & nibble_mask];
    }
    return text;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        constexpr int ten = 10;
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + ten;
        }
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = nibble(text[i]);
        int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        constexpr int nibble_bits = 4;
        bytes += static_cast<char>((high << nibble_bits) | low);
    }
    return bytes;
}

Values parse_store(std::string_view text) {
    Values values;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto first_tab = line.find('\t');
        auto second_tab = first_tab == std::string_view::npos ? first_tab : line.find('\t', first_tab + 1);
        if (second_tab == std::string_view::npos) {
            continue;
        }
        auto type = type_from_name(line.substr(first_tab + 1, second_tab - first_tab - 1));
        auto data = from_hex(line.substr(second_tab + 1));
        if (type && data) {
            values.emplace_back(std::string(line.substr(0, first_tab)), SettingValue{*type, *data});
        }
    }
    return values;
}

std::string encode_store(const Values& values) {
    std::string text;
    for (const auto& [name, value] : values) {
        text += name + "\t" + std::string(type_name(value.type)) + "\t" + to_hex(value.data) + "\n";
    }
    return text;
}

// Names compare without regard to ASCII case, as registry value names do.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

Result<Values> read_store(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return Values{};
    }
    auto text = read_whole_file(file);
    if (!text) {
        return fail(text.error().message);
    }
    return parse_store(*text);
}

// Replaces the file whole: a temporary file beside it, renamed over it.
Status write_store(const std::filesystem::path& file, const Values& values) {
    static std::atomic<unsigned> sequence{0};
    auto temporary = file;
    temporary += ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(sequence++);
    if (auto written = write_new_file(temporary, encode_store(values), FileAccess::OwnerOnly); !written) {
        return written;
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        int code = errno;
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail(os_error_text(code));
    }
    return {};
}

std::string little_endian_bytes(std::uint32_t value) {
    constexpr unsigned byte_bits = 8;
    constexpr std::uint32_t byte_mask = 0xFF;
    std::string bytes;
    for (unsigned i = 0; i < sizeof value; ++i) {
        bytes += static_cast<char>((value >> (i * byte_bits)) & byte_mask);
    }
    return bytes;
}

std::string_view logon_list_file(LogonList list) {
    return list == LogonList::Run ? run_file_name : run_once_file_name;
}

} // namespace

std::filesystem::path internet_settings_folder() {
    if (auto folder = environment_variable(store_folder_variable); folder && !folder->empty()) {
        return *folder;
    }
    if (auto local = known_folder(KnownFolder::LocalAppData)) {
        return *local / store_folder_name;
    }
    return std::filesystem::temp_directory_path() / store_folder_name;
}

Result<InternetSettingsKey> InternetSettingsKey::open(SettingsAccess access) {
    auto folder = internet_settings_folder();
    if (access == SettingsAccess::Write) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            return fail(os_error_text(error.value()));
        }
        if (::access(folder.c_str(), W_OK) != 0) {
            return fail(os_error_text(errno));
        }
    }
    InternetSettingsKey key;
    key.file_ = folder / store_file_name;
    key.access_ = access;
    return key;
}

InternetSettingsKey::InternetSettingsKey(InternetSettingsKey&& other) noexcept
    : handle_(other.handle_), file_(std::move(other.file_)), access_(other.access_) {
    other.handle_ = -1;
}

InternetSettingsKey::~InternetSettingsKey() = default;

Status InternetSettingsKey::set_value(std::string_view name, const SettingValue& value) {
    if (access_ != SettingsAccess::Write) {
        constexpr int access_denied = EACCES;
        return fail(os_error_text(access_denied));
    }
    auto values = read_store(file_);
    if (!values) {
        return fail(values.error().message);
    }
    bool replaced = false;
    for (auto& [existing, stored] : *values) {
        if (same_name(existing, name)) {
            stored = value;
            replaced = true;
        }
    }
    if (!replaced) {
        values->emplace_back(std::string(name), value);
    }
    return write_store(file_, *values);
}

Status InternetSettingsKey::set_dword(std::string_view name, std::uint32_t value) {
    return set_value(name, SettingValue{SettingType::Dword, little_endian_bytes(value)});
}

Status InternetSettingsKey::set_string(std::string_view name, std::string_view value) {
    return set_value(name, SettingValue{SettingType::String, std::string(value)});
}

Status InternetSettingsKey::delete_value(std::string_view name) {
    if (access_ != SettingsAccess::Write) {
        return fail(os_error_text(EACCES));
    }
    auto values = read_store(file_);
    if (!values) {
        return fail(values.error().message);
    }
    auto before = values->size();
    std::erase_if(*values, [&](const auto& entry) { return same_name(entry.first, name); });
    if (values->size() == before) {
        return fail(os_error_text(ENOENT));
    }
    return write_store(file_, *values);
}

std::optional<SettingValue> InternetSettingsKey::query(std::string_view name) const {
    auto values = read_store(file_);
    if (!values) {
        return std::nullopt;
    }
    for (const auto& [existing, value] : *values) {
        if (same_name(existing, name)) {
            return value;
        }
    }
    return std::nullopt;
}

Status set_logon_entry(LogonList list, std::string_view name, std::string_view command_line) {
    auto folder = internet_settings_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(os_error_text(error.value()));
    }
    auto file = folder / logon_list_file(list);
    auto values = read_store(file);
    if (!values) {
        return fail(values.error().message);
    }
    std::erase_if(*values, [&](const auto& entry) { return same_name(entry.first, name); });
    values->emplace_back(std::string(name), SettingValue{SettingType::String, std::string(command_line)});
    return write_store(file, *values);
}

Status remove_logon_entry(LogonList list, std::string_view name) {
    auto file = internet_settings_folder() / logon_list_file(list);
    auto values = read_store(file);
    if (!values) {
        return fail(values.error().message);
    }
    if (std::erase_if(*values, [&](const auto& entry) { return same_name(entry.first, name); }) == 0) {
        return {};
    }
    return write_store(file, *values);
}

std::optional<std::string> query_logon_entry(LogonList list, std::string_view name) {
    auto values = read_store(internet_settings_folder() / logon_list_file(list));
    if (!values) {
        return std::nullopt;
    }
    for (const auto& [existing, value] : *values) {
        if (same_name(existing, name) && value.type == SettingType::String) {
            return value.data;
        }
    }
    return std::nullopt;
}

void notify_internet_settings_changed() {
    auto notices = internet_settings_folder() / notices_file_name;
    (void)append_to_file(notices, "settings_changed\n");
    (void)append_to_file(notices, "refresh\n");
}

} // namespace quorvel::platform
