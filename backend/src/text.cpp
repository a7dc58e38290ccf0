#include "text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace quorvel {
namespace {

// Every code point with the Unicode White_Space property.
constexpr std::array<char32_t, 25> white_space = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t code_point) {
    return std::find(white_space.begin(), white_space.end(), code_point) != white_space.end();
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Decodes the code point that starts at `offset`; `length` receives its byte count.
std::optional<char32_t> decode_at(std::string_view text, std::size_t offset, std::size_t& length) {
    auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80U) {
        length = 1;
        return lead;
    }
    if ((lead & 0xE0U) == 0xC0U) {
        length = 2;
    } else if ((lead & 0xF0U) == 0xE0U) {
        length = 3;
    } else {
        return std::nullopt; // four-byte code points hold no white space
    }
    if (offset + length > text.size()) {
        return std::nullopt;
    }
    char32_t code_point = lead & (length == 2 ? 0x1FU : 0x0FU);
    for (std::size_t i = 1; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[offset + i]);
        if (!is_continuation(byte)) {
            return std::nullopt;
        }
        code_point = (code_point << 6U) | (byte & 0x3FU);
    }
    return code_point;
}

// Byte length of the white-space character that ends at `end`, or 0.
std::size_t white_space_ending_at(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    std::size_t length = 0;
    auto code_point = decode_at(text, start, length);
    if (code_point && start + length == end && is_white_space(*code_point)) {
        return length;
    }
    return 0;
}

} // namespace

std::string_view trim_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        auto code_point = decode_at(text, begin, length);
        if (!code_point || !is_white_space(*code_point)) {
            break;
        }
        begin += length;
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
