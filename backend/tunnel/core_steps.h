#pragma once

// The single steps of preparing and stopping the core, with the texts they report, so they can
// be run and tested one by one. Callers that change anything hold the tunnel lock (tunnel_lock.h);
// the functions do not take it themselves, because the watchdog runs them from inside `status`,
// which already holds it.

#include "locations.h"
#include "platform.h"
#include "result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::string_view message_import_link_first =
    "Сначала импортируйте VLESS-ссылку в настройках";
inline constexpr std::string_view message_check_not_run = "Не удалось проверить sing-box конфиг";
inline constexpr std::string_view message_config_rejected_prefix = "sing-box не принял конфиг: ";
inline constexpr std::string_view message_core_not_started = "Не удалось запустить sing-box";
inline constexpr std::string_view message_proxy_not_ready = "SING_BOX_PROXY_NOT_READY";
inline constexpr std::string_view log_vpn_stopped = "VPN stopped";
inline constexpr std::string_view log_logon_guard_done =
    "logon guard: tunnel cleaned up after the last session";
inline constexpr std::string_view log_logon_already_cleaned_up =
    "logon guard: this logon was cleaned up already; nothing done";
inline constexpr std::string_view message_core_not_stopped_prefix =
    "Не удалось остановить sing-box: продолжает работать процесс ";
inline constexpr std::string_view log_vpn_started_prefix = "VPN started with sing-box pid=";
inline constexpr std::string_view message_core_exited_prefix = "sing-box завершился при запуске: ";
inline constexpr std::string_view message_core_exited_silently =
    "sing-box завершился при запуске, не назвав причину в core.log";

// How long a core asked to stop may take to close its TUN and routes before it is ended by
// force. The stop's budget (command_budgets::core_stop_allowance) holds this and the platform's
// wait for ended processes to be gone.
inline constexpr std::chrono::milliseconds core_stop_grace{2000};
// The core closes its TUN within a few tens of milliseconds; a finer look at it is cheap (a signal
// test and its stat line) and ends the disconnect that much sooner.
inline constexpr std::chrono::milliseconds core_stop_poll{5};

// "core.log" is started afresh once it has grown past this size; the one before is kept beside it
// as "core.log.1". At the "warn" level the core writes little, so this holds weeks of it.
inline constexpr std::uintmax_t core_log_rotation_bytes = 4 * 1024 * 1024;
inline constexpr std::string_view core_log_previous_suffix = ".1";

// The core's files, in the order they are copied into the runtime folder.
inline constexpr std::array core_file_names = {core_executable_name, core_cronet_name, core_license_name,
                                               tun_driver_name};

// Runs the core's check of a configuration file in the runtime folder: exit code 0 passes;
// otherwise fails with "sing-box не принял конфиг: " and the trimmed standard error, or the
// trimmed standard output when that is empty, as `core_reason_text` gives it.
Status check_singbox_config(const std::filesystem::path& config_path);

// "core.log" in the logs folder opened for appending, or a sink that discards everything.
platform::OutputFile open_core_log();

// The core's command line for `command` ("check", "run") on a configuration file: always with
// the flag that keeps colour codes out of what it prints.
std::vector<std::string> core_arguments(std::string_view command, const std::filesystem::path& config_path);

// A reason the core printed, in the words alone: colour codes (ANSI escape sequences) removed,
// and on every line the level prefix the core's logger puts first ("FATAL[0000] ", or
// "+0000 2026-01-01 12:00:00 ERROR [1234 5ms] " with timestamps on) left out.
std::string core_reason_text(std::string_view printed);

// Before each start of the core: a "core.log" past `core_log_rotation_bytes` becomes
// "core.log.1", replacing the one before. Done at start because the running core holds the file
// open and appends to it; between a stop and the next start nothing writes there. Failures keep
// the file as it is.
void rotate_core_log();

// The size of "core.log" now (0 when it is missing): where the output of a core started next
// begins.
std::uintmax_t core_log_size();

// The last error the core wrote into "core.log" after `from` (a FATAL, PANIC or ERROR line), as
// `core_reason_text` gives it; nothing when it wrote none.
std::optional<std::string> last_core_error(std::uintmax_t from);

// Asks the core with this id to stop, so that it closes its TUN and routes, waits up to
// `core_stop_grace` for it to end, and then ends it by force. Only for a core this process
// started.
void stop_started_core(std::uint32_t pid);

} // namespace quorvel
