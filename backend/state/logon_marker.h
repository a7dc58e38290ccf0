#pragma once

// What has been done for the current logon, so that the two programs that run at a logon do their
// parts once and in order: the clean-up after the last session (by the logon guard or by the
// elevated daemon, whichever takes the tunnel lock first) always before the elevated daemon's
// connect on launch, and the guard never undoing a tunnel that this logon brought up. Kept in
// "logon.json" in the data folder; read and written under the tunnel lock only.

#include "result.h"

#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view logon_marker_file_name = "logon.json";

struct LogonMarker {
    // The logon (`platform::current_logon_id`) whose clean-up has run.
    std::string cleaned_up;
    // The logon for which the elevated daemon has made its connect on launch.
    std::string launch_connect;

    bool operator==(const LogonMarker&) const = default;
};

// An absent or unreadable marker is an empty one: nothing has been done for any logon.
LogonMarker load_logon_marker();
Status save_logon_marker(const LogonMarker& marker);

} // namespace quorvel
