// The daemon's decoding of one request line: UTF-8 check, white-space trim and the strict JSON
// reading of the request record.

#include "daemon.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)quorvel::parse_daemon_request(line);
    return 0;
}
