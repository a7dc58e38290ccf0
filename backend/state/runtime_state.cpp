/*
 * Converts the tunnel's runtime record to and from JSON text, keeps it in one file in the data
 * folder, and tells from a record whether its core still runs. Loading takes the file's text
 * through a strict parse and a type check of each known field, and one refused field rejects the
 * whole document. A rejected document loads as the empty state, while failures to find the folder
 * or read the file are passed on to the caller. Saving writes the full record in a fixed key order
 * and replaces the file.
 */
#include "runtime_state.h"

#include "locations.h"
#include "platform.h"
#include "stored_file.h"

#include <filesystem>
#include <limits>
#include <system_error>

namespace quorvel {
namespace {

// The record's keys, in declaration order; the file keeps this order.
constexpr const char* key_connected = "connected";
constexpr const char* key_pid = "pid";
constexpr const char* key_xray_pid = "xray_pid";
constexpr const char* key_sing_box_pid = "sing_box_pid";
constexpr const char* key_last_ip = "last_ip";
constexpr const char* key_last_country = "last_country";
constexpr const char* key_last_city = "last_city";
constexpr const char* key_last_country_code = "last_country_code";
constexpr const char* key_last_geo_lookup_unix = "last_geo_lookup_unix";
constexpr const char* key_last_route_check_unix = "last_route_check_unix";
constexpr const char* key_route_fail_count = "route_fail_count";
constexpr const char* key_sing_box_start_time = "sing_box_start_time";
constexpr const char* key_last_recovery_unix = "last_recovery_unix";
constexpr const char* key_last_recovery_cause = "last_recovery_cause";

// A whole number in [0, limit]. Fractions, exponents that make a fraction, negative numbers and
// text are all refused; "-0" is zero.
template <class Unsigned> bool read_whole_number(const Json& value, Unsigned& target) {
    constexpr auto limit = std::numeric_limits<Unsigned>::max();
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        // The range is checked before the cast, which would wrap: for a 32-bit field 4294967296 is
        // refused instead of being stored as 0.
        if (number > limit) {
            return false;
        }
        target = static_cast<Unsigned>(number);
        return true;
    }
    // Unsigned values have returned by now, so an integer here is a signed one: -0 passes as 0,
    // while -1 is refused.
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        target = 0;
        return true;
    }
    return false;
}

// Optional fields keep their empty value when absent.
template <class Unsigned> bool read_optional_number(const Json& document, const char* key, Unsigned& target) {
    auto found = document.find(key);
    // An absent key succeeds and leaves the target untouched. A null that is present is no number
    // and fails, unlike in `read_nullable_number`.
    return found == document.end() || read_whole_number(*found, target);
}

// A number that may be absent or null: both leave it empty.
template <class Unsigned>
bool read_nullable_number(const Json& document, const char* key, std::optional<Unsigned>& target) {
    auto found = document.find(key);
    if (found == document.end() || found->is_null()) {
        target.reset();
        return true;
    }
    // The number goes into a local first, so a refused value leaves the target as it was.
    Unsigned number = 0;
    if (!read_whole_number(*found, number)) {
        return false;
    }
    target = number;
    return true;
}

// An absent key leaves the target as it is and succeeds; null or another type that is not a string
// fails.
bool read_optional_string(const Json& document, const char* key, std::string& target) {
    auto found = document.find(key);
    if (found == document.end()) {
        return true;
    }
    if (!found->is_string()) {
        return false;
    }
    target = found->get<std::string>();
    return true;
}

// An empty number is written as null, not left out, so its key stays in the file and
// `read_nullable_number` turns it back into empty. Both branches name `OrderedJson` because the
// conditional needs one common type.
template <class Unsigned> OrderedJson nullable_value(const std::optional<Unsigned>& number) {
    return number ? OrderedJson(*number) : OrderedJson(nullptr);
}

// Passes on a failure to get the data folder; whether the file exists is left to the callers.
Result<std::filesystem::path> runtime_state_file() {
    auto folder = data_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / runtime_state_file_name;
}

} // namespace

std::optional<std::uint32_t> core_pid(const BackendRuntimeState& state) {
    // The test is for presence, not for a nonzero number: with `sing_box_pid` 40 and `pid` 12 the
    // result is 40, with `sing_box_pid` empty it is 12, and a stored 0 still counts as an id.
    return state.sing_box_pid ? state.sing_box_pid : state.pid;
}

