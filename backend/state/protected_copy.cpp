#include "protected_copy.h"

#include "json_text.h"
#include "locations.h"
#include "platform.h"
#include "stored_file.h"

#include <system_error>
#include <vector>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view digests_key = "digests";
constexpr std::string_view origin_key = "origin";

// The core's files, the executable first; the library the core loads beside it and the TUN
// driver are run code too, so they are verified as well.
constexpr std::array core_files = {core_executable_name, core_cronet_name, tun_driver_name,
                                   core_license_name};
constexpr std::array core_code_files = {core_executable_name, core_cronet_name, tun_driver_name};

std::string program_name(std::string_view stem) {
    return std::string(stem) + std::string(platform::program_suffix);
}

std::vector<std::string> protected_names() {
    std::vector<std::string> names = {backend_program_name(), guard_program_name(),
                                      std::string(digests_file_name), std::string(core_config_name)};
    for (auto name : core_files) {
        names.emplace_back(name);
    }
    return names;
}

Status check_protected(const fs::path& entry) {
    // Wine keeps neither the owner nor the access list it is given, so its tests of application
    // routing cannot make a folder pass; they name this test hook, and say so. A shipped program
    // reads no hook.
    if (platform::test_hook_variable("QUORVEL_TEST_UNCHECKED_PROTECTED_FOLDER")) {
        return {};
    }
    auto machine = machine_data_dir();
    if (!machine) {
        return std::unexpected(machine.error());
    }
    if (auto protected_entry = platform::check_path_protected(entry, *machine); !protected_entry) {
        return fail(std::string(message_protected_folder_open_prefix) + protected_entry.error().message);
    }
    return {};
}

// A file of the core: protected, recorded, and unchanged since.
Status verify_core_file(const fs::path& file, std::string_view name, const ProtectedRecord& record) {
    if (auto protected_file = check_protected(file); !protected_file) {
        return protected_file;
    }
    auto recorded = record.digests.find(std::string(name));
    if (recorded == record.digests.end()) {
        return fail(std::string(name) + std::string(message_protected_not_recorded));
    }
    auto digest = file_digest(file);
    if (!digest || *digest != recorded->second) {
        append_log(backend_log_name, "refused " + platform::path_to_utf8(file) +
                                         ": its SHA-256 is not the recorded " + recorded->second);
        return fail(std::string(name) + std::string(message_protected_digest_mismatch));
    }
    return {};
}

} // namespace

Status bring_in_core_files(const fs::path& folder) {
    std::vector<fs::path> sources;
    if (auto user_runtime = user_runtime_dir()) {
        sources.push_back(*user_runtime);
    }
    for (auto& source : runtime_asset_dirs()) {
        sources.push_back(std::move(source));
    }
    sources.push_back(legacy_runtime_dir());
    ProtectedRecord record = load_protected_record(folder).value_or(ProtectedRecord{});
    for (auto name : core_files) {
        auto source = find_entry(name, sources);
        if (!source || source->parent_path().lexically_normal() == folder.lexically_normal()) {
            continue;
        }
        if (auto copied = copy_into_protected(*source, folder, name, record); !copied) {
            return copied;
        }
    }
    return save_protected_record(folder, record);
}

std::string backend_program_name() {
    return program_name(backend_program_stem);
}

std::string guard_program_name() {
    return program_name(guard_program_stem);
}

bool is_protected_entry_name(std::string_view name) {
    for (const auto& ours : protected_names()) {
        // Our own temporary files are named after the file they replace.
        if (name == ours ||
            (name.starts_with(ours) && name.size() > ours.size() && name[ours.size()] == '.')) {
            return true;
        }
    }
    return false;
}

