// Processes on POSIX: whether one runs, and when it started.

#include "platform.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <string>
#include <sys/types.h>

namespace quorvel::platform {
namespace {

// What /proc/<pid>/stat tells about a process: its state letter and its start time.
struct ProcessStat {
    char state = '?';
    std::uint64_t start_time = 0; // clock ticks since boot
};

constexpr char zombie_state = 'Z';
// "starttime" is field 22 of the line; "state" is field 3, the first after the command name.
constexpr std::size_t state_field = 3;
constexpr std::size_t start_time_field = 22;

bool valid_pid(std::uint32_t pid) {
    // kill() treats 0 and negative ids as process groups, so such ids are never asked about.
    return pid != 0 && pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max());
}

// The line is "<pid> (<comm>) <state> <ppid> ...". The command name may hold blanks and ')' of
// its own, so the fields are counted from the last ')' of the line.
std::optional<ProcessStat> parse_process_stat(std::string_view line) {
    auto name_end = line.rfind(')');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = line.substr(name_end + 1);
    ProcessStat stat;
    bool have_start = false;
    for (std::size_t field = state_field; !rest.empty() && !have_start; ++field) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        auto token = rest.substr(0, rest.find(' '));
        rest.remove_prefix(token.size());
        if (field == state_field) {
            if (token.size() != 1) {
                return std::nullopt;
            }
            stat.state = token.front();
        } else if (field == start_time_field) {
            auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), stat.start_time);
            if (error != std::errc{} || end != token.data() + token.size()) {
                return std::nullopt;
            }
            have_start = true;
        }
    }
    if (!have_start) {
        return std::nullopt;
    }
    return stat;
}

std::optional<ProcessStat> read_process_stat(std::uint32_t pid) {
    auto text = read_whole_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (!text) {
        return std::nullopt;
    }
    return parse_process_stat(*text);
}

} // namespace

bool process_alive(std::uint32_t pid) {
    if (!valid_pid(pid)) {
        return false;
    }
    // Signal 0 only checks: success, or a refusal for lack of permission, both mean the process
    // exists; only "no such process" means it is gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
        return false;
    }
    // A zombie has ended and only waits for its parent to collect its exit status; its id still
    // answers the signal test.
    auto stat = read_process_stat(pid);
    if (!stat) {
        // Gone since the signal test, or its file is hidden from us: the signal test decides.
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    return stat->state != zombie_state;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (!valid_pid(pid)) {
        return std::nullopt;
    }
    auto stat = read_process_stat(pid);
    if (!stat) {
        return std::nullopt;
    }
    return stat->start_time;
}

} // namespace quorvel::platform
