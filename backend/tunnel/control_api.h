#pragma once

// The core's control API: a local HTTP service of the core that lists the connections it carries
// and the bytes they moved. Its port and the secret that opens it are made afresh for every
// connect and kept in one place only, the core's document in the runtime folder ("sing-box.json",
// which the user alone may read), from which the commands that ask the core read them back.

#include "json_text.h"
#include "result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The API listens on loopback only.
inline constexpr std::string_view control_api_host = "127.0.0.1";

struct ControlApiAccess {
    std::uint16_t port = 0;
    std::string secret; // sent as "Authorization: Bearer <secret>"; never logged

    bool operator==(const ControlApiAccess&) const = default;
};

// A port that was free on 127.0.0.1 a moment ago and a new random secret.
Result<ControlApiAccess> new_control_api_access();

// The document's "experimental" member that turns the API on with this access.
Json control_api_member(const ControlApiAccess& access);

// The access a document gives its core; nothing when it turns no API on.
std::optional<ControlApiAccess> control_api_access_in(const Json& document);

// The access of the document at `document_path`; nothing when the file is missing, unreadable
// or turns no API on.
std::optional<ControlApiAccess> control_api_access_of_file(const std::filesystem::path& document_path);

} // namespace quorvel
