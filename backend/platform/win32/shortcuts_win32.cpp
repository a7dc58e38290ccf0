// Shell shortcuts on Windows: a ".lnk" file is loaded into the shell's link object, which knows
// every form the file format takes, and asked for the path it points at. The link object is a
// COM class, so the reader initialises COM on its thread.

#include "platform.h"
#include "win32_text.h"

#include <objbase.h>
#include <shlguid.h>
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
    // Where a creating call puts the new pointer.
    void** out() { return reinterpret_cast<void**>(&pointer_); }

private:
    Interface* pointer_ = nullptr;
};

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
    // Not resolved: resolving may search the disk for a moved target or ask the user. S_FALSE
    // means the link points at a shell object without a path.
    std::wstring path(longest_path, L'\0');
    HRESULT result = link->GetPath(path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (result != S_OK) {
        return std::nullopt;
    }
    path.resize(path.find(L'\0'));
    if (path.empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(path);
}

} // namespace quorvel::platform
