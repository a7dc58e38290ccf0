#include "runtime_installer.h"

#include "command_budgets.h"
#include "core_process.h"
#include "core_version.h"
#include "endpoints.h"
#include "http_client.h"
#include "locations.h"
#include "platform.h"
#include "text.h"
#include "tunnel_lock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>
#include <zip.h>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// The files the archive must give, compared in ASCII lower case.
constexpr std::array<std::string_view, 1> required_archive_files = {core_executable_name};
// The core's licence, which its release archive names plainly "LICENSE" and which the runtime
// folder keeps under a name of its own beside the other programs' files; optional.
constexpr std::string_view archive_license_name = "license";

constexpr std::string_view user_agent_header = "User-Agent: Quorvel-VPN/0.1";
constexpr std::string_view metadata_accept_header = "Accept: application/vnd.github+json";
constexpr std::string_view download_accept_header = "Accept: application/octet-stream";

// Release metadata: each wait of the request is given this long.
constexpr std::chrono::milliseconds metadata_wait_limit = command_budgets::release_metadata_wait;
// Far above the metadata of any real release; only a misbehaving server reaches it.
constexpr std::size_t max_metadata_bytes = 16 * 1024 * 1024;

constexpr std::chrono::milliseconds download_connect_limit = command_budgets::release_download_connect;
constexpr std::chrono::milliseconds download_wait_limit = command_budgets::release_download_wait;

constexpr std::string_view https_prefix = "https://";
constexpr std::string_view message_new_core_silent =
    "sing-box обновлён, но новая версия не сообщает свой номер (sing-box version)";
constexpr std::string_view sha256_digest_prefix = "sha256:";
constexpr std::size_t sha256_hex_digits = 64;

// The downloaded archive arrives in blocks of this size, so that its growth never needs a copy of
// everything received so far.
constexpr std::size_t download_block_bytes = 1024 * 1024;
// Unpacked content moves from the archive to the disk this much at a time.
constexpr std::size_t unpack_chunk_bytes = 64 * 1024;

// A message followed by what it is about (an address or a path).
std::string message_with(std::string_view message, std::string_view detail) {
    std::string text(message);
    text.append(detail);
    return text;
}

// ---- Release metadata and asset choice --------------------------------------------------------

HttpClientSettings metadata_client_settings() {
    return {.route = HttpRoute::EnvironmentProxy,
            .connect_limit = std::nullopt,
            .response_limit = metadata_wait_limit,
            .body_read_limit = metadata_wait_limit,
            .whole_body_limit = metadata_wait_limit};
}

HttpClientSettings download_client_settings() {
    return {.route = HttpRoute::EnvironmentProxy,
            .connect_limit = download_connect_limit,
            .response_limit = download_wait_limit,
            .body_read_limit = download_wait_limit,
            .whole_body_limit = download_wait_limit};
}

bool is_error_status(long status) {
    constexpr long first_error_status = 400;
    constexpr long last_error_status = 599;
    return status >= first_error_status && status <= last_error_status;
}

Result<Json> fetch_release_metadata(const std::string& url) {
    auto client = HttpClient::create(metadata_client_settings());
    if (!client) {
        return fail("cannot create HTTP client");
    }
    std::string body;
    auto collect = [&body](std::string_view bytes) {
        if (body.size() + bytes.size() > max_metadata_bytes) {
            return false;
        }
        body.append(bytes);
        return true;
    };
    HttpRequest request{.url = url,
                        .headers = {std::string(user_agent_header), std::string(metadata_accept_header)}};
    auto head = client->send(request, collect);
    if (!head) {
        return fail(message_with("cannot fetch release metadata: ", url));
    }
    if (is_error_status(head->status)) {
        return fail(message_with("bad HTTP status for metadata: ", url));
    }
    // A body that cannot be read whole cannot be decoded either.
    if (!client->read_body()) {
        return fail("cannot decode release metadata json");
    }
    auto metadata = parse_strict_json(body);
    if (!metadata) {
        return fail("cannot decode release metadata json");
    }
    return std::move(*metadata);
}

