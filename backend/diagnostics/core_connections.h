#pragma once

// What the core's control API tells of the connections it carries: one GET of "/connections" on
// the API's loopback port, opened with the document's secret, through the backend's HTTP client
// without any proxy, within short limits (`status` asks it every two seconds).

#include "command_budgets.h"
#include "control_api.h"
#include "result.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One live connection as the core routed it.
struct CoreConnection {
    std::string host; // the destination's name, or its address when the core knows no name
    std::uint16_t port = 0;
    std::string program; // the base name of the program's image; empty when the core does not know it
    std::string route;   // "proxy", "direct" or "block": the outbound the connection took
    std::uint64_t upload = 0;
    std::uint64_t download = 0;
    std::int64_t started_ms = 0; // Unix time in milliseconds; 0 when the core's time cannot be read
    std::string network;         // "tcp" or "udp"

    bool operator==(const CoreConnection&) const = default;
};

// The core's totals since it started, and its live connections in the core's order. Connections
// that took an outbound the document does not have are not among them.
struct CoreTraffic {
    std::uint64_t download_total = 0;
    std::uint64_t upload_total = 0;
    std::vector<CoreConnection> connections;
};

struct ControlApiLimits {
    std::chrono::milliseconds connect{command_budgets::control_api_connect};
    std::chrono::milliseconds response{command_budgets::control_api_response};
    std::chrono::milliseconds body{command_budgets::control_api_body};
};

// Why the API gave no list: the kinds the connections command tells the user apart.
enum class ControlApiFailure {
    NoAnswer,      // no connection, no complete answer in time, or not an answer of the API
    SecretRefused, // HTTP 401: the core runs with another secret than the document's
};

struct ControlApiError {
    ControlApiFailure kind = ControlApiFailure::NoAnswer;
    std::string message; // English, for logs and tests; never holds the secret
};

template <typename T> using ControlApiResult = std::expected<T, ControlApiError>;

// Reads the API's answer to GET "/connections". Fails only when it is not a JSON object; a
// connection entry of another shape is left out.
ControlApiResult<CoreTraffic> read_core_connections(std::string_view answer);

// Asks the API at `access`.
ControlApiResult<CoreTraffic> fetch_core_traffic(const ControlApiAccess& access,
                                                 const ControlApiLimits& limits = {});

// The program's image base name from the core's "processPath" ("/usr/bin/curl (1000)",
// "C:\Program Files\App\app.exe (DESKTOP\user)"): the user it appends and the folders go; a bare
// user id, which the core gives when it knows no path, is no program.
std::string program_of_process_path(std::string_view process_path);

// Unix milliseconds of an RFC 3339 time as the core writes it ("2026-01-05T03:02:11.123456789+03:00",
// "…Z"); nothing for any other text.
std::optional<std::int64_t> unix_ms_of_rfc3339(std::string_view text);

} // namespace quorvel
