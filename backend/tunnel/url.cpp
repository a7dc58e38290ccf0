#include "url.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

namespace quorvel {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---------------------------------------------------------------------------------------------
// Characters

constexpr unsigned char last_c0_control = 0x1F;
constexpr unsigned char space = 0x20;
constexpr unsigned char tilde = 0x7E;

unsigned char byte_of(char ch) {
    return static_cast<unsigned char>(ch);
}

bool is_ascii_alpha(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}
bool is_ascii_digit(char ch) {
    return ch >= '0' && ch <= '9';
}
bool is_ascii_hex_digit(char ch) {
    return is_ascii_digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

constexpr unsigned decimal_radix = 10;

// Value of an ASCII digit.
unsigned decimal_value(char ch) {
    return static_cast<unsigned>(ch - '0');
}

// Value of an ASCII hex digit of either case.
unsigned hex_value(char ch) {
    constexpr unsigned first_letter_value = 10;
    if (is_ascii_digit(ch)) {
        return decimal_value(ch);
    }
    const char lower = ch >= 'a' ? ch : static_cast<char>(ch - 'A' + 'a');
    return static_cast<unsigned>(lower - 'a') + first_letter_value;
}

bool is_scheme_char(char ch) {
    return is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '+' || ch == '-' || ch == '.';
}

// Code points that may not appear in an opaque host (percent, C0 controls and DEL may).
bool is_forbidden_host_char(char ch) {
    constexpr std::string_view forbidden = "\t\n\r #/:<>?@[\\]^|";
    return ch == '\0' || forbidden.find(ch) != npos;
}

// ---------------------------------------------------------------------------------------------
// Percent-encoding

// Every percent-encode set holds the C0 controls and all bytes above "~" (so every byte of a
// non-ASCII character); the sets differ only in the printable ASCII characters they add.
struct EncodeSet {
    std::string_view extra;
};
constexpr EncodeSet c0_control_set{""};
constexpr EncodeSet fragment_set{" \"<>`"};
constexpr EncodeSet query_set{" \"#<>"};
constexpr EncodeSet path_set{" \"#<>?^`{}"};
constexpr EncodeSet userinfo_set{" \"#<>?^`{}/:;=@[\\]|"};

constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";
constexpr std::string_view lower_hex_digits = "0123456789abcdef";
constexpr unsigned bits_per_hex_digit = 4;
constexpr unsigned hex_digit_mask = 0xF;

bool needs_encoding(char ch, EncodeSet set) {
    return byte_of(ch) <= last_c0_control || byte_of(ch) > tilde || set.extra.find(ch) != npos;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string encoded;
    encoded.reserve(text.size());
    for (char ch : text) {
        if (!needs_encoding(ch, set)) {
            encoded.push_back(ch);
            continue;
        }
        encoded.push_back('%');
        encoded.push_back(upper_hex_digits[byte_of(ch) >> bits_per_hex_digit]);
        encoded.push_back(upper_hex_digits[byte_of(ch) & hex_digit_mask]);
    }
    return encoded;
}

// ---------------------------------------------------------------------------------------------
// Input clean-up and scheme

std::string clean_input(std::string_view input) {
    auto is_c0_control_or_space = [](char ch) { return byte_of(ch) <= space; };
    while (!input.empty() && is_c0_control_or_space(input.front())) {
        input.remove_prefix(1);
    }
    while (!input.empty() && is_c0_control_or_space(input.back())) {
        input.remove_suffix(1);
    }
    std::string cleaned;
    cleaned.reserve(input.size());
    std::copy_if(input.begin(), input.end(), std::back_inserter(cleaned),
                 [](char ch) { return ch != '\t' && ch != '\n' && ch != '\r'; });
    return cleaned;
}

// Length of the scheme at the start of `text`, which a ":" must follow.
std::optional<std::size_t> scheme_length(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text.front())) {
        return std::nullopt;
    }
    std::size_t length = 1;
    while (length < text.size() && is_scheme_char(text[length])) {
        ++length;
    }
    if (length == text.size() || text[length] != ':') {
        return std::nullopt;
    }
    return length;
}

// ---------------------------------------------------------------------------------------------
// IPv6 hosts

constexpr std::size_t ipv6_pieces = 8;
constexpr std::size_t ipv6_hex_digits_per_piece = 4;
constexpr unsigned ipv6_piece_radix = 16;
constexpr unsigned ipv4_part_max = 255;
constexpr unsigned ipv4_parts = 4;
constexpr unsigned ipv4_part_shift = 8;
using Ipv6Address = std::array<std::uint16_t, ipv6_pieces>;

