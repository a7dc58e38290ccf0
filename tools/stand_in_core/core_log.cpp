/*
 * Turns the log settings into one of three sinks (a file, standard error or nothing) and writes
 * each message to it as one complete line. `open` is the way in: it picks the sink and tries the
 * file once. After that `info`, `warn` and `error` pass through `write_line`, which builds the
 * line first and holds the mutex just for the output.
 */
#include "core_log.h"

#include "platform.h"

#include <chrono>
#include <cstdio>

namespace quorvel::stand_in {
namespace {

// "+0000 2026-12-15 06:03:25 " in UTC, the zone offset first as the core writes it.
std::string timestamp_prefix() {
    using namespace std::chrono;
    // Splits one instant into a calendar day and a time of day: 90123 seconds after the epoch
    // floor to day 1 with 3723 seconds left, giving "+0000 1970-01-02 01:02:03 ".
    auto now = floor<seconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss time{now - day};
    char text[64];
    int length =
        std::snprintf(text, sizeof(text), "+0000 %04d-%02u-%02u %02d:%02d:%02d ",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

} // namespace

std::expected<std::unique_ptr<CoreLog>, std::string> CoreLog::open(const LogSettings& settings) {
    if (settings.disabled) {
        // `disabled` wins over `output`, so a file named there is not even created. Plain `new` is
        // used because std::make_unique cannot reach the private constructor.
        return std::unique_ptr<CoreLog>(new CoreLog(Target::nowhere, {}, false));
    }
    if (settings.output.empty()) {
        return std::unique_ptr<CoreLog>(new CoreLog(Target::standard_error, {}, settings.timestamp));
    }
    // Each line is appended on its own, sharing the file with its other writers (the backend
    // appends the core's standard streams to the same file).
    auto file = platform::path_from_utf8(settings.output);
    // Appending nothing adds no content but brings an unusable path to light at startup;
    // `write_line` ignores such errors later.
    if (auto created = platform::append_to_file(file, ""); !created) {
        return std::unexpected("open log file " + settings.output + ": " + created.error().message);
    }
    return std::unique_ptr<CoreLog>(new CoreLog(Target::file, file, settings.timestamp));
}

CoreLog::CoreLog(Target target, std::filesystem::path file, bool timestamp)
    : target_(target), file_(std::move(file)), timestamp_(timestamp) {}

CoreLog::~CoreLog() = default;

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
    if (target_ == Target::nowhere) {
        return;
    }
    std::string line = timestamp_ ? timestamp_prefix() : std::string();
    line.append(level).append(" ").append(message).append("\n");
    std::lock_guard lock(mutex_);
    // A log that cannot be written never stops the core.
    if (target_ == Target::file) {
        (void)platform::append_to_file(file_, line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

} // namespace quorvel::stand_in
