// Whether a file under a folder that other accounts can write to may be trusted, on POSIX: it and
// every folder below the given root belong to us or to root and are writable by no one else; and
// whether a path has a symbolic link on its way.

#include "path_entries.h"
#include "platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::platform {
namespace {

constexpr uid_t root_uid = 0;

// Which owners are accepted besides root.
enum class Owners { UserOrRoot, AdministratorsOnly };

bool owner_accepted(uid_t owner, Owners owners) {
    if (owner == root_uid) {
        return true;
    }
    // Without elevation of its own, POSIX stands the user in for an administrator in tests alone.
    bool user_counts =
        owners == Owners::UserOrRoot || test_hook_variable("QUORVEL_TEST_ELEVATED").has_value();
    return user_counts && owner == ::geteuid();
}

Status check_entry(const std::filesystem::path& entry, Owners owners) {
    struct stat status {};
    // lstat: a link is judged as itself, never by the file it leads to.
    if (::lstat(entry.c_str(), &status) != 0) {
        return fail(path_to_utf8(entry) + " cannot be examined: " + os_error_text(errno));
    }
    if (S_ISLNK(status.st_mode)) {
        return fail(path_to_utf8(entry) + " is a symbolic link");
    }
    if (!owner_accepted(status.st_uid, owners)) {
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

Status check_path_below(const std::filesystem::path& path, const std::filesystem::path& below,
                        Owners owners) {
    auto root = below.lexically_normal();
    auto relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return fail(path_to_utf8(path) + " does not lie below " + path_to_utf8(below));
    }
    // From the top down, so the reason names the outermost entry at fault.
    auto entry = root;
    for (const auto& part : relative) {
        entry /= part;
        if (auto trusted = check_entry(entry, owners); !trusted) {
            return trusted;
        }
    }
    return {};
}

} // namespace

Status check_no_links(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto entries = entries_from(root, path);
    if (!entries) {
        return fail(path_to_utf8(path) + " does not lie below " + path_to_utf8(root));
    }
    for (const auto& entry : *entries) {
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                return {};
            }
            return fail(path_to_utf8(entry) + " cannot be examined: " + os_error_text(errno));
        }
        if (S_ISLNK(status.st_mode)) {
            return fail(path_to_utf8(entry) + " is a symbolic link");
        }
    }
    return {};
}

Status check_path_trusted(const std::filesystem::path& path, const std::filesystem::path& below) {
    return check_path_below(path, below, Owners::UserOrRoot);
}

Status check_path_protected(const std::filesystem::path& path, const std::filesystem::path& below) {
    return check_path_below(path, below, Owners::AdministratorsOnly);
}

} // namespace quorvel::platform
