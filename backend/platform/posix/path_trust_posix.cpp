// Whether a file under a folder that other accounts can write to may be trusted, on POSIX: it and
// every folder below the given root belong to us or to root and are writable by no one else.

#include "platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::platform {
namespace {

constexpr uid_t root_uid = 0;

Status check_entry(const std::filesystem::path& entry) {
    struct stat status {};
    // lstat: a link is judged as itself, never by the file it leads to.
    if (::lstat(entry.c_str(), &status) != 0) {
        return fail(path_to_utf8(entry) + " cannot be examined: " + os_error_text(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        return fail(path_to_utf8(entry) + " is a symbolic link");
    }
    if (status.st_uid != ::geteuid() && status.st_uid != root_uid) {
        return fail(path_to_utf8(entry) + " belongs to another user (uid " + std::to_string(status.st_uid) +
                    ")");
    }
    if ((status.st_mode & S_IWGRP) != 0) {
        return fail(path_to_utf8(entry) + " is writable by its group");
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        return fail(path_to_utf8(entry) + " is writable by other users");
    }
    return {};
}

} // namespace

Status check_path_trusted(const std::filesystem::path& path, const std::filesystem::path& below) {
    auto root = below.lexically_normal();
    auto relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return fail(path_to_utf8(path) + " does not lie below " + path_to_utf8(below));
    }
    // From the top down, so the reason names the outermost entry at fault.
    auto entry = root;
    for (const auto& part : relative) {
        entry /= part;
        if (auto trusted = check_entry(entry); !trusted) {
            return trusted;
        }
    }
    return {};
}

} // namespace quorvel::platform
