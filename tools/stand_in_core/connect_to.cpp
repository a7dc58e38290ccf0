#include "connect_to.h"

#include <algorithm>
#include <charconv>

namespace quorvel::stand_in {
namespace {

constexpr std::size_t fields_per_entry = 4;

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_host(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits one entry at its colons; a field that starts with '[' runs to the matching ']' so the
// colons of an IPv6 literal stay inside it. The brackets themselves are dropped.
std::optional<std::vector<std::string>> split_fields(std::string_view entry) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        std::string field;
        if (at < entry.size() && entry[at] == '[') {
            std::size_t close = entry.find(']', at);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            field = std::string(entry.substr(at + 1, close - at - 1));
            at = close + 1;
            if (at < entry.size() && entry[at] != ':') {
                return std::nullopt;
            }
        } else {
            std::size_t colon = entry.find(':', at);
            std::size_t end = colon == std::string_view::npos ? entry.size() : colon;
            field = std::string(entry.substr(at, end - at));
            at = end;
        }
        fields.push_back(std::move(field));
        if (at >= entry.size()) {
            break;
        }
        ++at; // the colon
    }
    return fields;
}

// An empty field means "any" or "keep"; otherwise a decimal port 1 to 65535.
std::optional<std::optional<std::uint16_t>> parse_port_field(std::string_view field) {
    if (field.empty()) {
        return std::optional<std::optional<std::uint16_t>>(std::in_place);
    }
    unsigned value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error != std::errc{} || end != field.data() + field.size() || value == 0 || value > UINT16_MAX) {
        return std::nullopt;
    }
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(value));
}

} // namespace

std::string describe(const Destination& destination) {
    bool ipv6 = destination.host.find(':') != std::string::npos;
    std::string host = ipv6 ? "[" + destination.host + "]" : destination.host;
    return host + ":" + std::to_string(destination.port);
}

std::expected<ConnectToTable, std::string> ConnectToTable::parse(std::string_view text) {
    ConnectToTable table;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view entry = trim_spaces(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        auto invalid = [&] {
            return std::unexpected("invalid QUORVEL_STAND_IN_CONNECT_TO entry: " + std::string(entry));
        };
        auto fields = split_fields(entry);
        if (!fields || fields->size() != fields_per_entry) {
            return invalid();
        }
        auto port = parse_port_field((*fields)[1]);
        auto to_port = parse_port_field((*fields)[3]);
        if (!port || !to_port) {
            return invalid();
        }
        table.entries_.push_back(Entry{(*fields)[0], *port, (*fields)[2], *to_port});
    }
    return table;
}

std::optional<Destination> ConnectToTable::redirect(const Destination& destination) const {
    for (const Entry& entry : entries_) {
        bool host_matches = entry.host.empty() || same_host(entry.host, destination.host);
        bool port_matches = !entry.port || *entry.port == destination.port;
        if (host_matches && port_matches) {
            return Destination{entry.to_host.empty() ? destination.host : entry.to_host,
                               entry.to_port.value_or(destination.port)};
        }
    }
    return std::nullopt;
}

} // namespace quorvel::stand_in