bool is_wanted_asset_name(std::string_view name) {
    auto lowercase = ascii_lowercase(name);
    return lowercase.ends_with(release_asset_suffix) &&
           lowercase.find(release_asset_excluded) == std::string::npos;
}

bool is_hex_digit(char character) {
    return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
}

// The hex digits of a "sha256:<hex>" digest, lower-cased; empty for anything else.
std::string sha256_of_digest(const Json& asset) {
    auto digest = asset.find("digest");
    if (digest == asset.end() || !digest->is_string()) {
        return {};
    }
    auto text = ascii_lowercase(digest->get<std::string>());
    if (!text.starts_with(sha256_digest_prefix)) {
        return {};
    }
    auto hex = text.substr(sha256_digest_prefix.size());
    if (hex.size() != sha256_hex_digits || !std::ranges::all_of(hex, is_hex_digit)) {
        return {};
    }
    return hex;
}

// ---- Download ---------------------------------------------------------------------------------

using platform::Sha256;

// The body of the download as it arrives, in fixed blocks, with its digest kept up to date.
class DownloadedArchive {
public:
    bool append(std::string_view bytes) {
        if (size_ + bytes.size() > max_archive_bytes) {
            return false;
        }
        digest_.update(bytes);
        size_ += bytes.size();
        while (!bytes.empty()) {
            if (blocks_.empty() || last_fill_ == download_block_bytes) {
                blocks_.push_back(std::make_unique_for_overwrite<char[]>(download_block_bytes));
                last_fill_ = 0;
            }
            auto piece = std::min(bytes.size(), download_block_bytes - last_fill_);
            std::memcpy(blocks_.back().get() + last_fill_, bytes.data(), piece);
            last_fill_ += piece;
            bytes.remove_prefix(piece);
        }
        return true;
    }

    std::string sha256() { return digest_.finish(); }

    // The archive as one buffer. Each block is released as soon as it is copied, so the memory in
    // use stays close to one archive plus one block.
    std::unique_ptr<char[]> take_buffer() {
        auto buffer = std::make_unique_for_overwrite<char[]>(size_ == 0 ? 1 : size_);
        std::size_t offset = 0;
        for (auto& block : blocks_) {
            auto piece = std::min(download_block_bytes, size_ - offset);
            std::memcpy(buffer.get() + offset, block.get(), piece);
            offset += piece;
            block.reset();
        }
        blocks_.clear();
        return buffer;
    }

    std::size_t size() const { return size_; }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t last_fill_ = 0;
    std::size_t size_ = 0;
    Sha256 digest_;
};

struct ArchiveBytes {
    std::unique_ptr<char[]> buffer;
    std::size_t size = 0;

    std::span<const char> bytes() const { return {buffer.get(), size}; }
};

Result<ArchiveBytes> download_archive(const ReleaseAsset& asset) {
    const auto& url = asset.download_url;
    auto client = HttpClient::create(download_client_settings());
    if (!client) {
        return fail("cannot create HTTP client");
    }
    DownloadedArchive archive;
    HttpRequest request{.url = url,
                        .headers = {std::string(user_agent_header), std::string(download_accept_header)}};
    auto head = client->send(request, [&archive](std::string_view bytes) { return archive.append(bytes); });
    if (!head) {
        return fail(message_with("download failed: ", url));
    }
    if (is_error_status(head->status)) {
        return fail(message_with("bad HTTP status for: ", url));
    }
    if (!client->read_body()) {
        return fail("cannot read download response");
    }
    if (archive.sha256() != asset.sha256) {
        return fail(
            message_with("Контрольная сумма SHA-256 загруженного архива не совпадает с опубликованной, "
                         "архив отклонён: ",
                         url));
    }
    auto size = archive.size();
    return ArchiveBytes{archive.take_buffer(), size};
}

