// Whether a file under a folder that other accounts can write to may be trusted, on Windows: it
// and every folder below the given root are owned by us or the system and grant no one else a
// right to change them; and whether a path has a link or junction on its way.

#include "path_trust_win32.h"

#include "path_entries.h"
#include "platform.h"
#include "win32_text.h"

#include <aclapi.h>
#include <array>
#include <memory>
#include <sddl.h>
#include <vector>

namespace quorvel::platform {
namespace win32 {
namespace {

// The service account that owns the system's own files.
constexpr std::wstring_view trusted_installer_sid =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The rights that let their holder change an object or put another in its place.
constexpr ACCESS_MASK write_rights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// A SID in a buffer of its own.
using SidBuffer = std::vector<unsigned char>;

SidBuffer well_known_sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    SidBuffer sid(size);
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        return {};
    }
    sid.resize(size);
    return sid;
}

SidBuffer sid_from_text(std::wstring_view text) {
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(std::wstring(text).c_str(), &sid)) {
        return {};
    }
    auto* bytes = static_cast<unsigned char*>(sid);
    SidBuffer copy(bytes, bytes + ::GetLengthSid(sid));
    ::LocalFree(sid);
    return copy;
}

// The accounts besides the current user that may own an object and change it.
const std::vector<SidBuffer>& system_sids() {
    static const std::vector<SidBuffer> sids = {well_known_sid(WinLocalSystemSid),
                                                well_known_sid(WinBuiltinAdministratorsSid),
                                                sid_from_text(trusted_installer_sid)};
    return sids;
}

const SidBuffer& owner_rights_sid() {
    static const SidBuffer sid = well_known_sid(WinCreatorOwnerRightsSid);
    return sid;
}

bool same_sid(PSID sid, const SidBuffer& other) {
    return !other.empty() && ::EqualSid(sid, const_cast<unsigned char*>(other.data()));
}

bool is_trusted_owner(PSID sid, PSID user) {
    if (sid == nullptr || !::IsValidSid(sid)) {
        return false;
    }
    if (user != nullptr && ::EqualSid(sid, user)) {
        return true;
    }
    for (const auto& system : system_sids()) {
        if (same_sid(sid, system)) {
            return true;
        }
    }
    return false;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) {
        return "an unknown account";
    }
    auto result = to_utf8(text);
    ::LocalFree(text);
    return result;
}

bool is_allow_entry(BYTE type) {
    return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
           type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
           type == ACCESS_ALLOWED_COMPOUND_ACE_TYPE;
}

// The entry's trustee, for the plain allow entries whose SID follows the mask; nothing for the
// kinds laid out otherwise, which files do not use.
PSID allow_entry_sid(const ACE_HEADER* header) {
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
        // Both kinds start with the header, the mask and the SID.
        const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        return const_cast<DWORD*>(&entry->SidStart);
    }
    return nullptr;
}

Status check_access_list(const ACL* list, PSID user) {
    for (DWORD index = 0; index < list->AceCount; ++index) {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(list), index, &raw)) {
            return fail("has an access list that cannot be read");
        }
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        // Inherit-only entries are patterns for new children and do not apply to the object;
        // deny entries are not credited, so they can only make the answer stricter.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || !is_allow_entry(header->AceType)) {
            continue;
        }
        const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
        if ((entry->Mask & write_rights) == 0) {
            continue;
        }
        PSID trustee = allow_entry_sid(header);
        if (trustee == nullptr || !::IsValidSid(trustee)) {
            return fail("has an access entry of a kind that lets someone write to it");
        }
        if (is_trusted_owner(trustee, user) || same_sid(trustee, owner_rights_sid())) {
            continue;
        }
        return fail("may be written by " + sid_text(trustee));
    }
    return {};
}

} // namespace

