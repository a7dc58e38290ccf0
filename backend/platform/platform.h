#pragma once

// Every operating-system access of the backend goes through this header. `posix/` and `win32/`
// implement it; CMake compiles only the files of the system being built for. Text crosses this
// border as UTF-8 and paths as `std::filesystem::path`, so callers never see wide strings.

#include "result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvel::platform {

// ---- Folders and environment ------------------------------------------------------------------

enum class KnownFolder {
    LocalAppData,   // the per-user local application-data folder
    Profile,        // the user's profile (home) folder
    PublicDesktop,  // the desktop every user of the machine shares
    CommonPrograms, // the Start menu's programs of every user of the machine
    ProgramData,    // the machine's application data ("C:\ProgramData"); a test build takes
                    // QUORVEL_PROGRAM_DATA instead when it is set (a test hook)
};

// The folder, or nothing when the system cannot name it. POSIX has no shared desktop or Start
// menu: there the last two are nothing.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The root of the system drive ("C:\" on Windows) under which the fixed folders of older
// installations live. Tests point it at a temporary folder with QUORVEL_SYSTEM_DRIVE (a test hook).
std::filesystem::path system_drive_root();

// The file-name suffix of this system's programs, which our own programs take too.
#ifdef _WIN32
inline constexpr std::string_view program_suffix = ".exe";
#else
inline constexpr std::string_view program_suffix = "";
#endif

// Full path of the running executable, or nothing when it cannot be determined.
std::optional<std::filesystem::path> executable_path();

// The id of this process.
std::uint32_t current_process_id();

// The value of an environment variable as UTF-8; nothing when it is unset.
std::optional<std::string> environment_variable(std::string_view name);

// ---- Paths as text -----------------------------------------------------------------------------

// A path as UTF-8 text, for messages, replies, stored files and programs' arguments. Never the
// narrow `string()`, which on Windows goes through the ANSI code page and breaks names outside it.
std::string path_to_utf8(const std::filesystem::path& path);

// The path named by UTF-8 text; the reverse of `path_to_utf8`.
std::filesystem::path path_from_utf8(std::string_view text);

// ---- Test hooks -------------------------------------------------------------------------------

// Whether this build honours the test hooks: the environment variables QUORVEL_CONNECT_TO,
// QUORVEL_CA_FILE, QUORVEL_SYSTEM_DRIVE and QUORVEL_TEST_INTERFACES, and the replace-fault seam of the stored
// files. Set by the build option QUORVEL_TEST_HOOKS (on in the test and demo builds, off in the shipped
// program), and compiled in test_hooks.cpp alone.
bool test_hooks_enabled();

// The value of a test hook's environment variable; nothing when it is unset or the build does not
// honour test hooks.
std::optional<std::string> test_hook_variable(std::string_view name);

// Whether the comma-separated list in the test hook `variable` holds `item` exactly; false in a
// build without the hooks.
bool test_hook_lists(std::string_view variable, std::string_view item);

// ---- Files ------------------------------------------------------------------------------------

enum class FileAccess {
    Shared,    // the platform's default permissions
    OwnerOnly, // readable and writable by the owning user alone (the file holds a credential)
    // Administrators and SYSTEM alone, not even the user (a file an elevated process writes for
    // itself in the protected folder); the owner alone on POSIX.
    AdministratorsOnly,
};

// Reads a whole file; the error carries the OS text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` (failing when it exists), writes `bytes` and flushes them to the disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access);

// Appends `bytes` at the end of `path`, creating it when missing; the file is opened for this
// call alone, sharing read, write and delete access with other openers.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// Whether `path` can only have been put there and written by this user or the system: the entry
// itself and every folder between `below` (not itself checked) and it must be owned by the current
// user or the system (root on POSIX; SYSTEM, Administrators or TrustedInstaller on Windows), and
// no one else may change it. On POSIX that means neither group- nor other-writable. On Windows no
// access entry that applies to the object itself (inherit-only entries do not) may grant another
// account write, append, delete, WRITE_DAC, WRITE_OWNER, GENERIC_WRITE or GENERIC_ALL; an entry
// for OWNER RIGHTS counts as the owner's, deny entries are not credited, and an object without
// an access list (a NULL DACL) may be written by anyone. Links are not followed: a symbolic link
// (a reparse point on Windows) on the way is refused, so a link cannot lead the check past what
// it examined. Fails with the reason, naming the entry at fault, when the path is not to be
// trusted, does not lie below `below`, or cannot be examined.
//
// Used for the fixed folders under the system drive, where any local account may create folders.
Status check_path_trusted(const std::filesystem::path& path, const std::filesystem::path& below);

