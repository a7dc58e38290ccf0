#pragma once

// The stand-in's own redirection table, read from QUORVEL_STAND_IN_CONNECT_TO (its own, apart from the
// backend's) in the curl connect-to syntax: comma-separated entries "HOST:PORT:ADDR:PORT". An empty HOST or
// PORT on the left matches any; an empty ADDR or PORT on the right keeps the original value. An IPv6 address
// is written in square brackets. Destinations that no entry matches are refused, so the stand-in never
// reaches past the loopback test world.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::stand_in {

// Where a client asked to go: a name or address literal (IPv6 without brackets) and a port.
struct Destination {
    std::string host;
    std::uint16_t port = 0;
};

// "host:port", with brackets around an IPv6 literal.
std::string describe(const Destination& destination);

class ConnectToTable {
public:
    // Reads the environment variable's text; empty text gives an empty table. The error names
    // the first malformed entry.
    static std::expected<ConnectToTable, std::string> parse(std::string_view text);

    // The first matching entry's target, or nothing when no entry matches (host names match
    // without regard to ASCII letter case).
    std::optional<Destination> redirect(const Destination& destination) const;

    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string host;                  // empty: any host
        std::optional<std::uint16_t> port; // nothing: any port
        std::string to_host;               // empty: the original host
        std::optional<std::uint16_t> to_port;
    };

    std::vector<Entry> entries_;
};

} // namespace quorvel::stand_in
