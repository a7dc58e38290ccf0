#pragma once

// Forced into the shared store tests of the cross build only. They clear the POSIX home variables
// with unsetenv, which Windows' C runtime lacks; the tests that do so (and those that read POSIX
// permission bits) are left out by name, this only lets the files compile.

#include <stdlib.h>

inline int unsetenv(const char* name) {
    return ::_putenv_s(name, "");
}
