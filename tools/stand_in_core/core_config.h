#pragma once

// Reads the core's configuration file and rejects what the real core rejects for the kind of
// file the backend writes: not a JSON object, unknown top-level or log fields, unknown inbound,
// outbound or transport types, repeated tags, a route rule or "final" naming a missing outbound,
// a rule without any condition, a "flow" other than "xtls-rprx-vision", an unknown uTLS
// fingerprint, Reality without uTLS, ports outside 0..65535 and values of the wrong JSON type.
// Every failure is one line of text, the reason the core prints before exiting with status 1.

#include "core_log.h"
#include "routing.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::stand_in {

// An inbound the stand-in serves: mixed, socks and http inbounds all get one listener that
// speaks both SOCKS5 and HTTP proxy.
struct ProxyInbound {
    std::string type;
    std::string tag;
    std::string listen;
    std::uint16_t listen_port = 0; // 0: any free port, as the core does
};

// An inbound the stand-in accepts in the file but does not create (a TUN interface, say).
struct SkippedInbound {
    std::string type;
    std::string tag;
};

// The control API ("experimental.clash_api") when the file turns it on.
struct ControlApiSettings {
    std::string listen;
    std::uint16_t port = 0;
    std::string secret; // empty: every request is let in, as the core does
};

struct CoreConfig {
    LogSettings log;
    std::vector<ProxyInbound> proxies;
    std::vector<SkippedInbound> skipped;
    Routing routing;
    std::optional<ControlApiSettings> control_api;
};

// The build tags the stand-in claims (`version` lists them): QUORVEL_STAND_IN_TAGS, comma-separated,
// when it is set (even empty), else those of a release build, which include the control API.
std::vector<std::string> claimed_build_tags();

// What the core says when its file turns on the control API and its build has no such tag.
inline constexpr const char* control_api_not_built =
    "create clash-server: clash api is not included in this build, rebuild with -tags with_clash_api";
inline constexpr const char* control_api_tag = "with_clash_api";

// Checks an already parsed document; the error has no file prefix.
std::expected<CoreConfig, std::string> check_core_config(const nlohmann::json& document);

// Reads, parses and checks the file. Errors read "decode config at <file>: <reason>" (or
// "read config at <file>: <reason>" when it cannot be read).
std::expected<CoreConfig, std::string> load_core_config(const std::filesystem::path& file);

} // namespace quorvel::stand_in
