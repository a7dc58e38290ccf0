#pragma once

// A forward-only reader of one JSON text that decodes a record's fields straight into their
// destinations, without building a document first. It refuses exactly what `parse_strict_json`
// refuses: anything outside the JSON grammar, text that is not valid UTF-8, a key given twice in
// any object, a number too large for a double, and anything after the value. Like that reader it
// skips one UTF-8 byte-order mark at the very start.
//
// Every reading step skips the white space before it. A step that returns false has found the
// text invalid; the scanner is then of no further use.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

class StrictJsonScanner {
public:
    explicit StrictJsonScanner(std::string_view text);

    // Consumes `expected` when it is the next character.
    bool consume(char expected);

    // A string value, decoded and appended to `target`.
    bool read_string(std::string& target);

    // `true` or `false`.
    bool read_boolean(bool& target);

    // An object key into `key` (replacing its content) and the colon after it.
    bool read_key(std::string& key);

    // Any value, checked as thoroughly as the values that are read.
    bool skip_value();

    // Whether only white space is left.
    bool at_end();

private:
    void skip_whitespace();
    bool skip_literal(std::string_view literal);
    bool skip_number();
    bool read_escape(std::string& target);
    bool read_hex4(unsigned& value);
    std::size_t utf8_sequence_length(std::size_t at) const;

    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace quorvel
