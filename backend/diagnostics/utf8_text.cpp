#include "utf8_text.h"

#include <cstddef>

namespace quorvel {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// What the bytes at one offset hold: how many bytes a sequence with that lead byte needs, and how
// many of them are present and acceptable. The sequence is well formed when both agree.
struct Sequence {
    std::size_t needed = 0;
    std::size_t matched = 0;
};

// Follows the table of well-formed byte sequences of the Unicode standard: its second-byte ranges
// rule out overlong forms, surrogates and code points past U+10FFFF.
Sequence sequence_at(std::string_view bytes, std::size_t offset) {
    auto lead = static_cast<unsigned char>(bytes[offset]);
    if (lead < 0x80U) {
        return {1, 1};
    }
    unsigned char second_low = 0x80U;
    unsigned char second_high = 0xBFU;
    std::size_t needed = 0;
    if (in_range(lead, 0xC2U, 0xDFU)) {
        needed = 2;
    } else if (in_range(lead, 0xE0U, 0xEFU)) {
        needed = 3;
        second_low = lead == 0xE0U ? 0xA0U : second_low;
        second_high = lead == 0xEDU ? 0x9FU : second_high;
    } else if (in_range(lead, 0xF0U, 0xF4U)) {
        needed = 4;
        second_low = lead == 0xF0U ? 0x90U : second_low;
        second_high = lead == 0xF4U ? 0x8FU : second_high;
    } else {
        return {1, 0}; // never a lead byte
    }
    std::size_t matched = 1;
    while (matched < needed && offset + matched < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[offset + matched]);
        bool acceptable =
            matched == 1 ? in_range(byte, second_low, second_high) : in_range(byte, 0x80U, 0xBFU);
        if (!acceptable) {
            break;
        }
        ++matched;
    }
    return {needed, matched};
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t offset = 0; offset < bytes.size();) {
        auto sequence = sequence_at(bytes, offset);
        if (sequence.matched != sequence.needed) {
            return false;
        }
        offset += sequence.needed;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        auto sequence = sequence_at(bytes, offset);
        if (sequence.matched == sequence.needed) {
            text.append(bytes.substr(offset, sequence.needed));
            offset += sequence.needed;
        } else {
            // One replacement for the lead byte and the continuation bytes that still fitted it.
            text.append(replacement_character);
            offset += sequence.matched == 0 ? 1 : sequence.matched;
        }
    }
    return text;
}

} // namespace quorvel
