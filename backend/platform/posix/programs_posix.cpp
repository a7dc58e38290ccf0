// Running other programs on POSIX: auxiliary programs that are waited for with their output
// captured, the core started detached, ending processes, I/O counters and the rights test.

#include "platform.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvel::platform {
namespace {

constexpr const char* null_device = "/dev/null";
constexpr std::size_t read_chunk = 4096;
// How long ending by image name waits for the ended processes to be gone, and how often it looks.
constexpr std::chrono::seconds end_wait_limit{3};
constexpr std::chrono::milliseconds end_wait_poll{20};

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return fail(os_error_text(errno));
    }
    return Pipe{Fd(ends[0]), Fd(ends[1])};
}

std::vector<char*> argument_pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> argument_strings(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments) {
    std::vector<std::string> strings{program.string()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    return strings;
}

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, ProgramRun& run) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.standard_output, &run.standard_error};
    std::array<char, read_chunk> buffer{};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            auto count = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (count > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                fds[i].fd = -1; // negative descriptors are skipped by poll
                --open_count;
            }
        }
    }
}

Result<int> wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fail(os_error_text(errno));
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // Ended by a signal: an exit code that is never 0, as the shells report it.
    constexpr int signal_exit_base = 128;
    return signal_exit_base + WTERMSIG(status);
}

// In the grandchild: sets up the streams and runs the program; only async-signal-safe calls.
[[noreturn]] void exec_detached(const char* program, char* const* argv, const char* directory, int output,
                                int error, int report) {
    ::setsid();
    int input = ::open(null_device, O_RDONLY);
    if (input >= 0) {
        ::dup2(input, STDIN_FILENO);
    }
    output >= 0 ? ::dup2(output, STDOUT_FILENO) : ::close(STDOUT_FILENO);
    error >= 0 ? ::dup2(error, STDERR_FILENO) : ::close(STDERR_FILENO);
    // Nothing else of ours reaches the core: a descriptor opened without close-on-exec by some
    // library (a socket, the daemon's listener) would otherwise outlive us in it.
    constexpr unsigned first_inherited = 3;
    ::close_range(first_inherited, ~0U, CLOSE_RANGE_CLOEXEC);
    if (directory[0] == '\0' || ::chdir(directory) == 0) {
        ::execve(program, argv, environ);
    }
    int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(1);
}

std::optional<std::uint64_t> counter_value(std::string_view text, std::string_view key) {
    auto at = text.find(key);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') {
        at = text.find(key, at + 1);
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto digits = text.substr(at + key.size());
    while (!digits.empty() && digits.front() == ' ') {
        digits.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

// The executable of a process; a file replaced or removed while it runs still names its old path.
std::optional<std::filesystem::path> process_executable(const std::filesystem::path& proc_entry) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(proc_entry / "exe", error);
    if (error) {
        return std::nullopt;
    }
    constexpr std::string_view deleted_suffix = " (deleted)";
    auto text = target.string();
    if (text.ends_with(deleted_suffix)) {
        text.resize(text.size() - deleted_suffix.size());
    }
    return std::filesystem::path(text);
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) {
        return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

} // namespace

Result<ProgramRun> run_and_wait(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments,
                                const std::filesystem::path& working_directory) {
    auto out = make_pipe();
    auto err = make_pipe();
    if (!out || !err) {
        return fail(!out ? out.error().message : err.error().message);
    }
    auto strings = argument_strings(program, arguments);
    auto argv = argument_pointers(strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, null_device, O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
    constexpr int first_inherited = 3;
    posix_spawn_file_actions_addclosefrom_np(&actions, first_inherited);
    if (!working_directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
    }
    pid_t pid = -1;
    int spawn_error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        return fail(os_error_text(spawn_error));
    }
    out->write.reset();
    err->write.reset();

    ProgramRun run;
    drain(out->read.get(), err->read.get(), run);
    auto code = wait_for_child(pid);
    if (!code) {
        return fail(code.error().message);
    }
    run.exit_code = *code;
    return run;
}

OutputFile::~OutputFile() {
    if (handle_ != invalid_handle) {
        ::close(static_cast<int>(handle_));
    }
}

Result<OutputFile> OutputFile::append_to(const std::filesystem::path& path) {
    constexpr mode_t shared_mode = 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, shared_mode);
    if (fd < 0) {
        return fail(os_error_text(errno));
    }
    return OutputFile(fd);
}

