#pragma once

// Makes the runtime folder ready for the tunnel core: it must hold the core's executable and the
// TUN driver library. The local fallback folders are tried first; only when they do not suffice
// is the latest Windows build of the core downloaded from its public releases and its executable
// and licence unpacked from the archive, which is held in memory and never stored on disk.
//
// Downloaded code is never used unchecked: the release metadata must give a SHA-256 digest for
// the chosen archive, the archive must match it, and only an https download address is accepted.
// The core's executable is replaced by a rename once it is written whole, so a failure leaves the
// previous one as it was.

#include "command.h"
#include "result.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// The suffix, in ASCII lower case, of the name of the release asset to install, and the text
// that marks the variants of it that are not wanted.
inline constexpr std::string_view release_asset_suffix = "windows-amd64.zip";
inline constexpr std::string_view release_asset_excluded = "with-service";

// The largest archive accepted: far above any real release, it keeps a misbehaving server from
// exhausting memory.
inline constexpr std::size_t max_archive_bytes = 256 * 1024 * 1024;

// The asset chosen from the release metadata.
struct ReleaseAsset {
    std::string name;
    std::string download_url;
    std::string sha256; // 64 lower-case hex digits, or empty when the metadata gives none
};

// Picks the first asset whose lower-cased name ends with `release_asset_suffix` and does not
// contain `release_asset_excluded`. `metadata_url` only goes into the failure messages:
// "release metadata has no assets array", "required asset not found in latest release metadata:
// <url>", "asset has no browser_download_url".
Result<ReleaseAsset> choose_release_asset(const Json& metadata, std::string_view metadata_url);

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Writes each required file found in the ZIP archive (the core's executable) into `folder` under
// the last component of its stored name ('/' and '\' both separate folders inside the archive),
// with the name's letter case kept, and the core's licence ("LICENSE", in any letter case) as
// `core_license_name`; a missing licence is no failure, and no other member is written.
// `source_url` only goes into the failure messages. A file is written to a temporary sibling and
// renamed over the old one when complete.
Status unpack_required_files(std::span<const char> archive, const std::filesystem::path& folder,
                             std::string_view source_url);

// The command "install-runtime": {"runtime": {"sing_box_installed": b, "xray_installed": b}},
// both true exactly when the core's executable is in the runtime folder at the end.
CommandResult install_runtime_command(const Arguments& arguments);

// The command "update-runtime": compares the latest release's "tag_name" with the installed
// core's own version ("sing-box version"), and only when the release is newer (or no core
// answers) downloads, verifies and swaps the core as "install-runtime" does, stopping the tunnel
// for the swap. The reply is "install-runtime"'s plus "version", the core installed after the
// command ("1.13.2"), and "updated", true only when the core was replaced.
CommandResult update_runtime_command(const Arguments& arguments);

} // namespace quorvel
