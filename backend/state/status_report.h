#pragma once

// The object under "status" in the reply of the `status` command: the runtime state, the
// configuration and the live checks in one record.

#include "json_text.h"

#include <cstdint>
#include <string>

namespace quorvel {

// Cities reported when no address can be shown: a failed fresh lookup while connected, and a
// tunnel that is down.
inline constexpr std::string_view status_city_lookup_failed = "Amsterdam";
inline constexpr std::string_view status_city_disconnected = "Novosibirsk";

struct StatusReport {
    bool connected = false; // the state says connected and the core process is alive
    std::string ip;         // public address
    std::string country;
    std::string country_code; // two upper-case ASCII letters, or empty when not known
    std::string city;
    bool xray_installed = false;        // both the core and the TUN driver library can be found
    bool windows_proxy_enabled = false; // after the reconciliation
    std::string routing_mode;
    bool app_routing_ready = false;
    std::string app_routing_note;
    std::string server_label;
    bool mode_all_vpn_except_direct_apps = false;
    // The tunnel's bytes so far: received and sent, by the core's own count (its control API), or
    // for a core without the API what its process read and wrote.
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    // When the watchdog last brought the connection back by itself, and why, as the runtime state
    // records it; 0 and empty when it has not. The client tells the user once per new time.
    std::uint64_t last_recovery_unix = 0;
    std::string last_recovery_cause;

    bool operator==(const StatusReport&) const = default;
};

// The report as a JSON object (keys come out sorted).
Json status_report_to_json(const StatusReport& report);

} // namespace quorvel
