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
    std::string fp;  // uTLS fingerprint; "chrome" by default (none over QUIC), empty turns it off
    std::string flow;
    std::string path;         // request path of the ws, httpupgrade and http transports
    std::string host_header;  // "host": Host of the ws and httpupgrade transports, host list of http
    std::string service_name; // "serviceName" of the grpc transport
    std::string alpn;         // comma-separated TLS application protocols

    bool operator==(const VlessLink&) const = default;
};

// The link's security, compared exactly: REALITY, and TLS of either kind (REALITY or plain TLS).
bool uses_reality(const VlessLink& link);
bool uses_tls(const VlessLink& link);

// "tcp", its other name "raw", and the empty name: the plain stream, written without a "transport"
// object.
bool is_plain_transport(std::string_view type);

// The plain stream, or one of the transports the core carries in a "transport" object: ws, grpc,
// httpupgrade, http and quic. Names are compared exactly.
bool core_has_transport(std::string_view type);

// The uTLS fingerprints the core knows (1.12 to 1.14 take the same list), in the order its
// messages name them.
inline constexpr std::string_view core_utls_fingerprints[] = {"chrome",
                                                              "chrome_psk",
                                                              "chrome_psk_shuffle",
                                                              "chrome_padding_psk_shuffle",
                                                              "chrome_pq",
                                                              "chrome_pq_psk",
                                                              "firefox",
                                                              "edge",
                                                              "safari",
                                                              "360",
                                                              "qq",
                                                              "ios",
                                                              "android",
                                                              "random",
                                                              "randomized"};

// Parses the stored link exactly as kept (surrounding spaces are the URL rules' business). The
// error is a Russian message for the user: one of the four of a malformed or incomplete link, or
// one naming a value the core would refuse (checked as `check_vless_link_values` does).
Result<VlessLink> parse_vless_link(std::string_view text);

// Only the checks of the values the core would refuse or cannot carry: the transport, VLESS
// encryption, the flow, the fingerprint, the REALITY key and short id, and QUIC without plain TLS.
// The message is the one `parse_vless_link` gives for the same value. A link that is not a VLESS
// link, or is incomplete, passes: that is told when it is used, not when it is stored.
Status check_vless_link_values(std::string_view text);

} // namespace quorvel