// Reads the dotted IPv4 form "a.b.c.d" that may end an IPv6 address into two pieces. Parts have no
// leading zeros and are at most 255; the form runs to the end of `text`.
bool read_ipv4_tail(std::string_view text, Ipv6Address& address, std::size_t piece) {
    unsigned parts_seen = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (parts_seen > 0) {
            if (text[i] != '.' || parts_seen == ipv4_parts) {
                return false;
            }
            ++i;
        }
        if (i == text.size() || !is_ascii_digit(text[i])) {
            return false;
        }
        std::optional<unsigned> part;
        for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
            if (part == 0U) {
                return false;
            }
            part = part.value_or(0) * decimal_radix + decimal_value(text[i]);
            if (*part > ipv4_part_max) {
                return false;
            }
        }
        address[piece] = static_cast<std::uint16_t>((unsigned{address[piece]} << ipv4_part_shift) | *part);
        ++parts_seen;
        if (parts_seen % 2 == 0) {
            ++piece;
        }
    }
    return parts_seen == ipv4_parts;
}

// Parses the text between the brackets of an IPv6 host.
std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
    Ipv6Address address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress; // the piece where "::" stands
    std::size_t i = 0;
    auto is_at = [&](std::size_t at, char ch) { return at < text.size() && text[at] == ch; };

    if (is_at(i, ':')) {
        if (!is_at(i + 1, ':')) {
            return std::nullopt;
        }
        i += 2;
        compress = ++piece;
    }
    while (i < text.size()) {
        if (piece == ipv6_pieces) {
            return std::nullopt;
        }
        if (is_at(i, ':')) {
            if (compress) {
                return std::nullopt;
            }
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        for (; length < ipv6_hex_digits_per_piece && i < text.size() && is_ascii_hex_digit(text[i]);
             ++length, ++i) {
            value = value * ipv6_piece_radix + hex_value(text[i]);
        }
        if (is_at(i, '.')) {
            // The digits just read start an embedded IPv4 address, which takes the last two pieces.
            if (length == 0 || piece > ipv6_pieces - 2 ||
                !read_ipv4_tail(text.substr(i - length), address, piece)) {
                return std::nullopt;
            }
            piece += 2;
            break;
        }
        if (is_at(i, ':')) {
            ++i;
            if (i == text.size()) {
                return std::nullopt;
            }
        } else if (i < text.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }

    if (compress) {
        // Move the pieces after "::" to the end; the zeros they leave make up the compressed run.
        std::size_t swaps = piece - *compress;
        for (std::size_t last = ipv6_pieces - 1; last != 0 && swaps > 0; --last, --swaps) {
            std::swap(address[last], address[*compress + swaps - 1]);
        }
    } else if (piece != ipv6_pieces) {
        return std::nullopt;
    }
    return address;
}

std::string lower_hex(std::uint16_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), lower_hex_digits[value & hex_digit_mask]);
        value = static_cast<std::uint16_t>(value >> bits_per_hex_digit);
    } while (value != 0);
    return digits;
}

