#pragma once

// The core's own log: the file named by "log.output" in the configuration (relative names
// against the working directory), appended to; standard error when no file is named; nothing
// when "log.disabled" is true. One whole line per write, so lines from connection threads never
// interleave.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::stand_in {

struct LogSettings {
    bool disabled = false;
    bool timestamp = true;
    std::string output; // empty: standard error
};

class CoreLog {
public:
    // Opens (creating if needed) the output file; the error reads like the core's own.
    static std::expected<std::unique_ptr<CoreLog>, std::string> open(const LogSettings& settings);

    CoreLog(const CoreLog&) = delete;
    CoreLog& operator=(const CoreLog&) = delete;
    ~CoreLog();

    void info(std::string_view message);
    void warn(std::string_view message);
    void error(std::string_view message);

private:
    enum class Target { nowhere, standard_error, file };
    CoreLog(Target target, std::filesystem::path file, bool timestamp);
    void write_line(std::string_view level, std::string_view message);

    std::mutex mutex_;
    Target target_;
    std::filesystem::path file_;
    bool timestamp_;
};

} // namespace quorvel::stand_in
