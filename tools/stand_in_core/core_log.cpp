#include "core_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel::stand_in {
namespace {

constexpr int disabled_fd = -1;
constexpr mode_t log_file_mode = 0644;

// "+0000 2026-12-15 06:03:25 " in UTC, the zone offset first as the core writes it.
std::string timestamp_prefix() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    std::size_t length = std::strftime(text, sizeof(text), "+0000 %Y-%m-%d %H:%M:%S ", &utc);
    return std::string(text, length);
}

} // namespace

std::expected<std::unique_ptr<CoreLog>, std::string> CoreLog::open(const LogSettings& settings) {
    if (settings.disabled) {
        return std::unique_ptr<CoreLog>(new CoreLog(disabled_fd, false, false));
    }
    if (settings.output.empty()) {
        return std::unique_ptr<CoreLog>(new CoreLog(STDERR_FILENO, false, settings.timestamp));
    }
    int fd = ::open(settings.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, log_file_mode);
    if (fd < 0) {
        return std::unexpected("open log file " + settings.output + ": " + std::strerror(errno));
    }
    return std::unique_ptr<CoreLog>(new CoreLog(fd, true, settings.timestamp));
}

CoreLog::CoreLog(int fd, bool owns_fd, bool timestamp) : fd_(fd), owns_fd_(owns_fd), timestamp_(timestamp) {}

CoreLog::~CoreLog() {
    if (owns_fd_) {
        ::close(fd_);
    }
}

void CoreLog::info(std::string_view message) {
    write_line("INFO", message);
}
void CoreLog::warn(std::string_view message) {
    write_line("WARN", message);
}
void CoreLog::error(std::string_view message) {
    write_line("ERROR", message);
}

void CoreLog::write_line(std::string_view level, std::string_view message) {
    if (fd_ == disabled_fd) {
        return;
    }
    std::string line = timestamp_ ? timestamp_prefix() : std::string();
    line.append(level).append(" ").append(message).append("\n");
    std::lock_guard lock(mutex_);
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t result = ::write(fd_, line.data() + written, line.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return; // a log that cannot be written never stops the core
        }
        written += static_cast<std::size_t>(result);
    }
}

} // namespace quorvel::stand_in
