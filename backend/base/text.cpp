#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace quorvel {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Every code point with the Unicode White_Space property.
constexpr std::array<char32_t, 25> white_space = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// The longest well-formed sequence.
constexpr std::size_t max_sequence_length = 4;

bool is_white_space(char32_t code_point) {
    return std::find(white_space.begin(), white_space.end(), code_point) != white_space.end();
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

bool is_continuation(unsigned char byte) {
    return in_range(byte, 0x80U, 0xBFU);
}

// What the bytes at one offset hold: how many bytes a sequence with that lead byte needs, how
// many of them are present and acceptable, and the code point so far. The sequence is well formed
// when the first two agree.
struct Sequence {
    std::size_t needed = 0;
    std::size_t matched = 0;
    char32_t value = 0;
};

// Follows the table of well-formed byte sequences: its second-byte ranges rule out overlong forms,
// surrogates and code points past U+10FFFF.
Sequence sequence_at(std::string_view bytes, std::size_t offset) {
    auto lead = static_cast<unsigned char>(bytes[offset]);
    if (lead < 0x80U) {
        return {1, 1, lead};
    }
    unsigned char second_low = 0x80U;
    unsigned char second_high = 0xBFU;
    std::size_t needed = 0;
    char32_t value = 0;
    if (in_range(lead, 0xC2U, 0xDFU)) {
        needed = 2;
        value = lead & 0x1FU;
    } else if (in_range(lead, 0xE0U, 0xEFU)) {
        needed = 3;
        value = lead & 0x0FU;
        second_low = lead == 0xE0U ? 0xA0U : second_low;
        second_high = lead == 0xEDU ? 0x9FU : second_high;
    } else if (in_range(lead, 0xF0U, 0xF4U)) {
        needed = 4;
        value = lead & 0x07U;
        second_low = lead == 0xF0U ? 0x90U : second_low;
        second_high = lead == 0xF4U ? 0x8FU : second_high;
    } else {
        return {1, 0, 0}; // never a lead byte
    }
    std::size_t matched = 1;
    while (matched < needed && offset + matched < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[offset + matched]);
        bool acceptable = matched == 1 ? in_range(byte, second_low, second_high) : is_continuation(byte);
        if (!acceptable) {
            break;
        }
        constexpr unsigned bits_per_continuation = 6;
        value = (value << bits_per_continuation) | (byte & 0x3FU);
        ++matched;
    }
    return {needed, matched, value};
}

// Byte length of the white-space character that ends at `end`, or 0.
std::size_t white_space_ending_at(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < max_sequence_length &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    auto decoded = decode_utf8_at(text, start);
    if (decoded && start + decoded->length == end && is_white_space(decoded->value)) {
        return decoded->length;
    }
    return 0;
}

} // namespace

std::optional<DecodedCodePoint> decode_utf8_at(std::string_view bytes, std::size_t offset) {
    if (offset >= bytes.size()) {
        return std::nullopt;
    }
    auto sequence = sequence_at(bytes, offset);
    if (sequence.matched != sequence.needed) {
        return std::nullopt;
    }
    return DecodedCodePoint{sequence.value, sequence.needed};
}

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

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_utf8_at(text, begin);
        if (!decoded || !is_white_space(decoded->value)) {
            break;
        }
        begin += decoded->length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t length = white_space_ending_at(text, end);
        if (length == 0) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

} // namespace quorvel
