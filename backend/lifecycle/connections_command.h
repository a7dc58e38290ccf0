#pragma once

// The command "connections": the live connections of the running core and its byte totals, as
// its control API tells them, for the client's connections view. Whatever stands in the way (no
// tunnel, a core built without the API, an API that does not answer) is a Russian note beside an
// empty list, never a failure.

#include "command.h"
#include "core_connections.h"

#include <cstddef>
#include <string_view>

namespace quorvel {

// The most connections a reply lists: the newest ones.
inline constexpr std::size_t connections_listed_max = 300;

inline constexpr std::string_view connections_note_not_connected = "VPN не подключён: соединений нет";
inline constexpr std::string_view connections_note_no_api =
    "Установленный sing-box собран без API управления, поэтому его соединения не видны";
inline constexpr std::string_view connections_note_no_answer = "sing-box не ответил на запрос соединений";
inline constexpr std::string_view connections_note_secret_refused =
    "sing-box не принял ключ запроса соединений";

// The reply for the core's answer: its connections newest first (by start, the core's order
// among equals), at most `connections_listed_max`, its totals and an empty note.
Json connections_reply(CoreTraffic traffic);

// The reply when there is no list: empty, zero totals and the note.
Json connections_reply_without_list(std::string_view note);

CommandResult connections_command(const Arguments& arguments);

} // namespace quorvel
