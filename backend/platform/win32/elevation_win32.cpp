// What an elevated start needs of Windows: the protected folder's access list, the Task
// Scheduler 2.0 (ITaskService) for the task that starts the backend with the highest rights, and
// the names of the user and of the logon.

#include "path_trust_win32.h"
#include "platform.h"
#include "win32_text.h"

#include <aclapi.h>
#include <memory>
#include <sddl.h>
#include <system_error>
#include <taskschd.h>

namespace quorvel::platform {
namespace {

using win32::OwnedHandle;

struct LocalMemory {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using Descriptor = std::unique_ptr<void, LocalMemory>;

Descriptor descriptor_of(const wchar_t* rules) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(rules, SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
        return nullptr;
    }
    return Descriptor(descriptor);
}

std::unexpected<Error> failed(std::string_view what, int code) {
    return fail(std::string(what) + ": " + os_error_text(code));
}

// Lets this process take the ownership of an object whose owner denies it everything, as a
// folder that someone made first in the machine's data folder may; best effort, since only an
// elevated token holds these privileges.
void enable_take_over_privileges() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) {
        return;
    }
    OwnedHandle token(raw);
    for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME}) {
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
            ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
        }
    }
}

// Gives `entry` the owner and the protected access list of `rules`.
Status apply_security(const std::filesystem::path& entry, const wchar_t* rules) {
    auto descriptor = descriptor_of(rules);
    if (!descriptor) {
        return failed("cannot build the access list", last_os_error());
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL list = nullptr;
    if (!::GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted)) {
        return failed("cannot read the access list", last_os_error());
    }
    enable_take_over_privileges();
    std::wstring name = entry.wstring();
    DWORD code = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                             PROTECTED_DACL_SECURITY_INFORMATION,
                                         owner, nullptr, list, nullptr);
    if (code != ERROR_SUCCESS) {
        return failed(path_to_utf8(entry) + " cannot be protected", static_cast<int>(code));
    }
    return {};
}

// ---- COM ---------------------------------------------------------------------------------------

// COM for the calling thread while the object lives, undone only when this object did it.
class ComUse {
public:
    ComUse() {
        HRESULT result = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        uninitialise_ = SUCCEEDED(result);
    }
    ComUse(const ComUse&) = delete;
    ComUse& operator=(const ComUse&) = delete;
    ~ComUse() {
        if (uninitialise_) {
            ::CoUninitialize();
        }
    }

private:
    bool uninitialise_ = false;
};

template <typename Interface> class ComPointer {
public:
    ComPointer() = default;
    ComPointer(const ComPointer&) = delete;
    ComPointer& operator=(const ComPointer&) = delete;
    ~ComPointer() {
        if (pointer_ != nullptr) {
            pointer_->Release();
        }
    }
    Interface** out() { return &pointer_; }
    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }

private:
    Interface* pointer_ = nullptr;
};

class Bstr {
public:
    explicit Bstr(std::string_view text) : text_(::SysAllocString(win32::to_wide(text).c_str())) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { ::SysFreeString(text_); }
    BSTR get() const { return text_; }

private:
    BSTR text_;
};

VARIANT empty_variant() {
    VARIANT value;
    ::VariantInit(&value);
    return value;
}

std::unexpected<Error> com_failure(std::string_view what, HRESULT result) {
    return failed(what, static_cast<int>(result));
}

// The scheduler's root folder, through a service connected as the current user.
Status open_root_folder(ComPointer<ITaskFolder>& folder) {
    ComPointer<ITaskService> service;
    HRESULT result = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                        reinterpret_cast<void**>(service.out()));
    if (FAILED(result)) {
        return com_failure("the task scheduler cannot be reached", result);
    }
    result = service->Connect(empty_variant(), empty_variant(), empty_variant(), empty_variant());
    if (FAILED(result)) {
        return com_failure("the task scheduler cannot be connected to", result);
    }
    Bstr root("\\");
    result = service->GetFolder(root.get(), folder.out());
    if (FAILED(result)) {
        return com_failure("the task scheduler's root folder cannot be opened", result);
    }
    return {};
}

bool means_absent(HRESULT result) {
    return result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
           result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
}