// Like `check_path_trusted`, but for what an elevated process runs and reads: the entry and every
// folder between `below` and it must be owned by SYSTEM, Administrators or TrustedInstaller (root
// on POSIX) and grant no other account, the current user included, a right to change them. Any
// program of the user may change what the user may change, so only what administrators alone can
// write is fit to be run with administrator rights. POSIX has no elevation apart from root: there
// the current user counts as an administrator when the test hook QUORVEL_TEST_ELEVATED is set.
Status check_path_protected(const std::filesystem::path& path, const std::filesystem::path& below);

// Whether a process with administrator rights may write `path` in a folder the user can change:
// neither `root`, nor a folder between it and `path`, nor `path` itself is a symbolic link or
// another reparse point (a junction, a mount point), any of which would lead the write to a place
// of the link maker's choosing. Links are not followed: on Windows each entry is opened as itself
// (FILE_FLAG_OPEN_REPARSE_POINT) and the open handle asked, on POSIX each is examined with lstat.
// The entries are looked at from `root` down; the first that does not exist ends the check, since
// nothing below it can be reached through a link. Fails naming the link ("<entry> is a symbolic
// link" on POSIX, "<entry> is a link (reparse point)" on Windows), an entry that cannot be
// examined, or a `path` that does not lie below `root`. What it cannot prevent is a link made
// between the check and the write; callers check just before they write.
Status check_no_links(const std::filesystem::path& path, const std::filesystem::path& root);

// Creates `folder` (with its parents) or takes over the one that is there, and gives it the
// protected access list: owner Administrators, full control for Administrators and SYSTEM, read and
// execute for Users, protected from inheritance (inherited by what is created inside). A folder
// that someone else made first is taken over, so it needs administrator rights. POSIX: mode 0755.
Status make_protected_folder(const std::filesystem::path& folder);

// Gives an existing file in such a folder the same access list, explicitly, whatever its creator's
// defaults were.
Status protect_file(const std::filesystem::path& file);

// ---- Shortcuts ----------------------------------------------------------------------------------

// Reads where shell shortcuts (".lnk" files) point. On Windows through the shell's link object,
// for which the reader initialises COM on the calling thread (apartment-threaded) for as long as
// it lives: make one per scan, on the thread that reads, and let it go there. POSIX has no shell
// links; there a shortcut is our own stand-in, a text file whose first line is the target's path.
class ShortcutReader {
public:
    ShortcutReader();
    ShortcutReader(const ShortcutReader&) = delete;
    ShortcutReader& operator=(const ShortcutReader&) = delete;
    ~ShortcutReader();

    // The file-system path the shortcut points at; nothing when the shortcut cannot be read or
    // points at no path (a shell object such as the Control Panel). Whether the target exists is
    // not checked.
    std::optional<std::filesystem::path> target(const std::filesystem::path& shortcut) const;

private:
    bool usable_ = false;       // links can be read on this thread
    bool uninitialise_ = false; // this reader's COM initialisation is to be undone
};

// ---- Process start-up ---------------------------------------------------------------------------

// The command-line arguments after the program path, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Standard output carries bytes as written: no line-ending translation.
void use_binary_standard_output();

// ---- Processes --------------------------------------------------------------------------------

// Whether a process with this id runs, of whatever image and whoever's it is; no handle or other
// resource is kept. Id 0 never counts as a process, and neither does one that has exited but
// whose id is still held: a zombie on POSIX, a process someone still holds a handle to on Windows.
bool process_alive(std::uint32_t pid);

// When the process with this id started, in the system's own unit: the creation time as a 64-bit
// FILETIME value on Windows, the start time in clock ticks since boot ("starttime" of
// /proc/<pid>/stat) on POSIX. Only ever compared with another value of this function: together
// with the id it names one process, even after the id has been given to another. Nothing when the
// process cannot be opened or read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// What a finished program left: its exit code and everything it wrote, as bytes.
struct ProgramRun {
    int exit_code = -1;
    std::string standard_output;
    std::string standard_error;
};

// Runs `program` with `arguments` in `working_directory` (empty: ours), without a console window
// and with nothing on its standard input; captures both output streams and waits for its end on
// the calling thread. Fails when it cannot be started or waited for.
Result<ProgramRun> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& working_directory = {});

// An open file that a started program writes into: appended to, or a sink that discards all.
class OutputFile {
public:
    using Handle = std::intptr_t;
    static constexpr Handle invalid_handle = -1;

    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept : handle_(other.release()) {}
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // `path` opened for appending, created when missing.
    static Result<OutputFile> append_to(const std::filesystem::path& path);
    // The system's null device; when even that cannot be opened, the program's output stream is
    // left closed, which discards as well.
    static OutputFile discard();

