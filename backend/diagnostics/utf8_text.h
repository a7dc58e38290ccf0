#pragma once

// UTF-8 checks for text that arrives as raw bytes: file names on disk and names stored inside
// archives, which carry no promise of any encoding.

#include <string>
#include <string_view>

namespace quorvel {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace quorvel
