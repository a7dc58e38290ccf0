#include "test_processes.h"

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <signal.h>
#endif

namespace quorvel::testing {

namespace {

#ifdef Q_OS_WIN
constexpr const wchar_t* shellFoldersKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* localAppDataValue = L"Local AppData";

// The setting as stored, type and bytes, so that it goes back exactly as it was
// (REG_EXPAND_SZ with "%USERPROFILE%" in a fresh prefix).
bool readSetting(DWORD& type, QByteArray& bytes) {
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, shellFoldersKey, localAppDataValue, RRF_RT_ANY | RRF_NOEXPAND,
                       &type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    bytes.resize(size);
    return ::RegGetValueW(HKEY_CURRENT_USER, shellFoldersKey, localAppDataValue, RRF_RT_ANY | RRF_NOEXPAND,
                          &type, bytes.data(), &size) == ERROR_SUCCESS;
}

void writeSetting(DWORD type, const void* bytes, qsizetype size) {
    ::RegSetKeyValueW(HKEY_CURRENT_USER, shellFoldersKey, localAppDataValue, type, bytes,
                      static_cast<DWORD>(size));
}
#endif

} // namespace

bool processRuns(qint64 pid) {
#ifdef Q_OS_WIN
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

bool runningUnderWine() {
#ifdef Q_OS_WIN
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

TemporaryDataHome::TemporaryDataHome() {
    if (!root_.isValid()) {
        return;
    }
    for (const char* folder : {"home", "local", "drive"}) {
        QDir(root_.path()).mkpath(QString::fromLatin1(folder));
    }
    qputenv("QUORVEL_SYSTEM_DRIVE", QFile::encodeName(systemDrive()));
#ifdef Q_OS_WIN
    if (!runningUnderWine()) {
        return;
    }
    hadSetting_ = readSetting(savedType_, savedSetting_);
    const std::wstring folder = QDir::toNativeSeparators(localDataFolder()).toStdWString();
    writeSetting(REG_SZ, folder.c_str(), static_cast<qsizetype>((folder.size() + 1) * sizeof(wchar_t)));
#else
    qputenv("HOME", QFile::encodeName(root_.filePath(QStringLiteral("home"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(localDataFolder()));
#endif
    active_ = true;
}

TemporaryDataHome::~TemporaryDataHome() {
#ifdef Q_OS_WIN
    if (active_) {
        if (hadSetting_) {
            writeSetting(savedType_, savedSetting_.constData(), savedSetting_.size());
        } else {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, shellFoldersKey, localAppDataValue);
        }
    }
#endif
}

QString TemporaryDataHome::localDataFolder() const {
    return root_.filePath(QStringLiteral("local"));
}

QString TemporaryDataHome::systemDrive() const {
    return root_.filePath(QStringLiteral("drive"));
}

} // namespace quorvel::testing