// ---- Unpacking --------------------------------------------------------------------------------

struct ZipArchiveDeleter {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveDeleter>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileDeleter>;

// Opens an archive held in memory without copying it; the bytes must outlive the archive.
Result<ZipArchive> open_zip(std::span<const char> bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (archive == nullptr) {
        if (source != nullptr) {
            zip_source_free(source);
        }
        return fail("cannot open zip archive");
    }
    return ZipArchive(archive); // the archive owns the source from here on
}

// The part of a stored name after its last '/' or '\'.
std::string_view last_path_component(std::string_view stored_name) {
    auto separator = stored_name.find_last_of("/\\");
    return separator == std::string_view::npos ? stored_name : stored_name.substr(separator + 1);
}

bool is_required_file(std::string_view lowercase_name) {
    return std::ranges::find(required_archive_files, lowercase_name) != required_archive_files.end();
}

// The name in the runtime folder of an archive member by the last component of its stored name:
// a required file keeps that name in its own letter case, the licence takes the folder's name for
// it, and every other member has none (it is not written).
std::optional<std::string_view> runtime_name_of(std::string_view name, std::string_view lowercase_name) {
    if (is_required_file(lowercase_name)) {
        return name;
    }
    if (lowercase_name == archive_license_name) {
        return core_license_name;
    }
    return std::nullopt;
}

// A name unique among concurrent writers of this process and of other processes.
fs::path temporary_sibling(const fs::path& target) {
    static std::atomic<unsigned long> counter{0};
    auto name = platform::path_to_utf8(target.filename()) + ".partial-" +
                std::to_string(platform::current_process_id()) + "-" + std::to_string(counter.fetch_add(1));
    return target.parent_path() / platform::path_from_utf8(name);
}

// Copies the entry's content to the target through a temporary file, which replaces the target
// only when complete; the temporary file never outlives a failure.
Status write_entry(zip_file_t* entry, const fs::path& target, bool executable) {
    auto temporary = temporary_sibling(target);
    auto failed = [&](std::string_view message) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return fail(message_with(message, platform::path_to_utf8(target)));
    };
    std::ofstream output(temporary, std::ios::binary | std::ios::trunc);
    if (!output) {
        return failed("cannot create ");
    }
    std::vector<char> chunk(unpack_chunk_bytes);
    for (;;) {
        zip_int64_t read = zip_fread(entry, chunk.data(), chunk.size());
        if (read < 0) {
            output.close();
            return failed("cannot write "); // the content could not be copied whole
        }
        if (read == 0) {
            break;
        }
        output.write(chunk.data(), static_cast<std::streamsize>(read));
        if (!output) {
            output.close();
            return failed("cannot write ");
        }
    }
    output.close();
    if (!output) {
        return failed("cannot write ");
    }
    // The core is run from here; systems that mark executables want the mark on the new file.
    std::error_code error;
    if (executable) {
        constexpr auto executable_bits =
            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(temporary, executable_bits, fs::perm_options::add, error);
    }
    fs::rename(temporary, target, error);
    if (error) {
        return failed("cannot write ");
    }
    return {};
}

// ---- The TUN driver library -------------------------------------------------------------------

// The core carries its own copy of the driver library and loads it from memory; a file found in
// the fallback folders is still copied, but none is required.
void copy_tun_driver_from_fallbacks(const fs::path& runtime) {
    if (entry_exists(runtime / tun_driver_name)) {
        return;
    }
    std::vector<fs::path> folders = {legacy_runtime_dir()};
    auto more = runtime_asset_dirs();
    folders.insert(folders.end(), more.begin(), more.end());
    if (auto source = find_entry(tun_driver_name, folders)) {
        std::error_code ignored; // the file is optional, so a failed copy is no failure
        fs::copy_file(*source, runtime / tun_driver_name, fs::copy_options::overwrite_existing, ignored);
    }
}

// ---- The whole command ------------------------------------------------------------------------

