// Names of installed programs: the display name made from a file name, and the expansion of the
// user's application entries into image names for the core's rules. Entries are split from the
// input at line feeds.

#include "app_discovery.h"
#include "singbox_config.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)quorvel::app_display_name(text);
    std::vector<std::string> entries;
    while (!text.empty()) {
        auto end = text.find('\n');
        entries.emplace_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    (void)quorvel::expand_app_names(entries);
    return 0;
}