std::optional<ProtectedRecord> load_protected_record(const fs::path& folder) {
    auto text = platform::read_whole_file(folder / digests_file_name);
    if (!text) {
        return std::nullopt;
    }
    auto document = parse_strict_json(*text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    ProtectedRecord record;
    if (auto digests = document->find(digests_key); digests != document->end() && digests->is_object()) {
        for (const auto& [name, digest] : digests->items()) {
            if (digest.is_string()) {
                record.digests[name] = digest.get<std::string>();
            }
        }
    }
    if (auto origin = document->find(origin_key); origin != document->end() && origin->is_string()) {
        record.origin = origin->get<std::string>();
    }
    return record;
}

Status save_protected_record(const fs::path& folder, const ProtectedRecord& record) {
    OrderedJson document = OrderedJson::object();
    document[std::string(digests_key)] = OrderedJson::object();
    for (const auto& [name, digest] : record.digests) {
        document[std::string(digests_key)][name] = digest;
    }
    document[std::string(origin_key)] = record.origin;
    auto target = folder / digests_file_name;
    if (auto written = replace_file(target, encode_pretty(document)); !written) {
        return written;
    }
    return platform::protect_file(target);
}

Result<std::string> file_digest(const fs::path& file) {
    auto bytes = platform::read_whole_file(file);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    platform::Sha256 hash;
    hash.update(*bytes);
    auto digest = hash.finish();
    if (digest.empty()) {
        return fail("cannot compute the SHA-256 of " + platform::path_to_utf8(file));
    }
    return digest;
}

Status copy_into_protected(const fs::path& source, const fs::path& folder, std::string_view name,
                           ProtectedRecord& record) {
    auto bytes = platform::read_whole_file(source);
    if (!bytes) {
        return fail("cannot read " + platform::path_to_utf8(source) + ": " + bytes.error().message);
    }
    platform::Sha256 hash;
    hash.update(*bytes);
    auto read_digest = hash.finish();
    auto target = folder / platform::path_from_utf8(name);
    if (auto written = replace_file(target, *bytes); !written) {
        return fail("cannot write " + platform::path_to_utf8(target) + ": " + written.error().message);
    }
#ifndef _WIN32
    // A program stays one (Windows has no such bits: there the access list decides).
    std::error_code error;
    auto permissions = fs::status(source, error).permissions();
    if (!error) {
        fs::permissions(target, permissions, error);
    }
#endif
    if (auto protected_file = platform::protect_file(target); !protected_file) {
        return protected_file;
    }
    auto written_digest = file_digest(target);
    if (!written_digest || read_digest.empty() || *written_digest != read_digest) {
        return fail(platform::path_to_utf8(target) + " does not hold what was read from " +
                    platform::path_to_utf8(source));
    }
    record.digests[std::string(name)] = read_digest;
    return {};
}

Status record_core_digests(const fs::path& folder) {
    ProtectedRecord record = load_protected_record(folder).value_or(ProtectedRecord{});
    for (auto name : core_files) {
        auto file = folder / name;
        if (!entry_exists(file)) {
            record.digests.erase(std::string(name));
            continue;
        }
        if (auto protected_file = platform::protect_file(file); !protected_file) {
            return protected_file;
        }
        auto digest = file_digest(file);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        record.digests[std::string(name)] = *digest;
    }
    return save_protected_record(folder, record);
}

Result<fs::path> verified_protected_core(const fs::path& folder) {
    if (auto protected_folder = check_protected(folder); !protected_folder) {
        return std::unexpected(protected_folder.error());
    }
    auto core = folder / core_executable_name;
    if (!entry_exists(core)) {
        return fail(std::string(message_core_missing));
    }
    auto record = load_protected_record(folder).value_or(ProtectedRecord{});
    for (auto name : core_code_files) {
        auto file = folder / name;
        if (!entry_exists(file)) {
            continue;
        }
        if (auto verified = verify_core_file(file, name, record); !verified) {
            return std::unexpected(verified.error());
        }
    }
    return core;
}

Result<fs::path> ensure_protected_runtime_files() {
    auto folder = protected_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    auto record = load_protected_record(*folder);
    bool core_recorded = record && record->digests.contains(std::string(core_executable_name));
    if (!core_recorded && !runs_from_protected_copy()) {
        if (auto brought = bring_in_core_files(*folder); !brought) {
            return std::unexpected(brought.error());
        }
    }
    return verified_protected_core(*folder);
}

void remove_foreign_entries(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::path> foreign;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (!is_protected_entry_name(platform::path_to_utf8(entry.path().filename()))) {
            foreign.push_back(entry.path());
        }
    }
    for (const auto& entry : foreign) {
        fs::remove_all(entry, error);
        append_log(backend_log_name,
                   "removed " + platform::path_to_utf8(entry) + " from the protected folder");
    }
}

} // namespace quorvel
