// Files on Windows: whole reads, new files flushed to the disk, appends that share the file with
// other writers, and locks between processes.

#include "path_trust_win32.h"
#include "platform.h"
#include "win32_text.h"

#include <algorithm>
#include <memory>
#include <sddl.h>

namespace quorvel::platform {
namespace {

using win32::OwnedHandle;

constexpr DWORD share_everything = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD read_chunk = 64 * 1024;

std::unexpected<Error> last_error() {
    return fail(os_error_text(last_os_error()));
}

OwnedHandle open_file(const std::filesystem::path& path, DWORD access, DWORD disposition,
                      SECURITY_ATTRIBUTES* security = nullptr) {
    return OwnedHandle(::CreateFileW(path.c_str(), access, share_everything, security, disposition,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
}

Status write_everything(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        constexpr std::size_t largest_write = 1U << 30;
        auto chunk = static_cast<DWORD>(std::min(bytes.size(), largest_write));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
            return last_error();
        }
        bytes.remove_prefix(written);
    }
    return {};
}

} // namespace

std::optional<std::wstring> win32::current_user_sid_text() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        return std::nullopt;
    }
    OwnedHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    auto buffer = std::make_unique<unsigned char[]>(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) {
        return std::nullopt;
    }
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
        return std::nullopt;
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

namespace {

// The access list of a new file from its SDDL text.
class FileSecurity {
public:
    explicit FileSecurity(const std::wstring& rules) {
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1,
                                                                   &descriptor_, nullptr)) {
            attributes_.nLength = sizeof(attributes_);
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    FileSecurity(const FileSecurity&) = delete;
    FileSecurity& operator=(const FileSecurity&) = delete;
    ~FileSecurity() { ::LocalFree(descriptor_); }

    SECURITY_ATTRIBUTES* attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// A protected access list that lets the current user alone in (nothing is inherited from the
// folder, so neither administrators' nor other users' entries of the parent apply), or one that
// lets in administrators and the system alone. Empty when the user's account cannot be read.
std::optional<std::wstring> file_rules(FileAccess access) {
    if (access == FileAccess::AdministratorsOnly) {
        return std::wstring(win32::administrators_only_file_sddl);
    }
    auto sid = win32::current_user_sid_text();
    if (!sid) {
        return std::nullopt;
    }
    return L"D:P(A;;FA;;;" + *sid + L")";
}

} // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    auto file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) {
        return last_error();
    }
    std::string contents;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
        contents.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    std::string buffer(read_chunk, '\0');
    for (;;) {
        DWORD received = 0;
        if (!::ReadFile(file.get(), buffer.data(), read_chunk, &received, nullptr)) {
            return last_error();
        }
        if (received == 0) {
            return contents;
        }
        contents.append(buffer.data(), received);
    }
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    std::optional<FileSecurity> security;
    if (access != FileAccess::Shared) {
        auto rules = file_rules(access);
        if (!rules) {
            return last_error();
        }
        security.emplace(*rules);
        if (security->attributes() == nullptr) {
            return last_error();
        }
    }
    auto file = open_file(path, GENERIC_WRITE, CREATE_NEW, security ? security->attributes() : nullptr);
    if (!file) {
        return last_error();
    }
    if (auto written = write_everything(file.get(), bytes); !written) {
        return written;
    }
    if (!::FlushFileBuffers(file.get())) {
        return last_error();
    }
    return {};
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    // Append access alone makes every write land at the end of the file, even when several
    // writers append at once.
    auto file = open_file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    if (!file) {
        return last_error();
    }
    return write_everything(file.get(), bytes);
}

Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& path, bool wait) {
    auto file = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    if (!file) {
        return last_error();
    }
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    OVERLAPPED region{};
    if (!::LockFileEx(file.get(), flags, 0, 1, 0, &region)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_LOCK_VIOLATION) {
            return std::optional<FileLock>{};
        }
        return fail(os_error_text(static_cast<int>(code)));
    }
    return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(file.release())));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) {
            ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        }
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); // closing the handle releases the lock
    }
}

} // namespace quorvel::platform
