// The URL parser and the VLESS link parser on any bytes, with the form decoding of the query.

#include "url.h"
#include "vless_link.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quorvel::parse_url(text);
    (void)quorvel::parse_form_urlencoded(text);
    (void)quorvel::parse_vless_link(text);
    return 0;
}
