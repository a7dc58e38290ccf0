#include "geo_lookup.h"

#include "country_names.h"
#include "endpoints.h"
#include "http_client.h"
#include "json_text.h"
#include "platform.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace quorvel {
namespace {

// A geolocation answer is well under a kilobyte; anything this long is not one.
constexpr std::size_t max_answer_bytes = 1024 * 1024;

std::optional<std::string> string_at(const Json& answer, const char* key) {
    if (answer.is_object()) {
        auto found = answer.find(key);
        if (found != answer.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return std::nullopt;
}

std::string string_or(const Json& answer, const char* key, std::string_view fallback) {
    return string_at(answer, key).value_or(std::string(fallback));
}

// The service's own name when it is Russian; otherwise (the language option ignored, an English
// name, none at all) the Russian name of the country's code, when the list knows it; otherwise
// whatever the service gave.
std::string russian_country(const Json& answer, const std::string& country_code) {
    auto named = string_at(answer, "country");
    if (named && has_cyrillic_letter(*named)) {
        return *named;
    }
    if (auto listed = russian_country_name(country_code); !listed.empty()) {
        return std::string(listed);
    }
    return named.value_or(std::string(geo_unknown_country));
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char ascii_upper(char c) {
    constexpr char case_offset = 'a' - 'A';
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - case_offset) : c;
}

bool is_success_status(long status) {
    constexpr long first_success_status = 200;
    constexpr long first_after_success = 300;
    return status >= first_success_status && status < first_after_success;
}

// When this process last asked the service, and how many of its lookups are under way now.
class GeoRequests {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++under_way_;
    }

    void end() {
        {
            std::lock_guard lock(mutex_);
            --under_way_;
            last_end_ = std::chrono::steady_clock::now();
        }
        ended_.notify_all();
    }

    bool wait_for_quiet(std::chrono::milliseconds spacing, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            bool spaced = !last_end_ || now >= *last_end_ + spacing;
            if (under_way_ == 0 && spaced) {
                return true;
            }
            if (now >= deadline) {
                return false;
            }
            // A lookup under way wakes this wait when it ends.
            auto wake = under_way_ > 0 ? deadline : std::min(deadline, *last_end_ + spacing);
            ended_.wait_until(lock, wake);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    int under_way_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_end_;
};

GeoRequests& geo_requests() {
    static GeoRequests requests;
    return requests;
}

// Marks one request to the service as under way for as long as it lives.
class GeoRequestUnderWay {
public:
    GeoRequestUnderWay() { geo_requests().begin(); }
    GeoRequestUnderWay(const GeoRequestUnderWay&) = delete;
    GeoRequestUnderWay& operator=(const GeoRequestUnderWay&) = delete;
    ~GeoRequestUnderWay() { geo_requests().end(); }
};

} // namespace

bool wait_for_geo_quiet(std::chrono::milliseconds limit) {
    return geo_requests().wait_for_quiet(geo_request_spacing, limit);
}

std::string normalized_country_code(std::string_view code) {
    constexpr std::size_t country_code_length = 2;
    if (code.size() != country_code_length || !std::ranges::all_of(code, is_ascii_letter)) {
        return {};
    }
    std::string upper(code);
    std::ranges::transform(upper, upper.begin(), ascii_upper);
    return upper;
}

Result<GeoInfo> read_geo_answer(std::string_view body) {
    Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded()) {
        return fail("the response from " + endpoints::geo_service.url() + " is not JSON");
    }
    if (answer.is_object()) {
        auto success = answer.find("success");
        if (success != answer.end() && success->is_boolean() && !success->get<bool>()) {
            return fail(std::string(endpoints::geo_service.host) + " returned unsuccessful response");
        }
    }
    auto ip = string_or(answer, "ip", geo_unknown_ip);
    // The address is stored and logged as it stands: only an address may get that far.
    if (ip != geo_unknown_ip && !platform::is_ip_address(ip)) {
        return fail(std::string(endpoints::geo_service.host) + " returned no valid IP address");
    }
    auto country_code = normalized_country_code(string_or(answer, "country_code", ""));
    return GeoInfo{
        .ip = std::move(ip),
        .country = russian_country(answer, country_code),
        .city = string_or(answer, "city", geo_unknown_city),
        .country_code = std::move(country_code),
    };
}

Result<GeoInfo> read_route_geo_answer(long status, std::string_view body) {
    if (!is_success_status(status)) {
        return fail(std::string(endpoints::geo_service.host) + " answered HTTP " + std::to_string(status));
    }
    auto geo = read_geo_answer(body);
    if (geo && geo->ip == geo_unknown_ip) {
        return fail(std::string(endpoints::geo_service.host) + " returned no IP address");
    }
    return geo;
}

Result<GeoInfo> lookup_geo(bool via_proxy, const GeoLookupLimits& limits) {
    auto client = HttpClient::create({
        .route = via_proxy ? HttpRoute::LocalProxy : HttpRoute::Direct,
        .connect_limit = limits.connect,
        .response_limit = limits.response,
        .body_read_limit = limits.body,
        .whole_body_limit = limits.body,
    });
    if (!client) {
        return std::unexpected(client.error());
    }
    auto answer = [&] {
        GeoRequestUnderWay under_way;
        return client->fetch_text({.url = endpoints::geo_service.url()}, max_answer_bytes);
    }();
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return read_route_geo_answer(answer->status, answer->body);
}

} // namespace quorvel
