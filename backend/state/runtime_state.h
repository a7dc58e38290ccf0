#pragma once

// What must survive from one command to the next about the running tunnel, kept in
// "runtime_state.json" in the data folder. Loaded afresh by every command that needs it.

#include "json_text.h"
#include "result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct BackendRuntimeState {
    bool connected = false;                    // brought up and not taken down since
    std::optional<std::uint32_t> pid;          // the core started by the last connect
    std::optional<std::uint32_t> xray_pid;     // a core of an older kind; never set, written as null
    std::optional<std::uint32_t> sing_box_pid; // the core started by the last connect
    std::string last_ip;                       // public address at the last successful route check
    std::string last_country;
    std::string last_city;
    std::string last_country_code;           // as the lookup gave it; absent in files of older versions
    std::uint64_t last_geo_lookup_unix = 0;  // last successful address lookup
    std::uint64_t last_route_check_unix = 0; // last route check, successful or not
    std::uint32_t route_fail_count = 0;      // route checks failed in a row
    // When the core of `sing_box_pid` started (see `platform::process_start_time`), so that another
    // process given the same id later is not taken for it; absent in files of older versions.
    std::optional<std::uint64_t> sing_box_start_time;
    // When the watchdog last brought this connection back by itself, and why (one of the
    // `recovery_cause_*` words); 0 and empty until it has. A connect started by the user writes a
    // fresh state, so the record belongs to the connection it names.
    std::uint64_t last_recovery_unix = 0;
    std::string last_recovery_cause;

    bool operator==(const BackendRuntimeState&) const = default;
};

// Why the watchdog restarted the tunnel: a failed route check after a resume, a core that had
// ended, route checks that failed in a row.
inline constexpr std::string_view recovery_cause_resume = "resume";
inline constexpr std::string_view recovery_cause_core_exited = "core_exited";
inline constexpr std::string_view recovery_cause_route_failures = "route_failures";

// `sing_box_pid` when present, else `pid`; nothing when there is no core to look at.
std::optional<std::uint32_t> core_pid(const BackendRuntimeState& state);

// The one test of whether the core recorded in the runtime state still runs: a process with its
// `core_pid` runs and, when `sing_box_start_time` is stored, started at that very time (a process
// that got the id after the core ended does not count); false when no id is stored. Files of
// older versions carry no start time, and then the id alone decides.
bool core_process_alive(const BackendRuntimeState& state);

// Reads the file's text; nothing when it is not a valid document.
std::optional<BackendRuntimeState> read_runtime_state_document(std::string_view text);
std::string encode_runtime_state_file(const BackendRuntimeState& state);

// A missing or unreadable-as-JSON file gives the empty state, and nothing is written.
Result<BackendRuntimeState> load_runtime_state();
// Replaces the file atomically; readable by the user alone.
Status save_runtime_state(const BackendRuntimeState& state);

} // namespace quorvel
