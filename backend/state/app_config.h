#pragma once

// The user's configuration record and its file "state.json" in the data folder. The backend is
// the only program that reads or writes it; every command that needs it calls `load_config`,
// which also repairs and migrates the stored record.

#include "command.h"
#include "result.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Routing-mode values. Every branch on the mode tests only for `selected_apps`; any other text
// is treated like site routing.
inline constexpr std::string_view routing_mode_selected_apps = "selected_apps";
inline constexpr std::string_view routing_mode_proxy_domains = "proxy_domains";
// Held by every writer of "state.json"; lies beside it in the data folder.
inline constexpr std::string_view state_lock_file_name = "state.lock";

struct AppConfig {
    std::string server_label;                // the server location shown by the client
    std::string vless_link;                  // empty: no server set up yet
    std::string routing_mode;                // see the routing-mode values above
    bool mode_all_vpn_except_direct_apps{};  // application routing: all but direct_apps
    std::vector<std::string> vpn_domains;    // reached through the tunnel
    std::vector<std::string> direct_domains; // reached directly
    std::vector<std::string> dpi_domains;    // the client's third category; never in the core
    std::vector<std::string> vpn_apps;       // sent through the tunnel
    std::vector<std::string> direct_apps;    // bypass the tunnel
    std::vector<std::string> dpi_apps;       // the client's third category; never in the core
    bool launch_at_logon{};                  // the client starts, hidden, at the user's logon
    bool connect_on_launch{};                // the client connects once it has started

    bool operator==(const AppConfig&) const = default;
};

AppConfig default_config();

// Reads one configuration document: a JSON object with the twelve fields of their exact types
// (no null), keys given once at any depth, unknown keys ignored. `routing_mode` is optional, and
// so are the two start-up switches, which older files and clients do not have: absent, they are
// false.
Result<AppConfig> read_config_document(std::string_view text);

// The record as an object in declaration order, and as the bytes of "state.json".
OrderedJson config_to_json(const AppConfig& config);
std::string encode_config_file(const AppConfig& config);

// Repairs the label, migrates the mode and drops browser entries; true when anything changed.
bool normalize_config(AppConfig& config);

// The stored record, normalized; written back only when normalization changed it. Without a file
// in the data folder the legacy file is imported (and left as it is), else the defaults are
// written. A file that is not a valid document is replaced by the defaults once its bytes are kept
// beside it as "state.json.bad". A file that cannot be read fails with the system's message.
// A rewrite reads the file again while it holds the writers' lock ("state.lock"), so it never puts
// back an older record over one saved since.
Result<AppConfig> load_config();

// Replaces "state.json" atomically with the record as given, holding the writers' lock; readable
// by the user alone.
Status save_config(const AppConfig& config);

// The commands "get-config" and "save-config". "save-config" stores the record and then puts the
// logon entry in step with `launch_at_logon`; when that fails, the record stays saved and the
// command fails with the reason, so the user learns that the client will not start with the logon.
CommandResult get_config_command(const Arguments& arguments);
CommandResult save_config_command(const Arguments& arguments);

} // namespace quorvel
