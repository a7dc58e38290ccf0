/*
 * Finds and starts the current user's scheduled task through COM, and separately runs a program
 * through the consent prompt and waits for its exit code. The task's name is a fixed prefix
 * followed by the user's SID, so each account looks up its own. Both task functions open a COM
 * scope first, then look the task up, and release every interface before that scope ends. Any
 * failure on the way to the task reads the same as a task that is not there. The consent road
 * needs no task and blocks its thread until the program ends.
 */
#include "elevated_task_name.h"
#include "elevation/elevated_task.h"

#include <QDir>

// windows.h first: shellapi.h and taskschd.h rely on its definitions.
// clang-format off
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>
#include <taskschd.h>
// clang-format on

#include <optional>
#include <string>

namespace quorvel {

namespace {

constexpr wchar_t elevatedVerb[] = L"runas";

// COM on the calling thread while the object lives, undone only when this object did it. The UI
// thread has it already (the window's platform layer): then nothing is changed.
class ComUse {
public:
    // Joining an apartment of the same kind returns S_FALSE, which still counts as success and
    // must be balanced by one CoUninitialize. A thread already in the multithreaded apartment
    // gives a failure code, so nothing is undone there.
    ComUse() : uninitialise_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ComUse(const ComUse&) = delete;
    ComUse& operator=(const ComUse&) = delete;
    ~ComUse() {
        if (uninitialise_) {
            ::CoUninitialize();
        }
    }

private:
    bool uninitialise_;
};

// Accepts null, so callers can release an out-pointer without checking whether the call filled it.
template <typename Interface> void release(Interface* pointer) {
    if (pointer != nullptr) {
        pointer->Release();
    }
}

std::optional<std::wstring> currentUserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    // The first call has no buffer and is expected to fail; it only reports the size needed. A
    // size still at zero makes the read count as failed.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    const bool read = size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) != 0;
    ::CloseHandle(token);
    LPWSTR text = nullptr;
    // The SID pointer leads into the buffer, not the token, so closing the token first is fine but
    // the buffer must outlive this conversion.
    if (!read || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        return std::nullopt;
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// The current user's task, or null when it is not there or the scheduler cannot be reached.
IRegisteredTask* openTask() {
    // The caller must have COM running on this thread and must release the task returned.
    const auto sid = currentUserSid();
    if (!sid) {
        return nullptr;
    }
    ITaskService* service = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void**>(&service)))) {
        return nullptr;
    }
    VARIANT none;
    ::VariantInit(&none);
    ITaskFolder* folder = nullptr;
    BSTR root = ::SysAllocString(L"\\");
    // Four empty variants mean the local machine under the caller's own account. If connecting
    // fails, the folder stays null and is caught below.
    if (SUCCEEDED(service->Connect(none, none, none, none))) {
        service->GetFolder(root, &folder);
    }
    ::SysFreeString(root);
    release(service);
    if (folder == nullptr) {
        return nullptr;
    }
    const std::wstring name = QString::fromUtf8(elevated_task::name_prefix.data(),
                                                static_cast<qsizetype>(elevated_task::name_prefix.size()))
                                  .toStdWString() +
                              *sid;
    BSTR taskName = ::SysAllocString(name.c_str());
    IRegisteredTask* task = nullptr;
    folder->GetTask(taskName, &task);
    ::SysFreeString(taskName);
    release(folder);
    return task;
}

// Arguments as one command line, each quoted when it holds a blank (ours never hold quotes).
std::wstring commandLine(const QStringList& arguments) {
    // For example, the arguments run and C:\My Files become: run "C:\My Files".
    QStringList quoted;
    for (const QString& argument : arguments) {
        quoted.append(argument.contains(QLatin1Char(' ')) ? QLatin1Char('"') + argument + QLatin1Char('"')
                                                          : argument);
    }
    return quoted.join(QLatin1Char(' ')).toStdWString();
}

} // namespace

bool elevatedTaskSupported() {
    return true;
}

bool elevatedTaskRegistered() {
    // Declared before the task pointer is obtained, so COM is still up when the task is released.
    ComUse com;
    IRegisteredTask* task = openTask();
    const bool registered = task != nullptr;
    release(task);
    return registered;
}

bool runElevatedTask() {
    ComUse com;
    IRegisteredTask* task = openTask();
    if (task == nullptr) {
        return false;
    }
    VARIANT none;
    ::VariantInit(&none);
    IRunningTask* running = nullptr;
    // True means the scheduler accepted the start, not that the program is ready or has finished.
    // Releasing the running instance drops only our reference and does not stop it.
    const bool started = SUCCEEDED(task->Run(none, &running));
    release(running);
    release(task);
    return started;
}

ElevatedRun runElevatedAndWait(const QString& program, const QStringList& arguments) {
    // Both strings are named because the structure below keeps bare pointers into them until the
    // call returns.
    const std::wstring file = QDir::toNativeSeparators(program).toStdWString();
    const std::wstring parameters = commandLine(arguments);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Keeping the process handle is what allows the wait and the exit code; it then has to be
    // closed here.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = elevatedVerb;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    // The backend is a console program: its console stays hidden.
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_CANCELLED) {
            return ElevatedRun{ElevatedStart::Outcome::Declined, -1, QString()};
        }
        return ElevatedRun{ElevatedStart::Outcome::Failed, -1, qt_error_string(static_cast<int>(error))};
    }
    // The shell can report success without handing back a process, and then there is nothing to
    // wait for.
    if (info.hProcess == nullptr) {
        return ElevatedRun{ElevatedStart::Outcome::Failed, -1, QStringLiteral("no process was started")};
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD exitCode = 0;
    const bool read = ::GetExitCodeProcess(info.hProcess, &exitCode) != 0;
    ::CloseHandle(info.hProcess);
    return ElevatedRun{ElevatedStart::Outcome::Started, read ? static_cast<int>(exitCode) : -1, QString()};
}

} // namespace quorvel
