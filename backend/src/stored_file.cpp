#include "stored_file.h"

#include "platform.h"

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quorvel {
namespace {

std::mutex fault_mutex;
std::function<Status()> replace_fault;

Status run_replace_fault() {
    std::function<Status()> fault;
    {
        std::scoped_lock lock(fault_mutex);
        fault = replace_fault;
    }
    return fault ? fault() : Status{};
}

// A name unique among concurrent writers of this process and of other processes.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
    static std::atomic<unsigned long> counter{0};
    auto name = platform::path_to_utf8(path.filename()) + ".tmp-" +
                std::to_string(platform::current_process_id()) + "-" + std::to_string(counter.fetch_add(1));
    return path.parent_path() / platform::path_from_utf8(name);
}

} // namespace

Status replace_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    auto temporary = temporary_sibling(path);
    auto replaced = platform::write_new_file(temporary, bytes, access);
    if (replaced) {
        replaced = run_replace_fault();
    }
    if (replaced) {
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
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
