#pragma once

// Small text helpers shared by the backend modules. All text is UTF-8, and this is the one place
// that decodes it: strictly, by the table of well-formed byte sequences of the Unicode standard
// (no overlong forms, no surrogates, nothing past U+10FFFF).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct DecodedCodePoint {
    char32_t value = 0;
    std::size_t length = 0; // bytes
};

// The code point that starts at `offset`; nothing when the bytes there are not a well-formed
// sequence (or `offset` is past the end).
std::optional<DecodedCodePoint> decode_utf8_at(std::string_view bytes, std::size_t offset);

// Whether all of the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed part replaced by U+FFFD, as the UTF-8 decoder
// of the Encoding Standard does.
std::string lossy_utf8(std::string_view bytes);

// Drops Unicode white space (the White_Space property) from both ends. Only well-formed
// characters are white space: the trim stops at any ill-formed byte.
std::string_view trim_whitespace(std::string_view text);

// Lower-cases ASCII letters only; every other byte stays as it is.
std::string ascii_lowercase(std::string_view text);

} // namespace quorvel
