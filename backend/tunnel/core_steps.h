#pragma once

// The single steps of preparing and stopping the core, with the texts they report, so they can
// be run and tested one by one. Callers that change anything hold the tunnel lock (tunnel_lock.h);
// the functions do not take it themselves, because the watchdog runs them from inside `status`,
// which already holds it.

#include "locations.h"
#include "platform.h"
#include "result.h"

#include <array>
#include <filesystem>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view message_import_link_first =
    "Сначала импортируйте VLESS-ссылку в настройках";
inline constexpr std::string_view message_core_missing =
    "sing-box.exe не найден. Сначала подготовьте runtime.";
inline constexpr std::string_view message_check_not_run = "Не удалось проверить sing-box конфиг";
inline constexpr std::string_view message_config_rejected_prefix = "sing-box не принял конфиг: ";
inline constexpr std::string_view message_core_not_started = "Не удалось запустить sing-box";
inline constexpr std::string_view message_proxy_not_ready = "SING_BOX_PROXY_NOT_READY";
inline constexpr std::string_view log_vpn_stopped = "VPN stopped";
inline constexpr std::string_view log_logon_guard_done = "logon guard: tunnel cleaned up after the last session";
inline constexpr std::string_view message_core_not_stopped_prefix =
    "Не удалось остановить sing-box: продолжает работать процесс ";
inline constexpr std::string_view log_vpn_started_prefix = "VPN started with sing-box pid=";

// The core's files, in the order they are copied into the runtime folder.
inline constexpr std::array core_file_names = {core_executable_name, core_cronet_name, core_license_name,
                                               tun_driver_name};

// Runs the core's check of a configuration file in the runtime folder: exit code 0 passes;
// otherwise fails with "sing-box не принял конфиг: " and the trimmed standard error, or the
// trimmed standard output when that is empty.
Status check_singbox_config(const std::filesystem::path& config_path);

// "core.log" in the logs folder opened for appending, or a sink that discards everything.
platform::OutputFile open_core_log();

} // namespace quorvel