Status check_security_descriptor(PSECURITY_DESCRIPTOR descriptor, PSID user) {
    PSID owner = nullptr;
    BOOL owner_defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted)) {
        return fail("has a security descriptor that cannot be read");
    }
    if (!is_trusted_owner(owner, user)) {
        return fail(owner == nullptr ? std::string("has no owner") : "belongs to " + sid_text(owner));
    }
    BOOL present = FALSE;
    PACL list = nullptr;
    BOOL list_defaulted = FALSE;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &list, &list_defaulted)) {
        return fail("has a security descriptor that cannot be read");
    }
    if (!present || list == nullptr) {
        return fail("has no access list, so anyone may write to it");
    }
    return check_access_list(list, user);
}

} // namespace win32

namespace {

// The current user's SID, from this process's token.
std::vector<unsigned char> current_user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    win32::OwnedHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    auto* sid = static_cast<unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(sid, sid + ::GetLengthSid(user->User.Sid));
}

struct LocalMemory {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

Status check_entry(const std::filesystem::path& entry, PSID user) {
    auto name = path_to_utf8(entry);
    DWORD attributes = ::GetFileAttributesW(entry.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return fail(name + " cannot be examined: " + os_error_text(last_os_error()));
    }
    // Security is read through links and junctions; one on the way would be judged by its target's
    // descriptor while it leads elsewhere at the next look.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fail(name + " is a link (reparse point)");
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = ::GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, nullptr, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
        return fail(name + " cannot be examined: " + os_error_text(static_cast<int>(code)));
    }
    std::unique_ptr<void, LocalMemory> owned(descriptor);
    if (auto trusted = win32::check_security_descriptor(descriptor, user); !trusted) {
        return fail(name + " " + trusted.error().message);
    }
    return {};
}

// Checks the entries from the top down, so the reason names the outermost entry at fault. With no
// `user`, only the system's accounts may own and change them.
Status check_path_below(const std::filesystem::path& path, const std::filesystem::path& below, PSID user) {
    auto root = below.lexically_normal();
    auto relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == L"." || *relative.begin() == L"..") {
        return fail(path_to_utf8(path) + " does not lie below " + path_to_utf8(below));
    }
    auto entry = root;
    for (const auto& part : relative) {
        entry /= part;
        if (auto trusted = check_entry(entry, user); !trusted) {
            return trusted;
        }
    }
    return {};
}

// Whether the entry is there, looked at as itself: opened with FILE_FLAG_OPEN_REPARSE_POINT, a
// link or junction is opened as the link, never as what it leads to, and that handle is asked.
// Fails when it is a reparse point or cannot be examined.
Result<bool> entry_there_and_no_link(const std::filesystem::path& entry) {
    constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    auto name = path_to_utf8(entry);
    win32::OwnedHandle handle(
        ::CreateFileW(entry.c_str(), FILE_READ_ATTRIBUTES, share_everything, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        return fail(name + " cannot be examined: " + os_error_text(static_cast<int>(code)));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle.get(), &information)) {
        return fail(name + " cannot be examined: " + os_error_text(last_os_error()));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return fail(name + " is a link (reparse point)");
    }
    return true;
}

} // namespace

Status check_no_links(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto entries = entries_from(root, path);
    if (!entries) {
        return fail(path_to_utf8(path) + " does not lie below " + path_to_utf8(root));
    }
    for (const auto& entry : *entries) {
        auto there = entry_there_and_no_link(entry);
        if (!there) {
            return std::unexpected(there.error());
        }
        if (!*there) {
            return {};
        }
    }
    return {};
}

Status check_path_trusted(const std::filesystem::path& path, const std::filesystem::path& below) {
    auto user = current_user_sid();
    if (user.empty()) {
        return fail("the current user's account cannot be read: " + os_error_text(last_os_error()));
    }
    return check_path_below(path, below, user.data());
}

Status check_path_protected(const std::filesystem::path& path, const std::filesystem::path& below) {
    return check_path_below(path, below, nullptr);
}

} // namespace quorvel::platform
