#pragma once

// Conversions at the border of the Windows layer: the system speaks UTF-16, the backend UTF-8.
// Shared by the files of this folder only.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <windows.h>

namespace quorvel::platform::win32 {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// A kernel handle closed when it goes out of scope.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    HANDLE handle_ = nullptr;
};

// The string form of the current user's SID ("S-1-5-21-..."), from this process's token.
std::optional<std::wstring> current_user_sid_text();

// The folder of the system's own programs ("C:\Windows\System32"), where fltmc is taken from, so
// a program of the same name in the current folder or on PATH is never run instead.
std::wstring system_folder();

} // namespace quorvel::platform::win32
