// A small program that the tests of the Windows layer start as a child:
//   print OUT ERR CODE   writes OUT to standard output and ERR to standard error, exits with CODE
//   args ARG...          writes each argument as it arrived, one a line
//   cwd                  writes the current folder
//   sleep MILLISECONDS   waits, then exits with 0
//   connect PORT         connects to 127.0.0.1:PORT and waits for the other side to close
//   console              writes "window" when it has a console window, else "no window"
//   launch FILE          leaves its console, as a program started without one has none, then
//                        starts itself with "console" through the launcher twice: waited for
//                        (its answer written to standard output) and detached (its answer
//                        appended to FILE), and waits for the second to end
// Text goes out as UTF-8.

#include "platform.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <string>
#include <thread>
#include <windows.h>

namespace {

void write_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Starts this program with "console" through both kinds of start of the launcher, from a process
// without a console: where a child without the no-window flag would get a console of its own.
int launch_console_children(const std::filesystem::path& report) {
    using namespace quorvel::platform;
    ::FreeConsole();
    auto self = executable_path();
    if (!self) {
        return 1;
    }
    auto waited = run_and_wait(*self, {"console"});
    if (!waited) {
        return 1;
    }
    write_to(stdout, waited->standard_output);
    auto output = OutputFile::append_to(report);
    if (!output) {
        return 1;
    }
    auto started = start_detached(*self, {"console"}, {}, *output, OutputFile::discard());
    if (!started) {
        return 1;
    }
    constexpr auto poll_interval = std::chrono::milliseconds(50);
    while (process_alive(*started)) {
        std::this_thread::sleep_for(poll_interval);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace quorvel::platform;
    use_binary_standard_output();
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
    auto arguments = command_line_arguments(argc, argv);
    if (arguments.empty()) {
        return 2;
    }
    const auto& mode = arguments[0];
    constexpr std::size_t print_arguments = 4;
    if (mode == "print" && arguments.size() == print_arguments) {
        write_to(stdout, arguments[1]);
        write_to(stderr, arguments[2]);
        return std::stoi(arguments[3]);
    }
    if (mode == "args") {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            write_to(stdout, arguments[i] + "\n");
        }
        return 0;
    }
    if (mode == "cwd") {
        auto folder = std::filesystem::current_path().u8string();
        write_to(stdout, std::string(folder.begin(), folder.end()));
        return 0;
    }
    if (mode == "console") {
        write_to(stdout, ::GetConsoleWindow() != nullptr ? "window" : "no window");
        return 0;
    }
    if (mode == "launch" && arguments.size() == 2) {
        return launch_console_children(path_from_utf8(arguments[1]));
    }
    if (mode == "sleep" && arguments.size() == 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arguments[1])));
        return 0;
    }
    if (mode == "connect" && arguments.size() == 2) {
        constexpr auto timeout = std::chrono::seconds(5);
        auto port = static_cast<std::uint16_t>(std::stoi(arguments[1]));
        auto connection = connect_to_loopback(port, timeout);
        if (!connection || !set_receive_timeout(*connection, timeout)) {
            return 1;
        }
        std::array<char, 64> buffer{};
        while (true) {
            auto received = receive_some(*connection, buffer);
            if (!received) {
                return 1;
            }
            if (*received == 0) {
                return 0;
            }
        }
    }
    return 2;
}
