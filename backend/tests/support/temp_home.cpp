#include "temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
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
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
}

std::map<std::string, std::string> TempHome::environment() const {
    return {
        {"HOME", home().string()},
        {"XDG_DATA_HOME", local_app_data().string()},
        {"QUORVEL_SYSTEM_DRIVE", system_drive().string()},
    };
}

void TempHome::set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        old_ = old;
    }
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
}

ScopedVariable::~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

} // namespace quorvel::testing
