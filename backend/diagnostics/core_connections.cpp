#include "core_connections.h"

#include "http_client.h"
#include "json_text.h"

#include <algorithm>
#include <charconv>

namespace quorvel {
namespace {

constexpr std::string_view connections_path = "/connections";
constexpr std::string_view authorization_prefix = "Authorization: Bearer ";
constexpr long http_ok = 200;
constexpr long http_unauthorized = 401;
// Each live connection takes some 500 bytes of the answer: room for tens of thousands.
constexpr std::size_t max_answer_bytes = 16 * 1024 * 1024;

// The outbounds of the document, which are the routes a connection can take.
constexpr std::string_view known_routes[] = {"proxy", "direct", "block"};

constexpr char user_suffix_open[] = " (";
constexpr char user_suffix_close = ')';
constexpr std::string_view path_separators = "/\\";
constexpr std::string_view digits = "0123456789";

constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t seconds_per_minute = 60;
constexpr std::int64_t seconds_per_hour = 3600;
constexpr std::size_t fraction_ms_digits = 3;

ControlApiError no_answer(std::string message) {
    return ControlApiError{ControlApiFailure::NoAnswer, std::move(message)};
}

std::uint64_t unsigned_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    // The core counts in signed integers; a negative count is no count.
    if (found == object.end() || !found->is_number_integer() || *found < 0) {
        return 0;
    }
    return found->get<std::uint64_t>();
}

std::string string_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Takes `count` digits from the start of `text` as a number.
std::optional<int> take_digits(std::string_view& text, std::size_t count) {
    if (text.size() < count || text.substr(0, count).find_first_not_of(digits) != std::string_view::npos) {
        return std::nullopt;
    }
    int value = 0;
    std::from_chars(text.data(), text.data() + count, value);
    text.remove_prefix(count);
    return value;
}

bool take_char(std::string_view& text, char expected) {
    if (text.empty() || text.front() != expected) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

// Milliseconds of the fraction after the seconds' ".", its further digits cut off.
std::int64_t take_fraction_ms(std::string_view& text) {
    if (!take_char(text, '.')) {
        return 0;
    }
    std::size_t length = std::min(text.find_first_not_of(digits), text.size());
    std::string ms(text.substr(0, std::min(length, fraction_ms_digits)));
    ms.resize(fraction_ms_digits, '0');
    text.remove_prefix(length);
    return std::stoll(ms);
}

// The zone's offset east of UTC in seconds: "Z", "+03:00" or "-05:30".
std::optional<std::int64_t> take_zone_offset(std::string_view& text) {
    if (take_char(text, 'Z') || take_char(text, 'z')) {
        return 0;
    }
    if (text.empty() || (text.front() != '+' && text.front() != '-')) {
        return std::nullopt;
    }
    const std::int64_t sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    auto hours = take_digits(text, 2);
    if (!hours || !take_char(text, ':')) {
        return std::nullopt;
    }
    auto minutes = take_digits(text, 2);
    if (!minutes) {
        return std::nullopt;
    }
    return sign * (*hours * seconds_per_hour + *minutes * seconds_per_minute);
}

std::optional<std::uint16_t> port_of(const Json& metadata) {
    const std::string text = string_member(metadata, "destinationPort");
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return port;
}

// The outbound that carried the connection: the first of its chain (the core lists the outbound
// that dialled first, then the groups that chose it), when it is one of the document's.
std::optional<std::string> route_of(const Json& entry) {
    auto chains = entry.find("chains");
    if (chains == entry.end() || !chains->is_array() || chains->empty() || !chains->front().is_string()) {
        return std::nullopt;
    }
    const auto& outbound = chains->front().get_ref<const std::string&>();
    if (std::ranges::find(known_routes, outbound) == std::end(known_routes)) {
        return std::nullopt;
    }
    return outbound;
}

std::optional<CoreConnection> read_connection(const Json& entry) {
    if (!entry.is_object()) {
        return std::nullopt;
    }
    auto metadata = entry.find("metadata");
    if (metadata == entry.end() || !metadata->is_object()) {
        return std::nullopt;
    }
    auto port = port_of(*metadata);
    auto route = route_of(entry);
    if (!port || !route) {
        return std::nullopt;
    }
    CoreConnection connection;
    connection.host = string_member(*metadata, "host");
    if (connection.host.empty()) {
        connection.host = string_member(*metadata, "destinationIP");
    }
    connection.port = *port;
    connection.program = program_of_process_path(string_member(*metadata, "processPath"));
    connection.route = std::move(*route);
    connection.upload = unsigned_member(entry, "upload");
    connection.download = unsigned_member(entry, "download");
    connection.started_ms = unix_ms_of_rfc3339(string_member(entry, "start")).value_or(0);
    connection.network = string_member(*metadata, "network");
    return connection;
}

} // namespace

std::string program_of_process_path(std::string_view process_path) {
    if (process_path.ends_with(user_suffix_close)) {
        if (auto open = process_path.rfind(user_suffix_open); open != std::string_view::npos) {
            process_path = process_path.substr(0, open);
        }
    }
    if (process_path.find_first_not_of(digits) == std::string_view::npos) {
        return {}; // empty, or only the user's id
    }
    auto separator = process_path.find_last_of(path_separators);
    return std::string(separator == std::string_view::npos ? process_path
                                                           : process_path.substr(separator + 1));
}

std::optional<std::int64_t> unix_ms_of_rfc3339(std::string_view text) {
    auto year = take_digits(text, 4);
    bool fields = year && take_char(text, '-');
    auto month = fields ? take_digits(text, 2) : std::nullopt;
    fields = month && take_char(text, '-');
    auto day = fields ? take_digits(text, 2) : std::nullopt;
    fields = day && (take_char(text, 'T') || take_char(text, 't'));
    auto hour = fields ? take_digits(text, 2) : std::nullopt;
    fields = hour && take_char(text, ':');
    auto minute = fields ? take_digits(text, 2) : std::nullopt;
    fields = minute && take_char(text, ':');
    auto second = fields ? take_digits(text, 2) : std::nullopt;
    if (!second) {
        return std::nullopt;
    }
    const std::int64_t ms = take_fraction_ms(text);
    auto offset = take_zone_offset(text);
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!offset || !text.empty() || !date.ok()) {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * 24 * seconds_per_hour + *hour * seconds_per_hour +
                                 *minute * seconds_per_minute + *second - *offset;
    return seconds * ms_per_second + ms;
}

ControlApiResult<CoreTraffic> read_core_connections(std::string_view answer) {
    auto document = parse_strict_json(answer);
    if (!document || !document->is_object()) {
        return std::unexpected(no_answer("the control API's answer is not a JSON object"));
    }
    CoreTraffic traffic;
    traffic.download_total = unsigned_member(*document, "downloadTotal");
    traffic.upload_total = unsigned_member(*document, "uploadTotal");
    // A core with nothing open writes null for the list.
    if (auto entries = document->find("connections"); entries != document->end() && entries->is_array()) {
        for (const auto& entry : *entries) {
            if (auto connection = read_connection(entry)) {
                traffic.connections.push_back(std::move(*connection));
            }
        }
    }
    return traffic;
}

ControlApiResult<CoreTraffic> fetch_core_traffic(const ControlApiAccess& access,
                                                 const ControlApiLimits& limits) {
    // Loopback only, and never through a proxy: the secret must not leave this machine.
    auto client = HttpClient::create({
        .route = HttpRoute::Direct,
        .connect_limit = limits.connect,
        .response_limit = limits.response,
        .body_read_limit = limits.body,
        .whole_body_limit = limits.body,
    });
    if (!client) {
        return std::unexpected(no_answer(client.error().message));
    }
    const std::string url = "http://" + std::string(control_api_host) + ":" + std::to_string(access.port) +
                            std::string(connections_path);
    auto answer = client->fetch_text(
        {.url = url, .headers = {std::string(authorization_prefix) + access.secret}}, max_answer_bytes);
    if (!answer) {
        return std::unexpected(no_answer(answer.error().message));
    }
    if (answer->status == http_unauthorized) {
        return std::unexpected(ControlApiError{ControlApiFailure::SecretRefused,
                                               "the control API refused the secret (HTTP 401)"});
    }
    if (answer->status != http_ok) {
        return std::unexpected(no_answer("the control API answered HTTP " + std::to_string(answer->status)));
    }
    return read_core_connections(answer->body);
}

} // namespace quorvel
