#include "strict_json_scanner.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace quorvel {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

constexpr unsigned high_surrogate_first = 0xD800;
constexpr unsigned high_surrogate_last = 0xDBFF;
constexpr unsigned low_surrogate_first = 0xDC00;
constexpr unsigned low_surrogate_last = 0xDFFF;
constexpr unsigned surrogate_pair_base = 0x10000;
constexpr unsigned surrogate_payload_bits = 10;
constexpr unsigned first_control_free = 0x20;
constexpr unsigned first_non_ascii = 0x80;
constexpr int hex_digits_of_escape = 4;
constexpr int hex_radix = 16;
constexpr int decimal_digits = 10;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + decimal_digits;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + decimal_digits;
    }
    return -1;
}

unsigned byte_at(std::string_view text, std::size_t at) {
    return static_cast<unsigned char>(text[at]);
}

bool in_range(unsigned value, unsigned first, unsigned last) {
    return value >= first && value <= last;
}

// Appends a code point as UTF-8.
void append_utf8(std::string& target, unsigned code_point) {
    constexpr unsigned one_byte_limit = 0x80;
    constexpr unsigned two_byte_limit = 0x800;
    constexpr unsigned three_byte_limit = 0x10000;
    constexpr unsigned continuation = 0x80;
    constexpr unsigned continuation_mask = 0x3F;
    auto push = [&](unsigned byte) { target.push_back(static_cast<char>(byte)); };
    if (code_point < one_byte_limit) {
        push(code_point);
    } else if (code_point < two_byte_limit) {
        push(0xC0 | (code_point >> 6));
        push(continuation | (code_point & continuation_mask));
    } else if (code_point < three_byte_limit) {
        push(0xE0 | (code_point >> 12));
        push(continuation | ((code_point >> 6) & continuation_mask));
        push(continuation | (code_point & continuation_mask));
    } else {
        push(0xF0 | (code_point >> 18));
        push(continuation | ((code_point >> 12) & continuation_mask));
        push(continuation | ((code_point >> 6) & continuation_mask));
        push(continuation | (code_point & continuation_mask));
    }
}

// One open object or array while a value is skipped. Objects remember their keys.
struct OpenContainer {
    bool is_object = false;
    std::set<std::string> keys;
};

} // namespace

StrictJsonScanner::StrictJsonScanner(std::string_view text) : text_(text) {
    if (text_.starts_with(byte_order_mark)) {
        position_ = byte_order_mark.size();
    }
}

void StrictJsonScanner::skip_whitespace() {
    while (position_ < text_.size()) {
        char c = text_[position_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
        }
        ++position_;
    }
}

bool StrictJsonScanner::consume(char expected) {
    skip_whitespace();
    if (position_ < text_.size() && text_[position_] == expected) {
        ++position_;
        return true;
    }
    return false;
}

bool StrictJsonScanner::at_end() {
    skip_whitespace();
    return position_ == text_.size();
}

// The length of the well-formed UTF-8 sequence of a non-ASCII character at `at`, or 0. Overlong
// forms, encoded surrogates and code points above U+10FFFF are not well formed.
std::size_t StrictJsonScanner::utf8_sequence_length(std::size_t at) const {
    auto lead = byte_at(text_, at);
    auto continuation_ok = [&](std::size_t offset, unsigned first = 0x80, unsigned last = 0xBF) {
        return at + offset < text_.size() && in_range(byte_at(text_, at + offset), first, last);
    };
    if (in_range(lead, 0xC2, 0xDF)) {
        return continuation_ok(1) ? 2 : 0;
    }
    if (lead == 0xE0) {
        return continuation_ok(1, 0xA0, 0xBF) && continuation_ok(2) ? 3 : 0;
    }
    if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
        return continuation_ok(1) && continuation_ok(2) ? 3 : 0;
    }
    if (lead == 0xED) {
        return continuation_ok(1, 0x80, 0x9F) && continuation_ok(2) ? 3 : 0;
    }
    if (lead == 0xF0) {
        return continuation_ok(1, 0x90, 0xBF) && continuation_ok(2) && continuation_ok(3) ? 4 : 0;
    }
    if (in_range(lead, 0xF1, 0xF3)) {
        return continuation_ok(1) && continuation_ok(2) && continuation_ok(3) ? 4 : 0;
    }
    if (lead == 0xF4) {
        return continuation_ok(1, 0x80, 0x8F) && continuation_ok(2) && continuation_ok(3) ? 4 : 0;
    }
    return 0;
}

bool StrictJsonScanner::read_string(std::string& target) {
    if (!consume('"')) {
        return false;
    }
    for (;;) {
        // Copy the longest run that needs no decoding in one step.
        std::size_t run_start = position_;
        while (position_ < text_.size()) {
            auto byte = byte_at(text_, position_);
            if (byte == '"' || byte == '\\' || byte < first_control_free) {
                break;
            }
            if (byte < first_non_ascii) {
                ++position_;
                continue;
            }
            auto length = utf8_sequence_length(position_);
            if (length == 0) {
                return false;
            }
            position_ += length;
        }
        target.append(text_.substr(run_start, position_ - run_start));
        if (position_ == text_.size()) {
            return false;
        }
        char stop = text_[position_++];
        if (stop == '"') {
            return true;
        }
        if (stop != '\\' || !read_escape(target)) {
            return false; // a control character, or a bad escape
        }
    }
}

