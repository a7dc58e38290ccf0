#pragma once

// The two JSON encodings of the backend and the one strict reader.
//   - Replies and the core configuration use `Json`, whose objects keep their keys in ascending
//     byte order at every level.
//   - Stored records use `OrderedJson`, whose objects keep the order the keys were added in, so
//     the record's declaration order is the order in the file.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Reads one JSON value, optionally surrounded by whitespace. Nothing when the text is not JSON,
// is not valid UTF-8, holds anything after the value, or gives some object a key twice.
std::optional<Json> parse_strict_json(std::string_view text);

// Compact JSON: no whitespace outside strings, non-ASCII written as itself.
std::string encode_compact(const Json& value);

// Two-space pretty JSON without a final line feed; non-ASCII written as itself.
std::string encode_pretty(const Json& value);
std::string encode_pretty(const OrderedJson& value);

} // namespace quorvel
