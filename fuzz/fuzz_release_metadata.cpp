// The core's release metadata as the installer decodes it: strict JSON, then the choice of the
// Windows archive and its published digest.

#include "json_text.h"
#include "runtime_installer.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto metadata = quorvel::parse_strict_json(body);
    if (metadata) {
        (void)quorvel::choose_release_asset(*metadata, "https://api.github.com/");
    }
    return 0;
}
