#pragma once

// The text form of a digest, shared by the systems' digest files.

#include <span>
#include <string>
#include <string_view>

namespace quorvel::platform {

inline std::string lowercase_hex(std::span<const unsigned char> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    constexpr unsigned nibble_bits = 4;
    constexpr unsigned nibble_mask = 0x0FU;
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> nibble_bits]);
        hex.push_back(digits[byte & nibble_mask]);
    }
    return hex;
}

} // namespace quorvel::platform
