// The environment changes of the temporary home and ScopedVariable, undone afterwards; the same on
// both systems, over each system's set_environment_variable.

#include "platform.h"
#include "temp_home.h"

namespace quorvel::testing {

void TempHome::set(const std::string& name, const std::string& value) {
    if (!saved_.contains(name)) {
        saved_[name] = platform::environment_variable(name);
    }
    set_environment_variable(name, value);
}

ScopedVariable::ScopedVariable(const char* name, const char* value)
    : name_(name), old_(platform::environment_variable(name)) {
    set_environment_variable(name, value ? std::optional<std::string>(value) : std::nullopt);
}

ScopedVariable::~ScopedVariable() {
    set_environment_variable(name_, old_);
}

} // namespace quorvel::testing
