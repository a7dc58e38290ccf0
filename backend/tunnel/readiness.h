#pragma once

// Whether application routing can work right now, told in one sentence for the user: it needs
// the core and administrator rights; the site-routing modes need neither. The core brings its own
// copy of the TUN driver library, so no separate file is required.

#include <functional>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view readiness_note_proxy_mode =
    "Сейчас включён безопасный proxy-режим: правила работают по сайтам, не по приложениям.";
inline constexpr std::string_view readiness_note_no_core =
    "Для режима приложений нужен sing-box. Файл sing-box.exe пока не найден в runtime.";
inline constexpr std::string_view readiness_note_not_elevated =
    "Режим приложений требует запуск Quorvel VPN от имени администратора, потому что Windows не даёт "
    "поднять TUN-адаптер обычной программе.";
inline constexpr std::string_view readiness_note_ready =
    "TUN слой готов. Выбранные приложения будут идти через VPN, остальные останутся напрямую.";

struct AppRoutingReadiness {
    bool ready = false;
    std::string note;

    bool operator==(const AppRoutingReadiness&) const = default;
};

// The rights test; the process's own by default. Tests put a fake in its place.
struct ReadinessChecks {
    std::function<bool()> elevated;
};

// First failing test decides: mode, "sing-box.exe" (runtime folder, then the runtime-asset
// folders), rights. Never fails, writes nothing.
AppRoutingReadiness app_routing_readiness(std::string_view routing_mode, const ReadinessChecks& checks = {});

} // namespace quorvel
