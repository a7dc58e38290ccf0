// The one place that knows whether this build honours the test hooks. It is a library of its own
// (quorvel_test_hooks), so a test program can link a copy built with the hooks off in its place
// and show that such a build ignores them.

#include "platform.h"

#ifndef QUORVEL_TEST_HOOKS
#error "QUORVEL_TEST_HOOKS must be defined to 0 or 1 by the build"
#endif

namespace quorvel::platform {

bool test_hooks_enabled() {
    return QUORVEL_TEST_HOOKS != 0;
}

std::optional<std::string> test_hook_variable(std::string_view name) {
    if (!test_hooks_enabled()) {
        return std::nullopt;
    }
    return environment_variable(name);
}

bool test_hook_lists(std::string_view variable, std::string_view item) {
    auto listed = test_hook_variable(variable);
    if (!listed) {
        return false;
    }
    std::string_view rest = *listed;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        if (rest.substr(0, comma) == item) {
            return true;
        }
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

} // namespace quorvel::platform
