#include "app_config.h"

#include "launch_at_logon.h"
#include "locations.h"
#include "platform.h"
#include "stored_file.h"
#include "strict_json_scanner.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace quorvel {
namespace {

// The record's fields; `field_keys` gives their keys in declaration order, which the file keeps.
enum Field : std::size_t {
    server_label_field,
    vless_link_field,
    routing_mode_field,
    mode_all_vpn_field,
    vpn_domains_field,
    direct_domains_field,
    dpi_domains_field,
    vpn_apps_field,
    direct_apps_field,
    dpi_apps_field,
    launch_at_logon_field,
    connect_on_launch_field,
    field_count,
};

constexpr std::array<std::string_view, field_count> field_keys = {
    "server_label", "vless_link",     "routing_mode",    "mode_all_vpn_except_direct_apps",
    "vpn_domains",  "direct_domains", "dpi_domains",     "vpn_apps",
    "direct_apps",  "dpi_apps",       "launch_at_logon", "connect_on_launch",
};

constexpr std::string_view default_server_label = "Нидерланды";

// The UTF-8 forms of U+00D0 (Ð), U+00D1 (Ñ), U+0420 (Р) and U+0421 (С). The first two are what
// a Cyrillic label turns into when its UTF-8 bytes were once read as Latin-1; the check also
// catches the two Cyrillic capitals, so labels that hold them fall back to the default as well.
// Matching bytes is matching code points here: UTF-8 never starts a character inside another.
constexpr std::array<std::string_view, 4> garbled_label_marks = {"\xC3\x90", "\xC3\x91", "\xD0\xA0",
                                                                 "\xD0\xA1"};

// Browser entries that must not bypass the tunnel when everything else goes through it,
// compared after trimming and ASCII lower-casing.
constexpr std::array<std::string_view, 3> excluded_browser_apps = {"yandexbrowser.exe", "yandex browser",
                                                                   "browser.exe"};

// A copy of a configuration file that could not be read is kept under this suffix before the
// defaults replace it, so the user's server link can still be recovered by hand.
constexpr std::string_view unreadable_copy_suffix = ".bad";

// The start of the reply when the settings were saved but the logon entry could not follow them.
constexpr std::string_view launch_at_logon_on_failed =
    "settings saved, but starting with Windows could not be turned on: ";
constexpr std::string_view launch_at_logon_off_failed =
    "settings saved, but starting with Windows could not be turned off: ";

std::optional<Field> field_of(std::string_view key) {
    for (std::size_t index = 0; index < field_count; ++index) {
        if (field_keys[index] == key) {
            return static_cast<Field>(index);
        }
    }
    return std::nullopt;
}

std::vector<std::string>* list_of(AppConfig& config, Field field) {
    switch (field) {
    case vpn_domains_field:
        return &config.vpn_domains;
    case direct_domains_field:
        return &config.direct_domains;
    case dpi_domains_field:
        return &config.dpi_domains;
    case vpn_apps_field:
        return &config.vpn_apps;
    case direct_apps_field:
        return &config.direct_apps;
    case dpi_apps_field:
        return &config.dpi_apps;
    default:
        return nullptr;
    }
}

bool read_string_list(StrictJsonScanner& scanner, std::vector<std::string>& target) {
    if (!scanner.consume('[')) {
        return false;
    }
    if (scanner.consume(']')) {
        return true;
    }
    do {
        if (!scanner.read_string(target.emplace_back())) {
            return false;
        }
    } while (scanner.consume(','));
    return scanner.consume(']');
}

// Reads the value of a known field with its one accepted type; `null` is never one of them.
bool read_field(StrictJsonScanner& scanner, Field field, AppConfig& config) {
    switch (field) {
    case server_label_field:
        return scanner.read_string(config.server_label);
    case vless_link_field:
        return scanner.read_string(config.vless_link);
    case routing_mode_field:
        return scanner.read_string(config.routing_mode);
    case mode_all_vpn_field:
        return scanner.read_boolean(config.mode_all_vpn_except_direct_apps);
    case launch_at_logon_field:
        return scanner.read_boolean(config.launch_at_logon);
    case connect_on_launch_field:
        return scanner.read_boolean(config.connect_on_launch);
    default:
        return read_string_list(scanner, *list_of(config, field));
    }
}

bool repair_label(AppConfig& config) {
    auto trimmed = trim_whitespace(config.server_label);
    bool garbled = std::ranges::any_of(garbled_label_marks, [&](std::string_view mark) {
        return trimmed.find(mark) != std::string_view::npos;
    });
    if (!trimmed.empty() && !garbled) {
        return false;
    }
    config.server_label = default_server_label;
    return true;
}

bool migrate_site_routing(AppConfig& config) {
    if (config.routing_mode != routing_mode_proxy_domains) {
        return false;
    }
    config.routing_mode = routing_mode_selected_apps;
    config.mode_all_vpn_except_direct_apps = true;
    return true;
}

bool is_excluded_browser(std::string_view app) {
    auto name = ascii_lowercase(trim_whitespace(app));
    return std::ranges::find(excluded_browser_apps, name) != excluded_browser_apps.end();
}

bool exclude_browsers(AppConfig& config) {
    if (config.routing_mode != routing_mode_selected_apps || !config.mode_all_vpn_except_direct_apps) {
        return false;
    }
    return std::erase_if(config.direct_apps, is_excluded_browser) > 0;
}

Result<std::filesystem::path> state_file() {
    auto folder = data_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / state_file_name;
}

Status keep_unreadable_copy(const std::filesystem::path& path, std::string_view bytes) {
    auto copy = path;
    copy += unreadable_copy_suffix;
    return replace_file(copy, bytes, FileAccess::OwnerOnly);
}

AppConfig normalized(AppConfig config) {
    normalize_config(config);
    return config;
}

// What a load found: the record, and whether the file must be written with it.
struct LoadedConfig {
    AppConfig config;
    bool rewrite = false;
    // The bytes of a stored file that was not a valid record, kept beside it before the rewrite.
    std::optional<std::string> unreadable_text;
};

Result<LoadedConfig> read_stored_config(const std::filesystem::path& path) {
    if (entry_exists(path)) {
        auto text = platform::read_whole_file(path);
        if (!text) {
            return std::unexpected(text.error());
        }
        auto config = read_config_document(*text);
        if (!config) {
            return LoadedConfig{normalized(default_config()), true, std::move(*text)};
        }
        bool changed = normalize_config(*config);
        return LoadedConfig{std::move(*config), changed, std::nullopt};
    }
    // The file of an older installation is only read; the record goes into the data folder. It
    // lies where any account could have put it, so only a file no one else can have written counts.
    if (auto legacy = legacy_state_file(); entry_exists(legacy) && fixed_entry_trusted(legacy)) {
        auto text = platform::read_whole_file(legacy);
        if (!text) {
            return std::unexpected(text.error());
        }
        auto config = read_config_document(*text);
        return LoadedConfig{normalized(config ? std::move(*config) : default_config()), true, std::nullopt};
    }
    return LoadedConfig{normalized(default_config()), true, std::nullopt};
}

Status write_loaded_config(const std::filesystem::path& path, const LoadedConfig& loaded) {
    // The defaults are about to overwrite the file: keep what was there first, or give up and
    // leave it in place rather than lose the user's link.
    if (loaded.unreadable_text) {
        if (auto kept = keep_unreadable_copy(path, *loaded.unreadable_text); !kept) {
            return kept;
        }
    }
    // The link carries the server's credential: nobody but the user reads this file.
    return replace_file(path, encode_config_file(loaded.config), FileAccess::OwnerOnly);
}

// Every writer of `state.json` holds this lock, in this process and in others, so a load that
// repairs the file cannot put back an older record over one saved in the meantime.
Result<platform::FileLock> lock_state_writes(const std::filesystem::path& state) {
    auto path = state.parent_path() / state_lock_file_name;
    if (auto allowed = check_elevated_write(path); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto lock = platform::FileLock::acquire(path, true);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (!*lock) {
        return fail("cannot lock " + std::string(state_lock_file_name));
    }
    return std::move(**lock);
}

} // namespace

AppConfig default_config() {
    return AppConfig{
        .server_label = std::string(default_server_label),
        .vless_link = "",
        .routing_mode = std::string(routing_mode_selected_apps),
        .mode_all_vpn_except_direct_apps = true,
        .vpn_domains =
            {
                "chatgpt.com",         // AI assistant
                "openai.com",          // AI assistant
                "telegram.org",        // messenger
                "t.me",                // messenger
                "youtube.com",         // video hosting: site
                "googlevideo.com",     // video hosting: video content
                "instagram.com",       // photo sharing: site
                "cdninstagram.com",    // photo sharing: content
                "play.google.com",     // app store: store site
                "play.googleapis.com", // app store: downloads
                "ifconfig.me",         // public address lookup
            },
        .direct_domains =
            {
                "gosuslugi.ru", // government services portal
                "sberbank.ru",  // bank
                "sber.ru",      // bank
                "yandex.ru",    // search portal
                "vk.com",       // social network
            },
        .dpi_domains = {"youtube.com", "googlevideo.com", "telegram.org"},
        .vpn_apps = {},
        .direct_apps = {},
        .dpi_apps = {},
        .launch_at_logon = false,
        .connect_on_launch = false,
    };
}

Result<AppConfig> read_config_document(std::string_view text) {
    // Decoded in one pass straight into the record: every command loads it, and building a
    // document first costs several times as much as reading the file.
    StrictJsonScanner scanner(text);
    AppConfig config;
    std::bitset<field_count> seen;
    std::set<std::string> unknown_keys;
    std::string key;
    if (!scanner.consume('{')) {
        return fail("config is not a JSON object");
    }
    if (!scanner.consume('}')) {
        do {
            if (!scanner.read_key(key)) {
                return fail("config is not valid JSON");
            }
            auto field = field_of(key);
            if (!field) {
                if (!unknown_keys.insert(key).second || !scanner.skip_value()) {
                    return fail("config is not valid JSON");
                }
                continue;
            }
            if (seen.test(*field)) {
                return fail("config field given twice: " + key);
            }
            seen.set(*field);
            if (!read_field(scanner, *field, config)) {
                return fail("config field has the wrong type: " + key);
            }
        } while (scanner.consume(','));
        if (!scanner.consume('}')) {
            return fail("config is not valid JSON");
        }
    }
    if (!scanner.at_end()) {
        return fail("config is followed by more text");
    }
    if (!seen.test(routing_mode_field)) {
        config.routing_mode = routing_mode_selected_apps;
    }
    // Absent switches keep their default, false.
    seen.set(routing_mode_field).set(launch_at_logon_field).set(connect_on_launch_field);
    if (!seen.all()) {
        return fail("config field is missing");
    }
    return config;
}

OrderedJson config_to_json(const AppConfig& config) {
    OrderedJson object = OrderedJson::object();
    object[field_keys[server_label_field]] = config.server_label;
    object[field_keys[vless_link_field]] = config.vless_link;
    object[field_keys[routing_mode_field]] = config.routing_mode;
    object[field_keys[mode_all_vpn_field]] = config.mode_all_vpn_except_direct_apps;
    object[field_keys[vpn_domains_field]] = config.vpn_domains;
    object[field_keys[direct_domains_field]] = config.direct_domains;
    object[field_keys[dpi_domains_field]] = config.dpi_domains;
    object[field_keys[vpn_apps_field]] = config.vpn_apps;
    object[field_keys[direct_apps_field]] = config.direct_apps;
    object[field_keys[dpi_apps_field]] = config.dpi_apps;
    object[field_keys[launch_at_logon_field]] = config.launch_at_logon;
    object[field_keys[connect_on_launch_field]] = config.connect_on_launch;
    return object;
}

std::string encode_config_file(const AppConfig& config) {
    return encode_pretty(config_to_json(config));
}

bool normalize_config(AppConfig& config) {
    // Every rule runs, in this order: the mode migration can enable the browser exclusion.
    bool changed = repair_label(config);
    changed = migrate_site_routing(config) || changed;
    changed = exclude_browsers(config) || changed;
    return changed;
}

Result<AppConfig> load_config() {
    auto path = state_file();
    if (!path) {
        return std::unexpected(path.error());
    }
    // Most loads write nothing and take no lock.
    auto loaded = read_stored_config(*path);
    if (!loaded || !loaded->rewrite) {
        return loaded ? Result<AppConfig>(std::move(loaded->config)) : std::unexpected(loaded.error());
    }
    auto lock = lock_state_writes(*path);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // A save may have come between the read and the lock: what is rewritten is read again under
    // the lock, so it is the newest record.
    loaded = read_stored_config(*path);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    if (loaded->rewrite) {
        if (auto written = write_loaded_config(*path, *loaded); !written) {
            return std::unexpected(written.error());
        }
    }
    return std::move(loaded->config);
}

Status save_config(const AppConfig& config) {
    auto path = state_file();
    if (!path) {
        return std::unexpected(path.error());
    }
    auto lock = lock_state_writes(*path);
    if (!lock) {
        return std::unexpected(lock.error());
    }
    // The link carries the server's credential: nobody but the user reads this file.
    return replace_file(*path, encode_config_file(config), FileAccess::OwnerOnly);
}

CommandResult get_config_command(const Arguments& /*arguments*/) {
    auto config = load_config();
    if (!config) {
        return std::unexpected(config.error());
    }
    return Json{{"config", Json(config_to_json(*config))}};
}

CommandResult save_config_command(const Arguments& arguments) {
    if (arguments.empty()) {
        return fail("config json is required");
    }
    auto config = read_config_document(arguments.front());
    if (!config) {
        return fail("invalid config json");
    }
    // Stored exactly as sent; the next load normalizes it.
    if (auto saved = save_config(*config); !saved) {
        return std::unexpected(saved.error());
    }
    // The rest of the user's choices are kept even when the logon entry cannot follow; the reply
    // says what did not happen, and the next save tries again.
    if (auto applied = apply_launch_at_logon(config->launch_at_logon); !applied) {
        return fail(
            std::string(config->launch_at_logon ? launch_at_logon_on_failed : launch_at_logon_off_failed) +
            applied.error().message);
    }
    return Json::object();
}

} // namespace quorvel
