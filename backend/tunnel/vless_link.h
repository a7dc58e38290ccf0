#pragma once

// The server link the user pastes ("vless://uuid@host:port?query#label"), parsed afresh each
// time a core configuration is written. Never stored and never sent to the client.

#include "result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

struct VlessLink {
    std::string uuid;     // the user name, still percent-encoded as serialized
    std::string host;     // the opaque host as serialized (IPv6 keeps its brackets)
    std::uint16_t port{}; // 443 when the link gives none
    std::string type;     // transport; "tcp" by default, "raw" is another name for it
    std::string security; // "reality" by default
    std::string sni;
    std::string pbk; // Reality public key; required with Reality only
    std::string sid; // Reality short id
    std::string fp;  // TLS client fingerprint; "chrome" by default, empty turns it off
    std::string flow;
    std::string path;         // request path of the ws, httpupgrade and http transports
    std::string host_header;  // "host": Host of the ws and httpupgrade transports, host list of http
    std::string service_name; // "serviceName" of the grpc transport
    std::string alpn;         // comma-separated TLS application protocols

    bool operator==(const VlessLink&) const = default;
};

// "tcp", its other name "raw", and the empty name: the plain stream, written without a "transport"
// object.
bool is_plain_transport(std::string_view type);

// The plain stream, or one of the transports the core carries in a "transport" object: ws, grpc,
// httpupgrade, http and quic. Names are compared exactly.
bool core_has_transport(std::string_view type);

// Parses the stored link exactly as kept (surrounding spaces are the URL rules' business). The
// error is one of five Russian messages for the user: the four of a malformed or incomplete link,
// and one naming a transport the core does not have.
Result<VlessLink> parse_vless_link(std::string_view text);

} // namespace quorvel
