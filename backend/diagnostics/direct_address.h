#pragma once

// The public address of this machine over the system route (no proxy), with its country and
// city, for the home screen before connecting: the "direct-address" command. It is for display
// only: it takes no part in a route check, and nothing it learns is stored as the tunnel's
// address.
//
// The service is asked at most once a minute: within a minute of the last successful lookup the
// same answer is given again. In the daemon that memory lasts as long as the process; a one-shot
// run starts without one and so always asks.
//
// While a core of ours runs (connected, or a connect under way), the system route may lead
// through the tunnel, so no lookup is made: the last direct address known is answered, whatever
// its age, or the command fails with `direct_address_while_tunnel` when there is none.

#include "command.h"
#include "command_budgets.h"
#include "geo_lookup.h"
#include "result.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace quorvel {

inline constexpr std::chrono::minutes direct_address_reuse{1};
inline constexpr std::chrono::milliseconds direct_address_quiet_wait{
    command_budgets::direct_address_quiet_wait};

inline constexpr std::string_view direct_address_failed = "Не удалось определить IP-адрес без VPN";
inline constexpr std::string_view direct_address_while_tunnel =
    "IP-адрес без VPN определяется, только пока VPN отключён";

// The steady clock's present time.
std::chrono::steady_clock::time_point steady_now();

// Whether a core of ours runs (the processes `stop_vpn` would end).
bool tunnel_core_running();

// The lookup over the system route, after waiting (up to `direct_address_quiet_wait`) for the
// other lookups of this process to be a second past.
Result<GeoInfo> look_up_direct_address();

// What the memory stands on; a test replaces the clock, the look at the cores or the lookup.
struct DirectAddressSeams {
    std::function<std::chrono::steady_clock::time_point()> now = steady_now;
    std::function<bool()> tunnel_running = tunnel_core_running;
    std::function<Result<GeoInfo>()> look_up = look_up_direct_address;
};

// The last direct address looked up, and when. Calls made at the same time are answered one
// after the other, so that they share one lookup.
class DirectAddressMemory {
public:
    explicit DirectAddressMemory(DirectAddressSeams seams = {}) : seams_(std::move(seams)) {}

    // The remembered address within `direct_address_reuse` of its lookup, otherwise a new lookup,
    // remembered when it succeeds. Fails with `direct_address_failed` when the lookup fails
    // (nothing is remembered then), and as described above while a core runs.
    Result<GeoInfo> address();

private:
    struct Remembered {
        GeoInfo geo;
        std::chrono::steady_clock::time_point at;
    };

    Result<GeoInfo> remembered_or_refusal() const;

    DirectAddressSeams seams_;
    std::mutex mutex_;
    std::optional<Remembered> last_;
};

// The memory of this process, used by the command.
DirectAddressMemory& process_direct_address();

// The reply object: "ip", "country", "city" and "country_code".
Json direct_address_reply(const GeoInfo& geo);

// The command "direct-address"; arguments are ignored.
CommandResult direct_address_command(const Arguments& arguments);

} // namespace quorvel
