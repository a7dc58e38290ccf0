/*
 * Children start through one helper, spawn, which sets up their arguments, environment and
 * standard streams. run_program then captures both output streams and waits for the end, while
 * spawn_detached returns at once and leaves the caller to collect the child with wait_for_exit or
 * waitpid. Daemon builds on spawn_detached, free_loopback_port and exchange: it starts the
 * backend, pings it until the expected pong arrives, and kills and collects it in its destructor.
 */
#include "backend_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Going through a map leaves one entry per name, with `extra` winning: an inherited HOME=/a and an
// extra HOME=/b give the single line HOME=/b.
std::vector<std::string> merged_environment(const Environment& extra) {
    Environment all;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Only the first '=' separates name and value, so "A=b=c" becomes A with the value "b=c".
        auto equals = text.find('=');
        if (equals != std::string::npos) {
            all[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : extra) {
        all[name] = value;
    }
    std::vector<std::string> lines;
    for (const auto& [name, value] : all) {
        lines.push_back(name + "=" + value);
    }
    return lines;
}

// The result points into `strings`, which must stay alive and unchanged while the pointers are in
// use. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// The child gets its own copies of `out_fd` and `err_fd`; the caller still owns the originals and
// has to close them.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const Environment& environment, int out_fd, int err_fd) {
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    auto env_strings = merged_environment(environment);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a child that reads it gets end of file instead of waiting on
    // the terminal. The dup2 copies on 1 and 2 lose the close-on-exec flag, so they stay open in
    // the new program while the originals close.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and takes `program` as a path, without searching
    // PATH.
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    return pid;
}

// Returns once every write end of the pipe is closed, or on a read error, with whatever arrived
// until then.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t received;
    while ((received = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(received));
    }
    return text;
}

// Follows the shell convention for a child ended by a signal: SIGKILL is 9, which gives 137.
int exit_code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

ProcessOutput run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const Environment& environment) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Our copies of the write ends are closed right after the start. While one stayed open here,
    // drain would never see end of file, even after the child had ended.
    pid_t pid = spawn(program, arguments, environment, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessOutput output;
    // Both pipes must be emptied at the same time. If they were read in turn, a child that filled
    // the second pipe would block on its write and never close the first.
    std::thread err_reader([&] { output.err = drain(err_pipe[0]); });
    output.out = drain(out_pipe[0]);
    err_reader.join();
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    output.exit_code = exit_code_of(status);
    return output;
}

ProcessOutput run_backend(const std::vector<std::string>& arguments, const Environment& environment) {
    return run_program(QUORVEL_BACKEND_PATH, arguments, environment);
}

// The process remains our child: someone must still wait for the returned pid, or it stays behind
// as a zombie after it ends.
pid_t spawn_detached(const std::string& program, const std::vector<std::string>& arguments,
                     const Environment& environment) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn(program, arguments, environment, null_fd, null_fd);
    ::close(null_fd);
    return pid;
}

// A returned code means the child has been collected, so its pid must not be waited for or
// signalled again. On timeout the child is left as it is, and the caller decides whether to kill
// it.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return exit_code_of(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::uint32_t ended_process_id() {
    constexpr std::chrono::seconds exit_limit{10};
    pid_t pid = spawn_detached("/bin/true", {});
    // Waiting also collects the child; until then its id would still belong to a zombie and count
    // as existing.
    wait_for_exit(pid, exit_limit);
    return static_cast<std::uint32_t>(pid);
}

// The port in `address` stays 0 for bind, which makes the system pick a free one; getsockname then
// tells which.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Failures show up in the returned text: "<connect failed>" alone, or "<timeout>" after what had
// arrived, so "abc" followed by silence gives "abc<timeout>".
std::string exchange(std::uint16_t port, const std::string& request, bool half_close,
                     std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return "<connect failed>";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (half_close) {
        ::shutdown(fd, SHUT_WR);
    }
    std::string reply;
    auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // The deadline covers the whole reply, so the remaining time is worked out anew before
        // each read. A server that sends a little at a time can't extend it.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd waiting{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) {
            reply += "<timeout>";
            break;
        }
        ssize_t received = ::recv(fd, buffer, sizeof(buffer), 0);
        // Zero means the server closed the connection and a negative value is an error; both end
        // the reply without a marker.
        if (received <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(received));
    }
    ::close(fd);
    return reply;
}

Daemon::Daemon(const Environment& environment, std::optional<std::uint16_t> port) {
    // A port found free can be taken again before the daemon binds it; then the daemon exits at
    // once and is started again on another port.
    constexpr int attempts = 5;
    constexpr auto start_limit = std::chrono::seconds(30);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A port given by the caller is used for every attempt; otherwise each attempt gets a
        // newly found one.
        port_ = port.value_or(free_loopback_port());
        pid_ = spawn_detached(QUORVEL_BACKEND_PATH, {"serve", std::to_string(port_)}, environment);
        auto deadline = Clock::now() + start_limit;
        while (Clock::now() < deadline) {
            // The whole text must match, so the daemon counts as started only when it answers and
            // then closes the connection. A refused connection or a timeout leaves a marker in the
            // text, and the loop tries again.
            if (exchange(port_, "{\"cmd\":\"ping\"}\n", false, std::chrono::seconds(1)) ==
                pong_reply() + "\n") {
                return;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    throw std::runtime_error("the daemon did not start on port " + std::to_string(port_));
}

Daemon::~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// The line is sent as it stands, so the caller includes the line feed.
std::string Daemon::request(const std::string& line) const {
    return exchange(port_, line);
}

} // namespace quorvel::testing