bool StrictJsonScanner::read_hex4(unsigned& value) {
    if (text_.size() - position_ < hex_digits_of_escape) {
        return false;
    }
    value = 0;
    for (int i = 0; i < hex_digits_of_escape; ++i) {
        int digit = hex_value(text_[position_++]);
        if (digit < 0) {
            return false;
        }
        value = value * hex_radix + static_cast<unsigned>(digit);
    }
    return true;
}

bool StrictJsonScanner::read_escape(std::string& target) {
    if (position_ == text_.size()) {
        return false;
    }
    switch (text_[position_++]) {
    case '"':
        target.push_back('"');
        return true;
    case '\\':
        target.push_back('\\');
        return true;
    case '/':
        target.push_back('/');
        return true;
    case 'b':
        target.push_back('\b');
        return true;
    case 'f':
        target.push_back('\f');
        return true;
    case 'n':
        target.push_back('\n');
        return true;
    case 'r':
        target.push_back('\r');
        return true;
    case 't':
        target.push_back('\t');
        return true;
    case 'u':
        break;
    default:
        return false;
    }
    unsigned code_point = 0;
    if (!read_hex4(code_point) || in_range(code_point, low_surrogate_first, low_surrogate_last)) {
        return false;
    }
    if (in_range(code_point, high_surrogate_first, high_surrogate_last)) {
        // A high surrogate counts only together with the low surrogate that must follow it.
        unsigned low = 0;
        if (!skip_literal("\\u") || !read_hex4(low) ||
            !in_range(low, low_surrogate_first, low_surrogate_last)) {
            return false;
        }
        code_point = surrogate_pair_base + ((code_point - high_surrogate_first) << surrogate_payload_bits) +
                     (low - low_surrogate_first);
    }
    append_utf8(target, code_point);
    return true;
}

bool StrictJsonScanner::read_boolean(bool& target) {
    skip_whitespace();
    if (skip_literal("true")) {
        target = true;
        return true;
    }
    if (skip_literal("false")) {
        target = false;
        return true;
    }
    return false;
}

bool StrictJsonScanner::read_key(std::string& key) {
    key.clear();
    return read_string(key) && consume(':');
}

bool StrictJsonScanner::skip_literal(std::string_view literal) {
    if (text_.substr(position_).starts_with(literal)) {
        position_ += literal.size();
        return true;
    }
    return false;
}

bool StrictJsonScanner::skip_number() {
    std::size_t start = position_;
    auto digits = [&] {
        std::size_t first = position_;
        while (position_ < text_.size() && is_digit(text_[position_])) {
            ++position_;
        }
        return position_ > first;
    };
    auto next_is = [&](char c) { return position_ < text_.size() && text_[position_] == c; };
    if (next_is('-')) {
        ++position_;
    }
    if (next_is('0')) {
        ++position_;
    } else if (!digits()) {
        return false;
    }
    if (next_is('.')) {
        ++position_;
        if (!digits()) {
            return false;
        }
    }
    if (next_is('e') || next_is('E')) {
        ++position_;
        if (next_is('+') || next_is('-')) {
            ++position_;
        }
        if (!digits()) {
            return false;
        }
    }
    // A number beyond the range of a double is refused, whatever its form.
    std::string number(text_.substr(start, position_ - start));
    return std::isfinite(std::strtod(number.c_str(), nullptr));
}

bool StrictJsonScanner::skip_value() {
    // Iterative, so a deeply nested value cannot exhaust the stack.
    std::vector<OpenContainer> open;
    std::string scratch;
    auto read_member_key = [&] { return read_key(scratch) && open.back().keys.insert(scratch).second; };
    for (;;) {
        skip_whitespace();
        if (position_ == text_.size()) {
            return false;
        }
        bool value_complete = true;
        switch (text_[position_]) {
        case '{':
            ++position_;
            open.push_back({.is_object = true, .keys = {}});
            if (consume('}')) {
                open.pop_back();
            } else if (!read_member_key()) {
                return false;
            } else {
                value_complete = false;
            }
            break;
        case '[':
            ++position_;
            open.push_back({.is_object = false, .keys = {}});
            if (consume(']')) {
                open.pop_back();
            } else {
                value_complete = false;
            }
            break;
        case '"':
            scratch.clear();
            if (!read_string(scratch)) {
                return false;
            }
            break;
        case 't':
        case 'f':
        case 'n':
            if (!skip_literal("true") && !skip_literal("false") && !skip_literal("null")) {
                return false;
            }
            break;
        default:
            if (!skip_number()) {
                return false;
            }
            break;
        }
        if (!value_complete) {
            continue;
        }
        // Close what ends here, up to the next value expected inside an open container.
        for (;;) {
            if (open.empty()) {
                return true;
            }
            if (consume(',')) {
                if (open.back().is_object && !read_member_key()) {
                    return false;
                }
                break;
            }
            if (!consume(open.back().is_object ? '}' : ']')) {
                return false;
            }
            open.pop_back();
        }
    }
}

} // namespace quorvel