// Copies what the fallback folders hold into the runtime folder, under the tunnel lock so that
// it cannot race a connect's own copy, and says whether the core is then there.
Result<bool> ready_without_download() {
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    auto prepared = ensure_runtime_files(); // its failure only means a download is needed
    return prepared.has_value();
}

bool is_https_url(std::string_view url) {
    return url.size() >= https_prefix.size() &&
           ascii_lowercase(url.substr(0, https_prefix.size())) == https_prefix;
}

struct DownloadedCore {
    ArchiveBytes archive;
    std::string url;
};

// The release's Windows archive, downloaded and checked against its published digest.
Result<DownloadedCore> download_core_of(const Json& metadata, const std::string& metadata_url) {
    auto asset = choose_release_asset(metadata, metadata_url);
    if (!asset) {
        return std::unexpected(asset.error());
    }
    if (!is_https_url(asset->download_url)) {
        return fail(message_with("Адрес загрузки архива не защищён (нужен https), загрузка отменена: ",
                                 asset->download_url));
    }
    if (asset->sha256.empty()) {
        return fail(message_with("В данных выпуска нет контрольной суммы SHA-256 архива, загрузка отменена: ",
                                 asset->download_url));
    }
    auto archive = download_archive(*asset);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    return DownloadedCore{std::move(*archive), asset->download_url};
}

Result<DownloadedCore> download_core() {
    auto metadata_url = endpoints::core_release_metadata.url();
    auto metadata = fetch_release_metadata(metadata_url);
    if (!metadata) {
        return std::unexpected(metadata.error());
    }
    return download_core_of(*metadata, metadata_url);
}

// The version the release's "tag_name" names.
Result<CoreVersion> release_version(const Json& metadata) {
    auto tag = metadata.is_object() ? metadata.find("tag_name") : metadata.end();
    if (tag == metadata.end() || !tag->is_string()) {
        return fail("release metadata has no tag_name");
    }
    auto version = parse_release_tag(tag->get_ref<const std::string&>());
    if (!version) {
        return fail("release metadata names no version: " + tag->get<std::string>());
    }
    return *version;
}

// Stops the tunnel and puts the downloaded core in place of the old one. A core that outlives
// the stop keeps its file in use, so nothing is replaced then.
Status swap_in(const DownloadedCore& core, const fs::path& runtime, bool must_stop) {
    auto stopped = stop_vpn();
    if (!stopped && must_stop) {
        return stopped;
    }
    if (auto unpacked = unpack_required_files(core.archive.bytes(), runtime, core.url); !unpacked) {
        return unpacked;
    }
    copy_tun_driver_from_fallbacks(runtime);
    return {};
}

Json runtime_reply(bool core_installed) {
    return Json{{"runtime", {{"sing_box_installed", core_installed}, {"xray_installed", core_installed}}}};
}

} // namespace

Result<ReleaseAsset> choose_release_asset(const Json& metadata, std::string_view metadata_url) {
    auto assets = metadata.find("assets"); // the end for anything but an object
    if (assets == metadata.end() || !assets->is_array()) {
        return fail("release metadata has no assets array");
    }
    for (const auto& asset : *assets) {
        if (!asset.is_object()) {
            continue;
        }
        auto name = asset.find("name");
        if (name == asset.end() || !name->is_string() ||
            !is_wanted_asset_name(name->get_ref<const std::string&>())) {
            continue;
        }
        auto url = asset.find("browser_download_url");
        if (url == asset.end() || !url->is_string()) {
            return fail("asset has no browser_download_url");
        }
        return ReleaseAsset{name->get<std::string>(), url->get<std::string>(), sha256_of_digest(asset)};
    }
    return fail(message_with("required asset not found in latest release metadata: ", metadata_url));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

Status unpack_required_files(std::span<const char> bytes, const fs::path& folder,
                             std::string_view source_url) {
    auto archive = open_zip(bytes);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    std::set<std::string> found;
    zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        auto position = static_cast<zip_uint64_t>(index);
        ZipFile entry(zip_fopen_index(archive->get(), position, 0));
        const char* stored = zip_get_name(archive->get(), position, ZIP_FL_ENC_RAW);
        if (!entry || stored == nullptr) {
            return fail("cannot read zip entry");
        }
        std::string_view stored_name = stored;
        if (stored_name.ends_with('/') || stored_name.ends_with('\\')) {
            continue; // a folder
        }
        auto name = last_path_component(stored_name);
        auto lowercase = ascii_lowercase(name);
        auto runtime_name = runtime_name_of(name, lowercase);
        if (name.empty() || !is_valid_utf8(name) || !runtime_name) {
            continue;
        }
        auto target = folder / platform::path_from_utf8(*runtime_name);
        if (auto written = write_entry(entry.get(), target, is_required_file(lowercase)); !written) {
            return written;
        }
        found.insert(lowercase);
    }
    for (auto required : required_archive_files) {
        if (!found.contains(std::string(required))) {
            return fail("archive from " + std::string(source_url) +
                        " does not contain required file: " + std::string(required));
        }
    }
    return {};
}

