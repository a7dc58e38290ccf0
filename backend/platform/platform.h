#pragma once

// Every operating-system access of the backend goes through this header. `posix/` and `win32/`
// implement it; CMake compiles only the files of the system being built for. Text crosses this
// border as UTF-8 and paths as `std::filesystem::path`, so callers never see wide strings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace quorvel::platform {

// ---- Folders and environment ------------------------------------------------------------------

enum class KnownFolder {
    LocalAppData, // the per-user local application-data folder
    Profile,      // the user's profile (home) folder
};

// The folder, or nothing when the system cannot name it.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The root of the system drive ("C:\" on Windows) under which the fixed folders of older
// installations live. Tests point it at a temporary folder with QUORVEL_SYSTEM_DRIVE.
std::filesystem::path system_drive_root();

// Full path of the running executable, or nothing when it cannot be determined.
std::optional<std::filesystem::path> executable_path();

// The id of this process.
std::uint32_t current_process_id();

// The value of an environment variable as UTF-8; nothing when it is unset.
std::optional<std::string> environment_variable(std::string_view name);

// ---- Files ------------------------------------------------------------------------------------

enum class FileAccess {
    Shared,    // the platform's default permissions
    OwnerOnly, // readable and writable by the owning user alone (the file holds a credential)
};

// Reads a whole file; the error carries the OS text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Creates `path` (failing when it exists), writes `bytes` and flushes them to the disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access);

// Appends `bytes` at the end of `path`, creating it when missing; the file is opened for this
// call alone, sharing read, write and delete access with other openers.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// ---- Process start-up ---------------------------------------------------------------------------

// The command-line arguments after the program path, as UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Standard output carries bytes as written: no line-ending translation.
void use_binary_standard_output();

// ---- Processes --------------------------------------------------------------------------------

// Whether a process with this id exists, of whatever image and whoever's it is; no handle or
// other resource is kept. Id 0 never counts as a process.
bool process_alive(std::uint32_t pid);

// ---- Errors -----------------------------------------------------------------------------------

// The last error of the calling thread (`errno` or `GetLastError`).
int last_os_error();

// "<system text> (os error <code>)" for an OS error code.
std::string os_error_text(int code);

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

// A listener on 127.0.0.1:`port` (0 lets the system choose) with the given backlog and without
// any address-reuse option. The error carries the OS text.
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

// Sends every byte, continuing short and interrupted sends.
Status send_all(const Socket& socket, std::string_view bytes);

// Ends our sending side so the peer reads the end of the stream.
void shutdown_send(const Socket& socket);

// Ends the sending side, discards input that has already arrived and closes the socket, so
// that unread bytes from the peer do not turn the close into a reset that could destroy the
// reply the peer has not read yet.
void close_gracefully(Socket socket);

// Whether the process at the other end of a loopback connection runs as the same OS user as
// this process. Unknown owners count as strangers.
bool peer_is_same_user(const Socket& connection);

} // namespace quorvel::platform
