#pragma once

// The judgement behind `check_path_trusted` on Windows, on a security descriptor held in memory,
// so tests can give it descriptors that a file system (or Wine's) cannot be made to hold.

#include "result.h"

#include <windows.h>

namespace quorvel::platform::win32 {

// The protected folder's access list: owned by Administrators, full control for SYSTEM and
// Administrators, read and execute for Users, for the folder and everything created in it, and
// nothing inherited from the folder above.
inline constexpr wchar_t protected_folder_sddl[] =
    L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// The same for one file in it.
inline constexpr wchar_t protected_file_sddl[] = L"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
// A file of that folder that only administrators may read as well (the core's configuration, which
// holds the server's credentials).
inline constexpr wchar_t administrators_only_file_sddl[] = L"O:BAG:SYD:PAI(A;;FA;;;SY)(A;;FA;;;BA)";

// Whether an object with this descriptor can only be changed by `user` or the system: its owner
// is `user`, SYSTEM, Administrators or TrustedInstaller, it has an access list (DACL), and no
// allow entry of that list that applies to the object itself grants a write right (see
// `check_path_trusted`) to any other account. Fails with the reason, worded to follow the
// object's name ("belongs to S-1-5-11"). With no `user` (nullptr) only the system's accounts may
// own and change it, as `check_path_protected` asks.
Status check_security_descriptor(PSECURITY_DESCRIPTOR descriptor, PSID user);

} // namespace quorvel::platform::win32
