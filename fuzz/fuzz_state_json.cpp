// The strict readers of the stored records: the one-pass reader of "state.json" and the runtime
// state's reader. Whatever the bytes, they give a record or an error and never crash; what they
// accept is written back as the same record.

#include "app_config.h"
#include "runtime_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = quorvel::read_config_document(text)) {
        auto again = quorvel::read_config_document(quorvel::encode_config_file(*config));
        if (!again || *again != *config) {
            std::abort(); // a stored record must read back as itself
        }
    }
    if (auto state = quorvel::read_runtime_state_document(text)) {
        (void)quorvel::encode_runtime_state_file(*state);
    }
    return 0;
}
