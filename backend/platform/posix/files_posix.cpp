#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform.h"

namespace quorvel::platform {
namespace {

constexpr mode_t shared_mode = 0666;     // narrowed by the umask, as for any new file
constexpr mode_t owner_only_mode = 0600;
constexpr std::size_t read_chunk = 64 * 1024;

std::unexpected<Error> last_error() { return fail(os_error_text(errno)); }

// Owns a descriptor for the length of one call.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Status write_everything(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

} // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return last_error();
    }
    // Sized once from the file's length, so a small file costs one allocation and one read; the
    // loop still follows a file that grows or shrinks meanwhile.
    struct stat info {};
    std::size_t expected = ::fstat(file.get(), &info) == 0 && info.st_size > 0
                               ? static_cast<std::size_t>(info.st_size)
                               : 0;
    std::string contents;
    std::size_t used = 0;
    for (;;) {
        std::size_t room = used <= expected ? expected + 1 - used : read_chunk;
        contents.resize(used + room);
        ssize_t received = ::read(file.get(), contents.data() + used, room);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        used += static_cast<std::size_t>(received);
        if (received == 0) {
            contents.resize(used);
            return contents;
        }
    }
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
    mode_t mode = access == FileAccess::Shared ? shared_mode : owner_only_mode;
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (file.get() < 0) {
        return last_error();
    }
    if (auto written = write_everything(file.get(), bytes); !written) {
        return written;
    }
    if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
        return last_error();
    }
    return {};
}

Status append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, shared_mode));
    if (file.get() < 0) {
        return last_error();
    }
    return write_everything(file.get(), bytes);
}

} // namespace quorvel::platform