    Handle handle() const { return handle_; }

private:
    explicit OutputFile(Handle handle) : handle_(handle) {}
    Handle release();

    Handle handle_ = invalid_handle;
};

// Starts `program` detached from this process: no console window, nothing on its standard
// input, its two output streams into the given files, and it keeps running after this process
// ends. Returns its process id; fails when it cannot be created.
Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments,
                                     const std::filesystem::path& working_directory, const OutputFile& output,
                                     const OutputFile& error);

// Bytes the process has passed through its read and write calls so far, of any kind (files,
// pipes and sockets alike), like ReadTransferCount and WriteTransferCount on Windows.
struct IoCounters {
    std::uint64_t read_bytes = 0;
    std::uint64_t written_bytes = 0;
};

// Nothing when the process cannot be opened or its counters read.
std::optional<IoCounters> process_io_counters(std::uint32_t pid);

// The ids of the running processes whose executable is exactly `image_folder / image_name`
// (a file name such as "sing-box.exe"), this process excepted. Full image paths are compared
// after normalising both, case-insensitively on Windows; a program of the same name in any other
// folder is never one of them. On POSIX only the current user's processes are looked at.
std::vector<std::uint32_t> processes_of_image(std::string_view image_name,
                                              const std::filesystem::path& image_folder);

// Forcibly ends the processes `processes_of_image` names, each by its own handle or id, never
// by name through another program, waits a short while for them to be gone (so a new core does
// not race the old one for its port), and returns the ids it ended. A process it may not end is
// left running and is not among them.
std::vector<std::uint32_t> end_processes_by_image(std::string_view image_name,
                                                  const std::filesystem::path& image_folder);

// Forcibly ends one process by its id, as `taskkill /PID <pid> /F` would, without waiting for it
// to be gone; failures are ignored.
void end_process(std::uint32_t pid);

// Asks one process to end on its own, so that its clean-up runs (the core closes its TUN and
// takes its routes back only then): SIGTERM on POSIX; on Windows a Ctrl+C on the process's own
// console, which the core was given hidden (see the win32 file for the how and for what Wine
// does). Returns whether the request was delivered; whether and when the process ends is its own
// affair, so callers wait and then end it by force. Failures only come back as false.
bool ask_process_to_stop(std::uint32_t pid);

// Asks every process `processes_of_image` names to end on its own, as `ask_process_to_stop`,
// and returns the ids it asked.
std::vector<std::uint32_t> ask_processes_to_stop_by_image(std::string_view image_name,
                                                          const std::filesystem::path& image_folder);

// Whether this process runs with administrator rights (root on POSIX, the result of `fltmc` on
// Windows). Rights cannot change while a process runs, so the test is made once per process.
bool process_is_elevated();

// ---- Internet Settings ---------------------------------------------------------------------------

// The per-user Internet Settings of the system: on Windows the current user's registry key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings". On POSIX a small file of
// typed values in the folder named by QUORVEL_INTERNET_SETTINGS_DIR, else in
// "QuorvelInternetSettings" beside the per-user data folders (the local application-data
// folder), so tests that redirect that folder redirect this store too.

// The value types the store keeps apart; the names follow the registry's.
enum class SettingType {
    Dword,          // 32-bit number, little-endian
    DwordBigEndian, // 32-bit number, big-endian
    Qword,          // 64-bit number, little-endian
    String,         // text (UTF-8 at this border)
    Binary,         // any other bytes
};

struct SettingValue {
    SettingType type = SettingType::Binary;
    std::string data; // the raw bytes; text for String

    bool operator==(const SettingValue&) const = default;
};

enum class SettingsAccess { Read, Write };

// An open key of the store; every call opens its own and closes it when done.
class InternetSettingsKey {
public:
    // Opens the existing key; never creates it on Windows. The POSIX store's folder counts as
    // always present, as the key does on Windows, and is made when it is opened for writing.
    static Result<InternetSettingsKey> open(SettingsAccess access);

    Status set_dword(std::string_view name, std::uint32_t value);
    Status set_string(std::string_view name, std::string_view value);
    Status set_value(std::string_view name, const SettingValue& value);
    // Fails, for example, when the value does not exist.
    Status delete_value(std::string_view name);
    // Nothing when the value is absent or cannot be read.
    std::optional<SettingValue> query(std::string_view name) const;

