// Whole files as bytes, the same on every system: the Linux and the Windows test builds share it.

#include "temp_home.h"

#include <fstream>
#include <sstream>

namespace quorvel::testing {

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << bytes;
}

} // namespace quorvel::testing