OutputFile OutputFile::discard() {
    int fd = ::open(null_device, O_WRONLY | O_CLOEXEC);
    return OutputFile(fd < 0 ? invalid_handle : fd);
}

Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments,
                                     const std::filesystem::path& working_directory, const OutputFile& output,
                                     const OutputFile& error) {
    // Two forks: the core becomes a child of the system's reaper, so it keeps running after this
    // process ends and, once it ends, does not linger as a zombie that still looks alive.
    auto id_pipe = make_pipe();
    auto exec_pipe = make_pipe();
    if (!id_pipe || !exec_pipe) {
        return fail(!id_pipe ? id_pipe.error().message : exec_pipe.error().message);
    }
    auto strings = argument_strings(program, arguments);
    auto argv = argument_pointers(strings);
    std::string program_text = program.string();
    std::string directory = working_directory.string();
    int out_fd = static_cast<int>(output.handle());
    int err_fd = static_cast<int>(error.handle());

    pid_t middle = ::fork();
    if (middle < 0) {
        return fail(os_error_text(errno));
    }
    if (middle == 0) {
        pid_t core = ::fork();
        if (core == 0) {
            exec_detached(program_text.c_str(), argv.data(), directory.c_str(), out_fd, err_fd,
                          exec_pipe->write.get());
        }
        (void)!::write(id_pipe->write.get(), &core, sizeof core);
        ::_exit(0);
    }
    id_pipe->write.reset();
    exec_pipe->write.reset();
    (void)wait_for_child(middle);

    pid_t core = -1;
    if (::read(id_pipe->read.get(), &core, sizeof core) != static_cast<ssize_t>(sizeof core) || core <= 0) {
        return fail("cannot start " + program.string());
    }
    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(exec_pipe->read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        return fail(os_error_text(exec_error));
    }
    return static_cast<std::uint32_t>(core);
}

std::optional<IoCounters> process_io_counters(std::uint32_t pid) {
    if (pid == 0) {
        return std::nullopt;
    }
    // rchar and wchar count every byte passed through read and write calls, sockets included,
    // like the Windows transfer counts; read_bytes and write_bytes count only storage traffic and
    // would stay near 0 for a proxy whose work is all network.
    auto text = read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / "io");
    if (!text) {
        return std::nullopt;
    }
    auto read = counter_value(*text, "rchar:");
    auto written = counter_value(*text, "wchar:");
    if (!read || !written) {
        return std::nullopt;
    }
    return IoCounters{*read, *written};
}

std::vector<std::uint32_t> processes_of_image(std::string_view image_name,
                                              const std::filesystem::path& image_folder) {
    std::vector<std::uint32_t> found;
    auto own_pid = current_process_id();
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        auto name = it->path().filename().string();
        std::uint32_t pid = 0;
        auto [tail, parse_error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parse_error != std::errc{} || tail != name.data() + name.size() || pid == own_pid) {
            continue;
        }
        struct stat owner {};
        if (::stat(it->path().c_str(), &owner) != 0 || owner.st_uid != ::geteuid()) {
            continue;
        }
        auto executable = process_executable(it->path());
        if (!executable || executable->filename() != image_name ||
            !same_folder(executable->parent_path(), image_folder)) {
            continue;
        }
        if (process_alive(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

std::vector<std::uint32_t> end_processes_by_image(std::string_view image_name,
                                                  const std::filesystem::path& image_folder) {
    std::vector<std::uint32_t> ended;
    for (auto pid : processes_of_image(image_name, image_folder)) {
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            ended.push_back(pid);
        }
    }
    // Waited for, as on Windows: a new core started right after must not race the old one for its
    // port.
    auto deadline = std::chrono::steady_clock::now() + end_wait_limit;
    for (auto pid : ended) {
        while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(end_wait_poll);
        }
    }
    return ended;
}

void end_process(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return;
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool ask_process_to_stop(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

std::vector<std::uint32_t> ask_processes_to_stop_by_image(std::string_view image_name,
                                                          const std::filesystem::path& image_folder) {
    std::vector<std::uint32_t> asked;
    for (auto pid : processes_of_image(image_name, image_folder)) {
        if (ask_process_to_stop(pid)) {
            asked.push_back(pid);
        }
    }
    return asked;
}

bool process_is_elevated() {
    static const bool elevated = ::geteuid() == 0;
    return elevated;
}

} // namespace quorvel::platform