    InternetSettingsKey(InternetSettingsKey&& other) noexcept;
    InternetSettingsKey& operator=(InternetSettingsKey&& other) = delete;
    InternetSettingsKey(const InternetSettingsKey&) = delete;
    InternetSettingsKey& operator=(const InternetSettingsKey&) = delete;
    ~InternetSettingsKey();

private:
    InternetSettingsKey() = default;
    std::intptr_t handle_ = -1;    // the registry key on Windows
    std::filesystem::path file_{}; // the store's file on POSIX
    SettingsAccess access_ = SettingsAccess::Read;
};

// Tells the system's Internet functions that the settings changed (INTERNET_OPTION_SETTINGS_CHANGED,
// then INTERNET_OPTION_REFRESH); results are ignored. On POSIX each notice is appended as one line
// ("settings_changed", "refresh") to "notices.log" in the store's folder, for tests to observe.
void notify_internet_settings_changed();

// The folder of the POSIX store (unused on Windows).
std::filesystem::path internet_settings_folder();

// ---- Command lines run at logon --------------------------------------------------------------------

// The current user's lists of command lines the system runs at logon, by value name: RunOnce runs
// each once at the next logon, Run at every logon. On Windows the registry keys
// "HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\RunOnce" and "...\Run" (string
// values); on POSIX files of typed values, "run-once.txt" and "run.txt", in the Internet Settings
// store's folder, so tests that point that folder elsewhere never touch the real user's lists.
enum class LogonList { RunOnce, Run };

Status set_logon_entry(LogonList list, std::string_view name, std::string_view command_line);
// An entry that is not there is no failure.
Status remove_logon_entry(LogonList list, std::string_view name);
// Nothing when there is no such entry.
std::optional<std::string> query_logon_entry(LogonList list, std::string_view name);

inline Status set_run_once_entry(std::string_view name, std::string_view command_line) {
    return set_logon_entry(LogonList::RunOnce, name, command_line);
}
inline Status remove_run_once_entry(std::string_view name) {
    return remove_logon_entry(LogonList::RunOnce, name);
}
inline std::optional<std::string> query_run_once_entry(std::string_view name) {
    return query_logon_entry(LogonList::RunOnce, name);
}

// ---- Scheduled tasks -------------------------------------------------------------------------------

// Tasks of the system's scheduler in its root folder, by name: on Windows the Task Scheduler 2.0
// (ITaskService); on POSIX a stand-in, one file "<name>.xml" per task in the folder
// "scheduled-tasks" of the Internet Settings store's folder, and one line per run appended to
// "task-runs.log" there, so tests never touch the real scheduler.

// Registers (or replaces) the task of this name from its XML definition, with the logon type the
// definition names (an interactive token for ours) and `security` (SDDL) as the task's own access
// list. Registering a task that runs with the highest rights needs administrator rights.
Status register_scheduled_task(std::string_view name, std::string_view definition_xml,
                               std::string_view security);
// A task that is not there is no failure.
Status delete_scheduled_task(std::string_view name);
// The definition as the scheduler gives it back; nothing when there is no such task.
std::optional<std::string> scheduled_task_definition(std::string_view name);

// The current user's account as text: the SID on Windows ("S-1-5-21-..."), the uid on POSIX.
Result<std::string> current_user_id();

// Names the current logon of this user, the same for every process of it (elevated or not) and
// different for the next logon: on Windows the logon session of the user's unelevated token (an
// elevated token's linked one), on POSIX the session id with the boot time. A test build takes
// QUORVEL_TEST_LOGON_ID instead when it is set (a test hook). Nothing when it cannot be told.
std::optional<std::string> current_logon_id();

// ---- Locks between processes ----------------------------------------------------------------------

// An exclusive lock on a file, held until the object goes away. Every holder opens the file
// itself, so two threads of one process exclude each other just as two processes do.
class FileLock {
public:
    // Waits for the lock when `wait`; otherwise nothing comes back when someone else holds it.
    static Result<std::optional<FileLock>> acquire(const std::filesystem::path& path, bool wait);

    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// ---- Digests -----------------------------------------------------------------------------------

// Incremental SHA-256: the system's CNG (BCrypt) on Windows, OpenSSL elsewhere.
class Sha256 {
public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256();

