#pragma once

// The server link the user pastes ("vless://uuid@host:port?query#label"), parsed afresh each
// time a core configuration is written. Never stored and never sent to the client.

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace quorvel {

struct VlessLink {
    std::string uuid;     // the user name, still percent-encoded as serialized
    std::string host;     // the opaque host as serialized (IPv6 keeps its brackets)
    std::uint16_t port{}; // 443 when the link gives none
    std::string type;     // transport; "tcp" by default
    std::string security; // "reality" by default
    std::string sni;
    std::string pbk;      // Reality public key; required
    std::string sid;      // Reality short id
    std::string fp;       // TLS client fingerprint; "chrome" by default, empty turns it off
    std::string flow;

    bool operator==(const VlessLink&) const = default;
};

// Parses the stored link exactly as kept (surrounding spaces are the URL rules' business). The
// error is one of four Russian messages for the user.
Result<VlessLink> parse_vless_link(std::string_view text);

} // namespace quorvel
