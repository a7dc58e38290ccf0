#pragma once

// The judgement behind `check_path_trusted` on Windows, on a security descriptor held in memory,
// so tests can give it descriptors that a file system (or Wine's) cannot be made to hold.

#include "result.h"

#include <windows.h>

namespace quorvel::platform::win32 {

// Whether an object with this descriptor can only be changed by `user` or the system: its owner
// is `user`, SYSTEM, Administrators or TrustedInstaller, it has an access list (DACL), and no
// allow entry of that list that applies to the object itself grants a write right (see
// `check_path_trusted`) to any other account. Fails with the reason, worded to follow the
// object's name ("belongs to S-1-5-11").
Status check_security_descriptor(PSECURITY_DESCRIPTOR descriptor, PSID user);

} // namespace quorvel::platform::win32
