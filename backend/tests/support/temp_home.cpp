/*
 * Creates a uniquely named folder with its subfolders, then points this process's environment at
 * them, saving each old value on the way. The destructor puts those values back before it deletes
 * the tree. The same list of variables serves this process and any child a test starts.
 */
#include "temp_home.h"

#include "platform.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {

TempHome::TempHome() {
    std::string pattern =
        platform::path_to_utf8(std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX");
    // mkdtemp replaces the X characters in `pattern` itself, so the string holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    root_ = pattern;
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(local_app_data());
    std::filesystem::create_directories(system_drive());
    for (const auto& [name, value] : environment()) {
        set(name, value);
    }
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        set_environment_variable(name, value);
    }
    std::error_code ignored;
    // A test may have taken away rights on the root, which would stop the removal. The error code
    // keeps both calls from throwing out of the destructor.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
}

std::map<std::string, std::string> TempHome::environment() const {
    return {
        {"HOME", platform::path_to_utf8(home())},
        {"XDG_DATA_HOME", platform::path_to_utf8(local_app_data())},
        {"QUORVEL_SYSTEM_DRIVE", platform::path_to_utf8(system_drive())},
    };
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
}

} // namespace quorvel::testing
