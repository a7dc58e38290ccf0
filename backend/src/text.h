#pragma once

// Small text helpers shared by the backend modules. All text is UTF-8.

#include <string>
#include <string_view>

namespace quorvel {

// Drops Unicode white space (the White_Space property) from both ends.
std::string_view trim_whitespace(std::string_view text);

// Lower-cases ASCII letters only; every other byte stays as it is.
std::string ascii_lowercase(std::string_view text);

} // namespace quorvel
