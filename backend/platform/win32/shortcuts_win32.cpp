// Shell shortcuts on Windows: a ".lnk" file is loaded into the shell's link object, which knows
// every form the file format takes, and asked for the path it points at. The link object is a
// COM class, so the reader initialises COM on its thread.

#include "platform.h"
#include "win32_text.h"

#include <objbase.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace quorvel::platform {
namespace {

// The longest path the system knows, in characters with the terminator.
constexpr std::size_t longest_path = 32768;

// An interface pointer released when it goes out of scope.
template <class Interface> class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (pointer_ != nullptr) {
            pointer_->Release();
        }
    }

    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }
    // Where a creating call puts the new pointer.
    void** out() { return reinterpret_cast<void**>(&pointer_); }

private:
    Interface* pointer_ = nullptr;
};

// Characters no file name may hold. A path with one of them came from a stored path that was
// converted through a code page that lacked some of its characters (Wine stores the path of a
// shortcut in the ANSI code page alone, so a Cyrillic target reads back as "???????.exe").
constexpr std::wstring_view impossible_in_paths = L"?*";

// The path stored as such in the shortcut. S_FALSE means it points at a shell object without
// one. Not resolved: resolving may search the disk for a moved target or ask the user.
std::optional<std::wstring> stored_path(IShellLinkW& link) {
    std::wstring path(longest_path, L'\0');
    if (link.GetPath(path.data(), static_cast<int>(path.size()), nullptr, 0) != S_OK) {
        return std::nullopt;
    }
    path.resize(path.find(L'\0'));
    return path;
}

// The path of the shell item the shortcut points at, which keeps every name in full.
std::optional<std::wstring> item_path(IShellLinkW& link) {
    PIDLIST_ABSOLUTE item = nullptr;
    if (link.GetIDList(&item) != S_OK || item == nullptr) {
        return std::nullopt;
    }
    std::wstring path(longest_path, L'\0');
    BOOL found = ::SHGetPathFromIDListEx(item, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT);
    ::CoTaskMemFree(item);
    if (!found) {
        return std::nullopt;
    }
    path.resize(path.find(L'\0'));
    return path;
}

bool usable_path(const std::optional<std::wstring>& path) {
    return path && !path->empty() && path->find_first_of(impossible_in_paths) == std::wstring::npos;
}

} // namespace

ShortcutReader::ShortcutReader() {
    // The shell's objects want a single-threaded apartment; OLE1 DDE is of no use to a reader.
    HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Every successful call, S_FALSE (already initialised alike) included, is undone once. A thread
    // already in the multithreaded apartment can use the link object all the same, but that
    // initialisation is its owner's to undo.
    uninitialise_ = SUCCEEDED(result);
    usable_ = uninitialise_ || result == RPC_E_CHANGED_MODE;
}

ShortcutReader::~ShortcutReader() {
    if (uninitialise_) {
        ::CoUninitialize();
    }
}

std::optional<std::filesystem::path> ShortcutReader::target(const std::filesystem::path& shortcut) const {
    if (!usable_) {
        return std::nullopt;
    }
    ComRef<IShellLinkW> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  link.out()))) {
        return std::nullopt;
    }
    ComRef<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.out())) ||
        FAILED(file->Load(shortcut.c_str(), STGM_READ))) {
        return std::nullopt;
    }
    auto path = stored_path(*link.get());
    if (!usable_path(path)) {
        path = item_path(*link.get());
    }
    if (!usable_path(path)) {
        return std::nullopt;
    }
    return std::filesystem::path(*path);
}

} // namespace quorvel::platform
