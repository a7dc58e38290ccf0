// Running other programs on Windows: auxiliary programs waited for with their output captured,
// the core started detached, the alive test and start time, I/O counters, ending processes by
// their image path or id, and the rights test.
//
// Every child is created without a console window and inherits exactly the handles meant for it
// (a handle list), never another thread's pipe or the daemon's listener.

#include "platform.h"
#include "win32_text.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <tlhelp32.h>

namespace quorvel::platform {
namespace {

using win32::OwnedHandle;

constexpr DWORD read_chunk = 4096;
// How long ending by image waits for the ended processes to be gone.
constexpr std::chrono::milliseconds end_wait_limit{3000};
// The exit code of a process ended by force, as taskkill /F gives it.
constexpr UINT forced_exit_code = 1;
// The rights to read a process's image and times and to wait for its end; and those with the
// right to end it.
constexpr DWORD inspect_rights = PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
constexpr DWORD end_rights = inspect_rights | PROCESS_TERMINATE;
constexpr std::wstring_view rights_test_program = L"fltmc.exe";
// How long a Ctrl+C sent to a core's console may take to arrive: this process stays on that
// console, ignoring the event itself, until the core has ended or this time has passed.
constexpr std::chrono::milliseconds console_event_delivery{500};
constexpr std::wstring_view null_device = L"NUL";

std::unexpected<Error> last_error() {
    return fail(os_error_text(last_os_error()));
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds blanks
// or quotes, with backslashes doubled only where they precede a quote.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& argument : arguments) {
        line += L' ';
        append_quoted(line, win32::to_wide(argument));
    }
    return line;
}

OwnedHandle inheritable_copy(HANDLE handle) {
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
        return OwnedHandle();
    }
    return OwnedHandle(copy);
}

