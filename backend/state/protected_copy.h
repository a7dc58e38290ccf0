#pragma once

// The protected copy: the backend, the logon guard and the core in the folder that only
// administrators may write (`protected_dir`), with the SHA-256 digest of every file recorded there
// in "digests.json" when it was put in place. A backend with administrator rights runs the core
// only from this folder, and only a core whose every file still matches its recorded digest.

#include "result.h"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view digests_file_name = "digests.json";
inline constexpr std::string_view backend_program_stem = "quorvel_backend";
inline constexpr std::string_view guard_program_stem = "quorvel_logon_guard";

// What the protected folder records of itself.
struct ProtectedRecord {
    // SHA-256 in lower-case hex, by file name.
    std::map<std::string, std::string> digests;
    // The folder the backend that made the copy ran from: the installed client lies there.
    std::string origin;

    bool operator==(const ProtectedRecord&) const = default;
};

// The record, or nothing when the folder has none or it cannot be read.
std::optional<ProtectedRecord> load_protected_record(const std::filesystem::path& folder);
Status save_protected_record(const std::filesystem::path& folder, const ProtectedRecord& record);

// "quorvel_backend.exe" and "quorvel_logon_guard.exe" on Windows.
std::string backend_program_name();
std::string guard_program_name();

// Every name the protected folder may hold; anything else found there is removed when the copy is
// made, since a folder someone else made first may hold a planted library.
bool is_protected_entry_name(std::string_view name);

// The SHA-256 of a file's bytes; fails when it cannot be read.
Result<std::string> file_digest(const std::filesystem::path& file);

// Puts `source` into `folder` as `name` (replacing an older one), gives it the protected access
// list and records its digest in `record`, after checking that what was written is what was read.
Status copy_into_protected(const std::filesystem::path& source, const std::filesystem::path& folder,
                           std::string_view name, ProtectedRecord& record);

// Copies the core's files into the protected folder from the user's runtime folder and the
// fallback folders (the first that holds each), recording their digests.
Status bring_in_core_files(const std::filesystem::path& folder);

// Records the digests of the core's files present in `folder` now (after the installer put them
// there itself), keeping what the record says of the programs.
Status record_core_digests(const std::filesystem::path& folder);

// The core's files of the protected folder, checked before any of them is run: the folder and each
// file must pass `platform::check_path_protected` below the machine's data folder, and each file
// present must match its recorded digest. Returns the core executable's path, or fails with a
// Russian message for the user naming the file.
Result<std::filesystem::path> verified_protected_core(const std::filesystem::path& folder);

// `ensure_runtime_files` for a backend with administrator rights. The copy in the protected folder
// never takes anything from a folder the user may write: what it holds was put there when the task
// was registered, or by the installer. Any other elevated backend (a client restarted as
// administrator) brings the core files in from the user's runtime folder and the fallback folders
// once, when the protected folder has no recorded core yet. Either way the core is verified.
Result<std::filesystem::path> ensure_protected_runtime_files();

// Removes what is not ours from the folder.
void remove_foreign_entries(const std::filesystem::path& folder);

// Russian messages for the user.
inline constexpr std::string_view message_protected_digest_mismatch =
    " в защищённой папке не совпадает с записанной контрольной суммой SHA-256, поэтому sing-box не "
    "запущен. Включите «Режим приложений без запроса прав» заново или обновите sing-box.";
inline constexpr std::string_view message_protected_not_recorded =
    " в защищённой папке не имеет записанной контрольной суммы, поэтому sing-box не запущен. Включите "
    "«Режим приложений без запроса прав» заново или обновите sing-box.";
inline constexpr std::string_view message_protected_folder_open_prefix =
    "Защищённая папка доступна для записи не только администраторам, поэтому sing-box не запущен: ";

} // namespace quorvel