// The linked (unelevated) token of an elevated one, so that both halves of one logon name it alike.
OwnedHandle unelevated_token(HANDLE token) {
    TOKEN_ELEVATION_TYPE type{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size) ||
        type != TokenElevationTypeFull) {
        return {};
    }
    TOKEN_LINKED_TOKEN linked{};
    if (!::GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size)) {
        return {};
    }
    return OwnedHandle(linked.LinkedToken);
}

} // namespace

Status make_protected_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) {
        return fail(os_error_text(error));
    }
    auto descriptor = descriptor_of(win32::protected_folder_sddl);
    if (!descriptor) {
        return failed("cannot build the access list", last_os_error());
    }
    // Made with its access list, so that nothing can be put into it meanwhile; one that is there
    // already (made by whoever came first) gets the list afterwards.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor.get(), FALSE};
    if (::CreateDirectoryW(folder.c_str(), &attributes)) {
        return {};
    }
    if (int code = last_os_error(); code != ERROR_ALREADY_EXISTS) {
        return failed(path_to_utf8(folder) + " cannot be created", code);
    }
    return apply_security(folder, win32::protected_folder_sddl);
}

Status protect_file(const std::filesystem::path& file) {
    return apply_security(file, win32::protected_file_sddl);
}

Status register_scheduled_task(std::string_view name, std::string_view definition_xml,
                               std::string_view security) {
    ComUse com;
    ComPointer<ITaskFolder> folder;
    if (auto opened = open_root_folder(folder); !opened) {
        return opened;
    }
    Bstr task_name(name);
    Bstr xml(definition_xml);
    Bstr rules(security);
    VARIANT sddl = empty_variant();
    sddl.vt = VT_BSTR;
    sddl.bstrVal = rules.get();
    ComPointer<IRegisteredTask> task;
    // The definition names its principal; no other credentials are given.
    HRESULT result = folder->RegisterTask(task_name.get(), xml.get(), TASK_CREATE_OR_UPDATE, empty_variant(),
                                          empty_variant(), TASK_LOGON_INTERACTIVE_TOKEN, sddl, task.out());
    if (FAILED(result)) {
        return com_failure("the task cannot be registered", result);
    }
    return {};
}

Status delete_scheduled_task(std::string_view name) {
    ComUse com;
    ComPointer<ITaskFolder> folder;
    if (auto opened = open_root_folder(folder); !opened) {
        return opened;
    }
    Bstr task_name(name);
    HRESULT result = folder->DeleteTask(task_name.get(), 0);
    if (FAILED(result) && !means_absent(result)) {
        return com_failure("the task cannot be removed", result);
    }
    return {};
}

std::optional<std::string> scheduled_task_definition(std::string_view name) {
    ComUse com;
    ComPointer<ITaskFolder> folder;
    if (!open_root_folder(folder)) {
        return std::nullopt;
    }
    Bstr task_name(name);
    ComPointer<IRegisteredTask> task;
    if (FAILED(folder->GetTask(task_name.get(), task.out()))) {
        return std::nullopt;
    }
    BSTR xml = nullptr;
    if (FAILED(task->get_Xml(&xml)) || xml == nullptr) {
        return std::nullopt;
    }
    std::string text = win32::to_utf8(std::wstring_view(xml, ::SysStringLen(xml)));
    ::SysFreeString(xml);
    return text;
}

Result<std::string> current_user_id() {
    auto sid = win32::current_user_sid_text();
    if (!sid) {
        return failed("the current user's account cannot be read", last_os_error());
    }
    return win32::to_utf8(*sid);
}

std::optional<std::string> current_logon_id() {
    if (auto named = test_hook_variable("QUORVEL_TEST_LOGON_ID")) {
        return *named;
    }
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return std::nullopt;
    }
    OwnedHandle own(raw);
    OwnedHandle linked = unelevated_token(own.get());
    HANDLE token = linked ? linked.get() : own.get();
    TOKEN_STATISTICS statistics{};
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenStatistics, &statistics, sizeof(statistics), &size)) {
        return std::nullopt;
    }
    const auto& logon = statistics.AuthenticationId;
    return "logon " + std::to_string(logon.HighPart) + ":" + std::to_string(logon.LowPart);
}

} // namespace quorvel::platform