    void update(std::string_view bytes);
    // The lower-case hex digest; empty when it could not be computed. Call once.
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- Random bytes ------------------------------------------------------------------------------

// Fills `bytes` from the system's cryptographic generator (getrandom on Linux, the system's
// preferred generator of CNG on Windows), for secrets; fails with the OS text.
Status random_bytes(std::span<unsigned char> bytes);

// ---- Errors -----------------------------------------------------------------------------------

// The last error of the calling thread (`errno` or `GetLastError`).
int last_os_error();

// "<system text> (os error <code>)" for an OS error code.
std::string os_error_text(int code);

// The same for an error of the standard library. On Windows its file functions report some
// failures as C runtime (errno) values rather than system codes; those keep the runtime's text.
std::string os_error_text(const std::error_code& error);

// ---- Loopback TCP -----------------------------------------------------------------------------

// An owned socket; closed when the object goes away.
class Socket {
public:
    using Handle = std::intptr_t;
    static constexpr Handle invalid_handle = -1;

    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    bool valid() const { return handle_ != invalid_handle; }
    Handle handle() const { return handle_; }
    Handle release();

private:
    Handle handle_ = invalid_handle;
};

// A listener on 127.0.0.1:`port` (0 lets the system choose) with the given backlog, which a
// fresh listener can take over as soon as the previous one is closed. On POSIX it sets address
// reuse, which still refuses a second listener on the same port; on Windows it asks for exclusive
// use, so no other socket can share the port, and `close_gracefully` keeps the port free of
// connections in TIME_WAIT, which exclusive use would otherwise stumble on. The error carries the
// OS text.
Result<Socket> listen_on_loopback(std::uint16_t port, int backlog);

// The local port a socket is bound to.
Result<std::uint16_t> local_port(const Socket& socket);

// Waits for the next connection; an error when the accept failed.
Result<Socket> accept_connection(const Socket& listener);

// A TCP connection to 127.0.0.1:`port`, given up after `timeout`.
Result<Socket> connect_to_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Limits how long one receive may wait; a receive that times out fails.
Status set_receive_timeout(const Socket& socket, std::chrono::milliseconds timeout);

// Receives up to `buffer.size()` bytes; 0 means the peer closed its sending side.
Result<std::size_t> receive_some(const Socket& socket, std::span<char> buffer);

// Waits up to `timeout` (without end when it is nothing) until one of `sockets` can be read without
// blocking: bytes or the end of the stream have arrived, the connection failed, or a listener has
// a connection to accept. Returns the positions in `sockets` of those that can; empty when the
// time passed or a signal cut the wait short. An error when the wait itself failed.
Result<std::vector<std::size_t>> readable_sockets(std::span<const Socket::Handle> sockets,
                                                  std::optional<std::chrono::milliseconds> timeout);

// Sends every byte, continuing short and interrupted sends.
Status send_all(const Socket& socket, std::string_view bytes);

// Ends our sending side so the peer reads the end of the stream.
void shutdown_send(const Socket& socket);

// Ends the sending side, discards input that has already arrived and closes the socket, so
// that unread bytes from the peer do not turn the close into a reset that could destroy the
// reply the peer has not read yet. On Windows it first gives the peer up to
// `peer_close_wait` to close its side: the side that closes first keeps the connection in
// TIME_WAIT, and there that would block a fresh exclusive listener on the port.
inline constexpr std::chrono::milliseconds peer_close_wait{2000};
void close_gracefully(Socket socket);

// Whether `text` is, exactly, the text of an IPv4 address in dotted-decimal form or of an IPv6
// address, as the system's address parser reads them.
bool is_ip_address(std::string_view text);

// Whether the process at the other end of a loopback connection runs as the same OS user as
// this process. Unknown owners count as strangers.
bool peer_is_same_user(const Socket& connection);

// Whether the process with id `pid` holds a TCP listener on 127.0.0.1:`port` (or on every IPv4
// address, which takes that one too): true when one of its sockets listens there, false when none
// does (no one listens, or another process does). Nothing when the system cannot tell: its
// tables cannot be read, or they name no owner for the listener (Wine names process 0 for most
// sockets).
std::optional<bool> process_listens_on_loopback(std::uint32_t pid, std::uint16_t port);

// ---- Network interfaces -----------------------------------------------------------------------

// Whether a network interface of this name exists: on Linux an interface of that name, on
// Windows an adapter whose friendly name it is (the name the core gives its TUN adapter). A test
// build also counts the names listed in QUORVEL_TEST_INTERFACES (comma-separated; a test hook),
// for the stand-in core, which opens no TUN.
bool network_interface_exists(std::string_view name);

// Whether the system sends traffic for the outside IPv4 address `destination` through the
// interface of this name, as its routes stand now: a TUN whose routes are not yet in place exists
// but carries nothing. Asked of the routing table alone; no packet is sent. A test build counts the
// names of QUORVEL_TEST_INTERFACES here too.
bool routes_through_interface(std::string_view name, std::string_view destination);

} // namespace quorvel::platform