// Writes the address in lower-case hex without leading zeros, the first longest run of two or more
// zero pieces replaced by "::".
std::string serialize_ipv6(const Ipv6Address& address) {
    std::size_t run_start = ipv6_pieces;
    std::size_t run_length = 1; // a single zero piece is never compressed
    for (std::size_t start = 0; start < ipv6_pieces;) {
        std::size_t end = start;
        while (end < ipv6_pieces && address[end] == 0) {
            ++end;
        }
        if (end - start > run_length) {
            run_start = start;
            run_length = end - start;
        }
        start = std::max(end, start + 1);
    }

    std::string text;
    for (std::size_t i = 0; i < ipv6_pieces;) {
        if (i == run_start) {
            text += i == 0 ? "::" : ":";
            i += run_length;
            continue;
        }
        text += lower_hex(address[i]);
        if (i != ipv6_pieces - 1) {
            text += ':';
        }
        ++i;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Authority

Result<std::string> parse_host(std::string_view text) {
    if (text.starts_with('[')) {
        if (!text.ends_with(']')) {
            return fail("unclosed IPv6 address");
        }
        auto address = parse_ipv6(text.substr(1, text.size() - 2));
        if (!address) {
            return fail("invalid IPv6 address");
        }
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (std::any_of(text.begin(), text.end(), is_forbidden_host_char)) {
        return fail("forbidden host code point");
    }
    return percent_encode(text, c0_control_set);
}

// An empty port text means no port.
Result<std::optional<std::uint16_t>> parse_port(std::string_view text) {
    constexpr unsigned port_max = 65535;
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned port = 0;
    for (char ch : text) {
        if (!is_ascii_digit(ch)) {
            return fail("invalid port");
        }
        port = port * decimal_radix + decimal_value(ch);
        if (port > port_max) {
            return fail("port out of range");
        }
    }
    return static_cast<std::uint16_t>(port);
}

// The ":" that ends the host: the first one outside square brackets.
std::size_t port_separator(std::string_view text) {
    bool inside_brackets = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            inside_brackets = true;
        } else if (text[i] == ']') {
            inside_brackets = false;
        } else if (text[i] == ':' && !inside_brackets) {
            return i;
        }
    }
    return npos;
}

// `authority` runs from after "//" to the first "/", "?", "#" or the end.
Status parse_authority(std::string_view authority, Url& url) {
    // User info ends at the last "@"; earlier ones belong to it (and get percent-encoded). The
    // first ":" in it separates the password.
    std::string_view host_and_port = authority;
    if (std::size_t at = authority.rfind('@'); at != npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), userinfo_set);
        if (colon != npos) {
            url.password = percent_encode(userinfo.substr(colon + 1), userinfo_set);
        }
        host_and_port = authority.substr(at + 1);
        if (host_and_port.empty()) {
            return fail("user info without a host");
        }
    }

    std::size_t colon = port_separator(host_and_port);
    std::string_view host_text = host_and_port.substr(0, colon);
    if (colon != npos && host_text.empty()) {
        return fail("port without a host");
    }
    auto host = parse_host(host_text);
    if (!host) {
        return std::unexpected(host.error());
    }
    url.host = std::move(*host);
    if (colon != npos) {
        auto port = parse_port(host_and_port.substr(colon + 1));
        if (!port) {
            return std::unexpected(port.error());
        }
        url.port = *port;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Path, query, fragment

bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || ascii_lowercase(segment) == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
    const std::string lower = ascii_lowercase(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// `text` is the path after its leading "/". "." segments vanish and ".." ones remove the segment
// before them; either one at the end leaves an empty last segment, so the path ends in "/".
std::string parse_segmented_path(std::string_view text) {
    std::vector<std::string> segments;
    for (bool last = false; !last;) {
        std::size_t slash = text.find('/');
        last = slash == npos;
        std::string segment = percent_encode(text.substr(0, slash), path_set);
        if (is_double_dot_segment(segment)) {
            if (!segments.empty()) {
                segments.pop_back();
            }
            if (last) {
                segments.emplace_back();
            }
        } else if (is_single_dot_segment(segment)) {
            if (last) {
                segments.emplace_back();
            }
        } else {
            segments.push_back(std::move(segment));
        }
        text.remove_prefix(last ? text.size() : slash + 1);
    }
    std::string path;
    for (const std::string& segment : segments) {
        path += '/';
        path += segment;
    }
    return path;
}

// A space right before the query or fragment is encoded, so that the path never ends in a space
// that would be lost when the URL is written back.
std::string encode_opaque_path(std::string_view text, bool followed_by_more) {
    std::string path = percent_encode(text, c0_control_set);
    if (followed_by_more && path.ends_with(' ')) {
        path.pop_back();
        path += "%20";
    }
    return path;
}

// `tail` is empty or starts with "?" or "#".
void read_query_and_fragment(std::string_view tail, Url& url) {
    if (tail.starts_with('?')) {
        std::size_t hash = tail.find('#');
        std::size_t query_end = hash == npos ? tail.size() : hash;
        url.query = percent_encode(tail.substr(1, query_end - 1), query_set);
        tail.remove_prefix(query_end);
    }
    if (tail.starts_with('#')) {
        url.fragment = percent_encode(tail.substr(1), fragment_set);
    }
}

// ---------------------------------------------------------------------------------------------
// Form decoding

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            decoded.push_back(
                static_cast<char>((hex_value(text[i + 1]) << bits_per_hex_digit) | hex_value(text[i + 2])));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

std::string decode_form_component(std::string_view text) {
    std::string with_spaces(text);
    std::replace(with_spaces.begin(), with_spaces.end(), '+', ' ');
    return lossy_utf8(percent_decode(with_spaces));
}

} // namespace

Result<Url> parse_url(std::string_view input) {
    const std::string text = clean_input(input);
    auto length = scheme_length(text);
    if (!length) {
        return fail("missing scheme");
    }
    Url url;
    url.scheme = ascii_lowercase(std::string_view(text).substr(0, *length));
    std::string_view rest = std::string_view(text).substr(*length + 1);

    // The path (and any authority before it) ends at the query or fragment.
    std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    std::string_view hierarchy = rest.substr(0, path_end);
    std::string_view tail = rest.substr(path_end);
    if (hierarchy.starts_with("//")) {
        std::string_view after_slashes = hierarchy.substr(2);
        std::size_t authority_end = after_slashes.find('/');
        auto authority = parse_authority(after_slashes.substr(0, authority_end), url);
        if (!authority) {
            return std::unexpected(authority.error());
        }
        if (authority_end != npos) {
            url.path = parse_segmented_path(after_slashes.substr(authority_end + 1));
        }
    } else if (hierarchy.starts_with('/')) {
        url.path = parse_segmented_path(hierarchy.substr(1));
    } else {
        url.path = encode_opaque_path(hierarchy, !tail.empty());
    }
    read_query_and_fragment(tail, url);
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!input.empty()) {
        std::size_t ampersand = input.find('&');
        std::string_view piece = input.substr(0, ampersand);
        input.remove_prefix(ampersand == npos ? input.size() : ampersand + 1);
        if (piece.empty()) {
            continue;
        }
        std::size_t equals = piece.find('=');
        std::string_view name = piece.substr(0, equals);
        std::string_view value = equals == npos ? std::string_view() : piece.substr(equals + 1);
        pairs.emplace_back(decode_form_component(name), decode_form_component(value));
    }
    return pairs;
}

} // namespace quorvel