OwnedHandle open_null_device(DWORD access, BOOL inheritable) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable};
    return OwnedHandle(::CreateFileW(null_device.data(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &security, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

struct ChildStreams {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Creates the process with the three standard handles and nothing else inherited. The returned
// information holds both handles of the new process; the caller closes them.
Result<PROCESS_INFORMATION> create_process(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_directory,
                                           const ChildStreams& streams) {
    std::vector<HANDLE> inherited;
    for (HANDLE handle : {streams.input, streams.output, streams.error}) {
        if (handle != nullptr) {
            inherited.push_back(handle);
        }
    }
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
        return last_error();
    }
    bool has_list = !inherited.empty();
    if (has_list && !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        auto error = last_error();
        ::DeleteProcThreadAttributeList(list);
        return error;
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.input;
    startup.StartupInfo.hStdOutput = streams.output;
    startup.StartupInfo.hStdError = streams.error;
    startup.lpAttributeList = list;

    auto line = command_line(program, arguments);
    auto application = program.wstring();
    auto directory = working_directory.wstring();
    PROCESS_INFORMATION process{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    BOOL created = ::CreateProcessW(
        application.c_str(), line.data(), nullptr, nullptr, has_list ? TRUE : FALSE, flags, nullptr,
        directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    if (!created) {
        return fail(os_error_text(static_cast<int>(code)));
    }
    return process;
}

struct Pipe {
    OwnedHandle read;
    OwnedHandle write; // inheritable, for the child
};

Result<Pipe> make_pipe() {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &security, 0)) {
        return last_error();
    }
    Pipe pipe{OwnedHandle(read), OwnedHandle(write)};
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return pipe;
}

void read_until_end(HANDLE pipe, std::string& sink) {
    std::string buffer(read_chunk, '\0');
    DWORD received = 0;
    while (::ReadFile(pipe, buffer.data(), read_chunk, &received, nullptr) && received > 0) {
        sink.append(buffer.data(), received);
    }
}

OwnedHandle open_process(std::uint32_t pid, DWORD rights) {
    if (pid == 0) {
        return OwnedHandle();
    }
    return OwnedHandle(::OpenProcess(rights, FALSE, static_cast<DWORD>(pid)));
}

OwnedHandle open_process_for_query(std::uint32_t pid) {
    return open_process(pid, PROCESS_QUERY_LIMITED_INFORMATION);
}

// Whether the process behind the handle still runs: an ended process stays open, and its id
// taken, for as long as anyone holds a handle to it. A handle without the right to wait on it
// falls back to the exit code (a process that chose STILL_ACTIVE as its exit code reads as
// running).
bool still_running(HANDLE process) {
    switch (::WaitForSingleObject(process, 0)) {
    case WAIT_TIMEOUT:
        return true;
    case WAIT_OBJECT_0:
        return false;
    default:
        break;
    }
    DWORD exit_code = 0;
    return ::GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
}

std::filesystem::path system_program(std::wstring_view name) {
    return std::filesystem::path(win32::system_folder()) / name;
}

bool same_text_ignoring_case(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// A path in the form the system reports images in: absolute, without "." and "..", and with the
// long name of every part that exists (a short 8.3 name names the same file).
std::wstring image_path_form(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    DWORD length = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (length != 0) {
        std::wstring full(length, L'\0');
        length = ::GetFullPathNameW(text.c_str(), length, full.data(), nullptr);
        full.resize(length);
        text = std::move(full);
    }
    length = ::GetLongPathNameW(text.c_str(), nullptr, 0);
    if (length != 0) {
        std::wstring long_form(length, L'\0');
        length = ::GetLongPathNameW(text.c_str(), long_form.data(), length);
        if (length != 0 && length < long_form.size()) {
            long_form.resize(length);
            text = std::move(long_form);
        }
    }
    return std::filesystem::path(text).lexically_normal().wstring();
}

// The full path of the process's executable, or nothing when it cannot be read.
std::optional<std::wstring> process_image_path(HANDLE process) {
    std::wstring buffer(MAX_PATH, L'\0');
    constexpr std::size_t longest_path = 32768;
    while (buffer.size() <= longest_path) {
        auto size = static_cast<DWORD>(buffer.size());
        if (::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
            buffer.resize(size);
            return buffer;
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

// The processes whose file name is `image`, from the system's process list. Only a first sieve:
// the name says nothing about the folder.
std::vector<std::uint32_t> processes_named(const std::wstring& image) {
    std::vector<std::uint32_t> ids;
    OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return ids;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        if (same_text_ignoring_case(entry.szExeFile, image)) {
            ids.push_back(static_cast<std::uint32_t>(entry.th32ProcessID));
        }
    }
    return ids;
}

struct OpenedProcess {
    std::uint32_t pid = 0;
    OwnedHandle handle;
};

// The running processes whose image is exactly `image_folder / image_name`, opened with `rights`
// (at least the query right). A process that cannot be opened so is left out.
std::vector<OpenedProcess> open_processes_of_image(std::string_view image_name,
                                                   const std::filesystem::path& image_folder, DWORD rights) {
    std::vector<OpenedProcess> found;
    auto name = win32::to_wide(image_name);
    auto wanted = image_path_form(image_folder / name);
    auto own_pid = current_process_id();
    for (auto pid : processes_named(name)) {
        if (pid == own_pid) {
            continue;
        }
        auto process = open_process(pid, rights);
        if (!process || !still_running(process.get())) {
            continue;
        }
        auto image = process_image_path(process.get());
        if (image && same_text_ignoring_case(image_path_form(*image), wanted)) {
            found.push_back({pid, std::move(process)});
        }
    }
    return found;
}

} // namespace

bool process_alive(std::uint32_t pid) {
    // Another account's process may refuse the right to wait for it, but rarely the query right.
    auto process = open_process(pid, inspect_rights);
    if (!process) {
        process = open_process_for_query(pid);
    }
    return process && still_running(process.get());
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto process = open_process_for_query(pid);
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!process || !::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    constexpr int high_part_shift = 32;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << high_part_shift) | created.dwLowDateTime;
}

Result<ProgramRun> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& working_directory) {
    auto out = make_pipe();
    auto err = make_pipe();
    if (!out || !err) {
        return fail(!out ? out.error().message : err.error().message);
    }
    auto input = open_null_device(GENERIC_READ, TRUE);
    auto process = create_process(program, arguments, working_directory,
                                  ChildStreams{input.get(), out->write.get(), err->write.get()});
    if (!process) {
        return fail(process.error().message);
    }
    OwnedHandle process_handle(process->hProcess);
    OwnedHandle thread_handle(process->hThread);
    // Our copies of the write ends must go, or the reads below would never see the end.
    out->write.reset();
    err->write.reset();

    ProgramRun run;
    // Both pipes are read at once: a child that fills one while we wait on the other would stall.
    std::thread error_reader([&] { read_until_end(err->read.get(), run.standard_error); });
    read_until_end(out->read.get(), run.standard_output);
    error_reader.join();

    if (::WaitForSingleObject(process_handle.get(), INFINITE) != WAIT_OBJECT_0) {
        return last_error();
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process_handle.get(), &exit_code)) {
        return last_error();
    }
    run.exit_code = static_cast<int>(exit_code);
    return run;
}

OutputFile::~OutputFile() {
    if (handle_ != invalid_handle) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

Result<OutputFile> OutputFile::append_to(const std::filesystem::path& path) {
    // Append access alone: the core's writes land at the end even while we log into the file too.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    return OutputFile(reinterpret_cast<Handle>(file));
}

OutputFile OutputFile::discard() {
    auto sink = open_null_device(GENERIC_WRITE, FALSE);
    return sink ? OutputFile(reinterpret_cast<Handle>(sink.release())) : OutputFile();
}

Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments,
                                     const std::filesystem::path& working_directory, const OutputFile& output,
                                     const OutputFile& error) {
    // Inheritable copies for the child alone; ours stay private, and the copies go with this call.
    auto input = open_null_device(GENERIC_READ, TRUE);
    auto child_output = inheritable_copy(reinterpret_cast<HANDLE>(output.handle()));
    auto child_error = inheritable_copy(reinterpret_cast<HANDLE>(error.handle()));
    auto process = create_process(program, arguments, working_directory,
                                  ChildStreams{input.get(), child_output.get(), child_error.get()});
    if (!process) {
        return fail(process.error().message);
    }
    // Only the id is kept; closing our handles leaves the process running on its own.
    ::CloseHandle(process->hThread);
    ::CloseHandle(process->hProcess);
    return static_cast<std::uint32_t>(process->dwProcessId);
}

std::optional<IoCounters> process_io_counters(std::uint32_t pid) {
    auto process = open_process_for_query(pid);
    IO_COUNTERS counters{};
    if (!process || !::GetProcessIoCounters(process.get(), &counters)) {
        return std::nullopt;
    }
    return IoCounters{counters.ReadTransferCount, counters.WriteTransferCount};
}

std::vector<std::uint32_t> processes_of_image(std::string_view image_name,
                                              const std::filesystem::path& image_folder) {
    std::vector<std::uint32_t> ids;
    for (const auto& process :
         open_processes_of_image(image_name, image_folder, PROCESS_QUERY_LIMITED_INFORMATION)) {
        ids.push_back(process.pid);
    }
    return ids;
}

std::vector<std::uint32_t> end_processes_by_image(std::string_view image_name,
                                                  const std::filesystem::path& image_folder) {
    // Each process is ended through the handle its image was read from, so the id cannot have
    // passed to another process in between.
    auto processes = open_processes_of_image(image_name, image_folder, end_rights);
    for (const auto& process : processes) {
        ::TerminateProcess(process.handle.get(), forced_exit_code);
    }
    // Termination only starts the end; a new core started right after must not race the old one
    // for its port, so the ended ones are waited for.
    std::vector<std::uint32_t> ended;
    auto deadline = std::chrono::steady_clock::now() + end_wait_limit;
    for (const auto& process : processes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        auto wait = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        if (::WaitForSingleObject(process.handle.get(), wait) == WAIT_OBJECT_0) {
            ended.push_back(process.pid);
        }
    }
    return ended;
}

void end_process(std::uint32_t pid) {
    // Through the process's own handle rather than taskkill: no other program to find and start,
    // and no console host that Wine keeps for it.
    if (auto process = open_process(pid, PROCESS_TERMINATE)) {
        ::TerminateProcess(process.get(), forced_exit_code);
    }
}

// A console control event reaches only the processes on the console it is sent to, and the core
// runs on a hidden console of its own (it is created without a window). So this process leaves
// its own console for a moment, joins the core's, sends Ctrl+C there and leaves again; the core
// (the Go runtime turns Ctrl+C into the interrupt it stops on) then runs its clean-up. A process
// has one console at a time, so the calls take turns. While attached, Ctrl+C is ignored here, or
// the event would end this process too; this stays until the core has ended or the delivery time
// has passed, as the event arrives on a thread of its own. The setting is inherited by children,
// and cores are started and stopped under the tunnel lock, so no start falls inside it. The
// console this process had is not restored when it was its own hidden one (the daemon's output
// goes to pipes); one it shared with its parent (a command prompt) is joined again.
bool ask_process_to_stop(std::uint32_t pid) {
    static std::mutex console_turn;
    auto process = open_process(pid, SYNCHRONIZE);
    if (!process || !still_running(process.get())) {
        return false;
    }
    std::scoped_lock lock(console_turn);
    ::FreeConsole();
    bool sent = false;
    if (::AttachConsole(static_cast<DWORD>(pid))) {
        ::SetConsoleCtrlHandler(nullptr, TRUE);
        sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
        if (sent) {
            ::WaitForSingleObject(process.get(), static_cast<DWORD>(console_event_delivery.count()));
        }
        ::FreeConsole();
        ::SetConsoleCtrlHandler(nullptr, FALSE);
    }
    ::AttachConsole(ATTACH_PARENT_PROCESS);
    return sent;
}

std::vector<std::uint32_t> ask_processes_to_stop_by_image(std::string_view image_name,
                                                          const std::filesystem::path& image_folder) {
    std::vector<std::uint32_t> asked;
    for (const auto& process : open_processes_of_image(image_name, image_folder, inspect_rights)) {
        if (ask_process_to_stop(process.pid)) {
            asked.push_back(process.pid);
        }
    }
    return asked;
}

bool process_is_elevated() {
    // fltmc lists the file-system filters, which only an elevated process may do.
    static const bool elevated = [] {
        auto run = run_and_wait(system_program(rights_test_program), {});
        return run && run->exit_code == 0;
    }();
    return elevated;
}

} // namespace quorvel::platform
