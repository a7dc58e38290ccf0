#include "elevation/elevation.h"

#include <QDir>

// windows.h first: shellapi.h relies on its definitions.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace quorvel {

namespace {

// The verb that asks the user's consent and starts the program with an elevated token.
constexpr wchar_t elevatedVerb[] = L"runas";

} // namespace

bool clientIsElevated() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool read = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) != 0;
    ::CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
}

bool elevatedStartSupported() {
    return true;
}

ElevatedStart startElevated(const QString& program) {
    const std::wstring file = QDir::toNativeSeparators(program).toStdWString();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // No window of ours waits for the consent prompt, and no handle to the new process is kept.
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = elevatedVerb;
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info)) {
        return ElevatedStart{ElevatedStart::Outcome::Started, QString()};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_CANCELLED) {
        return ElevatedStart{ElevatedStart::Outcome::Declined, QString()};
    }
    return ElevatedStart{ElevatedStart::Outcome::Failed, qt_error_string(static_cast<int>(error))};
}

} // namespace quorvel
