/*
 * Looks up a country's Russian name in a sorted table built into the program, and scans UTF-8 text
 * for a character of the Cyrillic block.
 */
#include "country_names.h"

#include "text.h"

#include <algorithm>
#include <array>

namespace quorvel {
namespace {

struct CountryName {
    std::string_view code;
    std::string_view name;
};

// `russian_country_names`, generated into the build folder.
#include "country_names_table.inc"

// The binary search below relies on this order.
static_assert(std::ranges::is_sorted(russian_country_names, {}, &CountryName::code));

} // namespace

std::string_view russian_country_name(std::string_view code) {
    const auto* found = std::ranges::lower_bound(russian_country_names, code, {}, &CountryName::code);
    // An unknown code lands on the next greater one or past the last entry, so both checks are
    // needed, the end first.
    if (found == russian_country_names.end() || found->code != code) {
        return {};
    }
    return found->name;
}

bool has_cyrillic_letter(std::string_view text) {
    constexpr char32_t first_cyrillic = 0x0400;
    constexpr char32_t last_cyrillic = 0x04FF;
    for (std::size_t offset = 0; offset < text.size();) {
        auto decoded = decode_utf8_at(text, offset);
        if (!decoded) {
            // Skips one undecodable byte, so that letters after it still count.
            ++offset;
            continue;
        }
        if (decoded->value >= first_cyrillic && decoded->value <= last_cyrillic) {
            return true;
        }
        offset += decoded->length;
    }
    return false;
}

} // namespace quorvel
