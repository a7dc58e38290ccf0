#pragma once

// Russian names of countries by their ISO 3166-1 alpha-2 code, for a geolocation answer that
// names the country in another language. The names come from Debian's iso-codes, built into the
// program (see CMakeLists.txt here).

#include <string_view>

namespace quorvel {

// The Russian name of the country with this code (two upper-case ASCII letters), or empty for a
// code the list does not know or whose name it has only in another language.
std::string_view russian_country_name(std::string_view code);

// Whether the text holds at least one well-formed UTF-8 character of the Cyrillic block
// (U+0400 to U+04FF).
bool has_cyrillic_letter(std::string_view text);

} // namespace quorvel