bool core_process_alive(const BackendRuntimeState& state) {
    auto pid = core_pid(state);
    if (!pid || !platform::process_alive(*pid)) {
        return false;
    }
    // Suppose id 40 is stored with start time 500: a live process 40 that started at 900 gives
    // false, but with no start time stored it gives true.
    return !state.sing_box_start_time || platform::process_start_time(*pid) == state.sing_box_start_time;
}

std::optional<BackendRuntimeState> read_runtime_state_document(std::string_view text) {
    auto document = parse_strict_json(text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    BackendRuntimeState state;
    auto connected = document->find(key_connected);
    // This is the one key that must be present: `{"connected":true}` alone is a valid record with
    // the other fields at their defaults, while `{}` is refused.
    if (connected == document->end() || !connected->is_boolean()) {
        return std::nullopt;
    }
    state.connected = connected->get<bool>();
    // The chain stops at the first refused field, with the earlier ones already stored in `state`;
    // the record is therefore handed out only after the check below. Keys not looked up here are
    // ignored.
    bool valid = read_nullable_number(*document, key_pid, state.pid) &&
                 read_nullable_number(*document, key_xray_pid, state.xray_pid) &&
                 read_nullable_number(*document, key_sing_box_pid, state.sing_box_pid) &&
                 read_optional_string(*document, key_last_ip, state.last_ip) &&
                 read_optional_string(*document, key_last_country, state.last_country) &&
                 read_optional_string(*document, key_last_city, state.last_city) &&
                 read_optional_string(*document, key_last_country_code, state.last_country_code) &&
                 read_optional_number(*document, key_last_geo_lookup_unix, state.last_geo_lookup_unix) &&
                 read_optional_number(*document, key_last_route_check_unix, state.last_route_check_unix) &&
                 read_optional_number(*document, key_route_fail_count, state.route_fail_count) &&
                 read_nullable_number(*document, key_sing_box_start_time, state.sing_box_start_time) &&
                 read_optional_number(*document, key_last_recovery_unix, state.last_recovery_unix) &&
                 read_optional_string(*document, key_last_recovery_cause, state.last_recovery_cause);
    if (!valid) {
        return std::nullopt;
    }
    return state;
}

std::string encode_runtime_state_file(const BackendRuntimeState& state) {
    // The object keeps insertion order, so the order of these assignments is the order in the
    // file. A field added to the record needs a line here and one in
    // `read_runtime_state_document`, or its value is lost between a save and the next load.
    OrderedJson object = OrderedJson::object();
    object[key_connected] = state.connected;
    object[key_pid] = nullable_value(state.pid);
    object[key_xray_pid] = nullable_value(state.xray_pid);
    object[key_sing_box_pid] = nullable_value(state.sing_box_pid);
    object[key_last_ip] = state.last_ip;
    object[key_last_country] = state.last_country;
    object[key_last_city] = state.last_city;
    object[key_last_country_code] = state.last_country_code;
    object[key_last_geo_lookup_unix] = state.last_geo_lookup_unix;
    object[key_last_route_check_unix] = state.last_route_check_unix;
    object[key_route_fail_count] = state.route_fail_count;
    object[key_sing_box_start_time] = nullable_value(state.sing_box_start_time);
    object[key_last_recovery_unix] = state.last_recovery_unix;
    object[key_last_recovery_cause] = state.last_recovery_cause;
    return encode_pretty(object);
}

Result<BackendRuntimeState> load_runtime_state() {
    auto path = runtime_state_file();
    if (!path) {
        return std::unexpected(path.error());
    }
    // No file yet is a normal start, not an error. Testing for it first keeps it apart from a file
    // that is there but cannot be read, which fails below.
    if (!entry_exists(*path)) {
        return BackendRuntimeState{};
    }
    auto text = platform::read_whole_file(*path);
    if (!text) {
        return std::unexpected(text.error());
    }
    // A file that is not a valid record reads as the empty state and stays until the next save.
    return read_runtime_state_document(*text).value_or(BackendRuntimeState{});
}

// Writes the record as a whole and merges nothing: fields left at their defaults overwrite the
// stored ones, so changing a single field means starting from the result of `load_runtime_state`.
Status save_runtime_state(const BackendRuntimeState& state) {
    auto path = runtime_state_file();
    if (!path) {
        return std::unexpected(path.error());
    }
    // Kept private to the user like the configuration beside it.
    return replace_file(*path, encode_runtime_state_file(state), FileAccess::OwnerOnly);
}

} // namespace quorvel
