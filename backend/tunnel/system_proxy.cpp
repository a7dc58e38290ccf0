#include "system_proxy.h"

#include "locations.h"
#include "platform.h"

namespace quorvel {
namespace {

using platform::InternetSettingsKey;
using platform::SettingsAccess;
using platform::SettingType;

constexpr std::size_t dword_size = 4;
constexpr unsigned byte_bits = 8;

std::uint32_t dword_from_bytes(const std::string& bytes, bool big_endian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < dword_size; ++i) {
        auto byte = static_cast<std::uint32_t>(
            static_cast<unsigned char>(bytes[big_endian ? i : dword_size - 1 - i]));
        value = (value << byte_bits) | byte;
    }
    return value;
}

} // namespace

std::string local_proxy_server() {
    return std::string(local_proxy_host) + ":" + std::to_string(local_proxy_port);
}

Result<std::string> proxy_guard_command() {
    auto program = platform::executable_path();
    if (!program) {
        return fail("cannot determine the backend's own path");
    }
    auto guard = program->parent_path() /
                 platform::path_from_utf8(std::string(logon_guard_program_stem) + std::string(platform::program_suffix));
    return "\"" + platform::path_to_utf8(guard) + "\"";
}

bool system_proxy_is_ours() {
    if (!query_system_proxy()) {
        return false;
    }
    auto key = InternetSettingsKey::open(SettingsAccess::Read);
    if (!key) {
        return false;
    }
    auto server = key->query(proxy_server_value);
    return server && server->type == SettingType::String && server->data == local_proxy_server();
}

Status set_system_proxy(bool enabled) {
    auto key = InternetSettingsKey::open(SettingsAccess::Write);
    if (!key) {
        return fail(key.error().message);
    }
    if (enabled) {
        auto guard = proxy_guard_command();
        if (!guard) {
            return std::unexpected(guard.error());
        }
        if (auto set = platform::set_run_once_entry(proxy_guard_entry, *guard); !set) {
            return set;
        }
        if (auto set = key->set_dword(proxy_enable_value, 1); !set) {
            return set;
        }
        if (auto set = key->set_string(proxy_server_value, local_proxy_server()); !set) {
            return set;
        }
        if (auto set = key->set_string(proxy_override_value, proxy_override_local); !set) {
            return set;
        }
    } else {
        if (auto set = key->set_dword(proxy_enable_value, 0); !set) {
            return set;
        }
        // Values that were never there are no reason to fail.
        (void)key->delete_value(proxy_server_value);
        (void)key->delete_value(proxy_override_value);
        // Left behind, it would only run a harmless "status" at the next logon.
        (void)platform::remove_run_once_entry(proxy_guard_entry);
    }
    platform::notify_internet_settings_changed();
    return {};
}

bool query_system_proxy() {
    auto key = InternetSettingsKey::open(SettingsAccess::Read);
    if (!key) {
        return false;
    }
    auto value = key->query(proxy_enable_value);
    if (!value || value->data.size() != dword_size) {
        return false;
    }
    if (value->type != SettingType::Dword && value->type != SettingType::DwordBigEndian) {
        return false;
    }
    return dword_from_bytes(value->data, value->type == SettingType::DwordBigEndian) != 0;
}

} // namespace quorvel