CommandResult install_runtime_command(const Arguments& /*arguments*/) {
    auto runtime = runtime_dir();
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    auto ready = ready_without_download();
    if (!ready) {
        return std::unexpected(ready.error());
    }
    // The download can take minutes: it runs without the tunnel lock, so a disconnect never
    // waits behind it. The lock covers only stopping the core and replacing its files.
    std::optional<Result<DownloadedCore>> downloaded;
    if (!*ready) {
        downloaded = download_core();
    }
    // No core may be started while its executable is being replaced: connect waits for this.
    auto lock = TunnelLock::acquire();
    if (!lock) {
        return std::unexpected(lock.error());
    }
    if (downloaded) {
        if (!*downloaded) {
            return std::unexpected(downloaded->error());
        }
        if (auto swapped = swap_in(**downloaded, *runtime, /*must_stop=*/false); !swapped) {
            return std::unexpected(swapped.error());
        }
    } else {
        (void)stop_vpn(); // the command has always left the tunnel stopped
    }
    auto final_runtime = runtime_dir();
    if (!final_runtime) {
        return std::unexpected(final_runtime.error());
    }
    return runtime_reply(entry_exists(*final_runtime / core_executable_name));
}

CommandResult update_runtime_command(const Arguments& /*arguments*/) {
    auto runtime = runtime_dir();
    if (!runtime) {
        return std::unexpected(runtime.error());
    }
    if (auto ready = ready_without_download(); !ready) {
        return std::unexpected(ready.error());
    }
    auto core = *runtime / core_executable_name;
    auto installed = installed_core_version(core);
    auto metadata_url = endpoints::core_release_metadata.url();
    auto metadata = fetch_release_metadata(metadata_url);
    if (!metadata) {
        return std::unexpected(metadata.error());
    }
    auto latest = release_version(*metadata);
    if (!latest) {
        return std::unexpected(latest.error());
    }
    if (installed && *installed >= *latest) {
        Json reply = runtime_reply(true);
        reply["version"] = version_text(*installed);
        reply["updated"] = false;
        return reply;
    }
    auto downloaded = download_core_of(*metadata, metadata_url);
    if (!downloaded) {
        return std::unexpected(downloaded.error());
    }
    {
        auto lock = TunnelLock::acquire();
        if (!lock) {
            return std::unexpected(lock.error());
        }
        if (auto swapped = swap_in(*downloaded, *runtime, /*must_stop=*/true); !swapped) {
            return std::unexpected(swapped.error());
        }
    }
    // The reply names the version of the core now in place, as that core reports it.
    auto now_installed = installed_core_version(core);
    if (!now_installed) {
        return fail(std::string(message_new_core_silent));
    }
    Json reply = runtime_reply(true);
    reply["version"] = version_text(*now_installed);
    reply["updated"] = true;
    return reply;
}

} // namespace quorvel
