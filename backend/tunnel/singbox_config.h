#pragma once

// Turns the server link and the user's routing choices into the core's configuration file
// "sing-box.json" in the runtime folder. Rewritten on every connect and routing check.

#include "app_config.h"
#include "control_api.h"
#include "core_version.h"
#include "json_text.h"
#include "result.h"
#include "vless_link.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel {

// The user's application entries as process image names, sorted by byte value, no duplicates.
std::vector<std::string> expand_app_names(const std::vector<std::string>& entries);

// The oldest core the document is written for: its DNS servers and resolvers take the form that
// version introduced.
inline constexpr CoreVersion oldest_supported_core{1, 12, 0};
// From this version the TUN's "stack" member is deprecated (and removed two versions later): the
// core's own stack is used.
inline constexpr CoreVersion core_without_tun_stack{1, 15, 0};

// What the document depends on besides the link and the user's choices.
struct CoreDocumentContext {
    // The installed core's version; nothing when unknown, and then every member that some
    // version from the oldest supported one on no longer takes is left out.
    std::optional<CoreVersion> core_version;
    // The backend's own image name ("quorvel_backend.exe"); its lookups of the geolocation
    // service always go through the tunnel, so the route check proves the tunnel in every mode.
    // Empty when unknown: then no such rule is written.
    std::string backend_image;
    // The control API's access, for a core built with it (a core without it refuses the member):
    // then the document turns the API on. Nothing: no API.
    std::optional<ControlApiAccess> control_api;
};

// The whole document; pure, cannot fail. Keys are sorted at every level.
Json build_singbox_config(const VlessLink& link, const AppConfig& config,
                          const CoreDocumentContext& context = {});

// Which control API access the written document gives a core built with the API.
enum class ControlApiChoice {
    Fresh,       // a new port and secret: every connect
    KeepWritten, // those of the document already written, so that what a running core was given
                 // stays true (the routing check); new ones when that document has none
};

// Writes the document for the core installed in the runtime folder to "sing-box.json" there and
// returns the file's path. Fails, in Russian, when that core is older than the oldest supported one.
// An API access that cannot be made leaves the API off (noted in "backend.log"); the tunnel works
// without it.
Result<std::filesystem::path> write_singbox_config(const VlessLink& link, const AppConfig& config,
                                                   ControlApiChoice control_api = ControlApiChoice::Fresh);

// The control API access of the document in the runtime folder: that of the running core, since
// only connect writes a new one. Nothing when there is none.
std::optional<ControlApiAccess> written_control_api_access();

} // namespace quorvel
