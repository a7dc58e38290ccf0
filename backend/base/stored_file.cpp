#include "stored_file.h"

#include "locations.h"
#include "platform.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

std::mutex fault_mutex;
std::function<Status()> replace_fault;

Status run_replace_fault() {
    if (!platform::test_hooks_enabled()) {
        return {};
    }
    std::function<Status()> fault;
    {
        std::scoped_lock lock(fault_mutex);
        fault = replace_fault;
    }
    return fault ? fault() : Status{};
}

constexpr std::string_view temporary_marker = ".tmp-";
// A temporary file this old was left by a writer that died before its rename: writing and renaming
// one takes milliseconds.
constexpr auto stale_temporary_age = std::chrono::minutes(10);

// A name no other writer uses: the process id alone repeats quickly on Windows, where processes
// are ended by force routinely, and a counter starts again with every process; the random part
// does not repeat.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    constexpr int hex_digits = 16;
    std::array<char, hex_digits + 1> random{};
    std::snprintf(random.data(), random.size(), "%016llx", static_cast<unsigned long long>(generator()));
    auto name = platform::path_to_utf8(path.filename()) + std::string(temporary_marker) +
                std::to_string(platform::current_process_id()) + "-" + random.data();
    return path.parent_path() / platform::path_from_utf8(name);
}

// Removes temporary files of `path` that writers left behind when they died mid-save.
void sweep_stale_temporaries(const std::filesystem::path& path) {
    auto prefix = platform::path_to_utf8(path.filename()) + std::string(temporary_marker);
    auto now = std::filesystem::file_time_type::clock::now();
    std::error_code error;
    std::filesystem::directory_iterator entries(path.parent_path(), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& entry = entries->path();
        std::error_code ignored;
        if (!platform::path_to_utf8(entry.filename()).starts_with(prefix)) {
            continue;
        }
        auto written = std::filesystem::last_write_time(entry, ignored);
        if (!ignored && now - written > stale_temporary_age) {
            std::filesystem::remove(entry, ignored);
        }
    }
}

// Windows refuses to replace a file that a reader holds open at that moment (a status poll
// reading the configuration while a save renames over it), though every reader closes it within
// a moment; the rename is therefore tried again for a short while before the save fails.
constexpr int rename_attempts = 100;
constexpr auto rename_retry_pause = std::chrono::milliseconds(5);

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    for (int attempt = 0; attempt < rename_attempts; ++attempt) {
        std::filesystem::rename(from, to, error);
        if (!error) {
            break;
        }
        std::this_thread::sleep_for(rename_retry_pause);
    }
    return error;
}

} // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    // Before anything is swept or written in the folder.
    if (auto allowed = check_elevated_write(path); !allowed) {
        return allowed;
    }
    sweep_stale_temporaries(path);
    auto temporary = temporary_sibling(path);
    auto replaced = platform::write_new_file(temporary, bytes, access);
    if (replaced) {
        replaced = run_replace_fault();
    }
    if (replaced) {
        auto error = rename_over(temporary, path);
        if (!error) {
            return {};
        }
        replaced = fail(platform::os_error_text(error));
    }
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return replaced;
}

void set_replace_fault_for_tests(std::function<Status()> fault) {
    std::scoped_lock lock(fault_mutex);
    replace_fault = std::move(fault);
}

} // namespace quorvel
