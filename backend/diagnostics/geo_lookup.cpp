#include "geo_lookup.h"

#include "endpoints.h"
#include "http_client.h"
#include "json_text.h"
#include "platform.h"

#include <algorithm>

namespace quorvel {
namespace {

// A geolocation answer is well under a kilobyte; anything this long is not one.
constexpr std::size_t max_answer_bytes = 1024 * 1024;

std::string string_or(const Json& answer, const char* key, std::string_view fallback) {
    if (answer.is_object()) {
        auto found = answer.find(key);
        if (found != answer.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return std::string(fallback);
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

} // namespace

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
    return GeoInfo{
        .ip = std::move(ip),
        .country = string_or(answer, "country", geo_unknown_country),
        .city = string_or(answer, "city", geo_unknown_city),
        .country_code = normalized_country_code(string_or(answer, "country_code", "")),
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
    auto answer = client->fetch_text({.url = endpoints::geo_service.url()}, max_answer_bytes);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return read_route_geo_answer(answer->status, answer->body);
}

} // namespace quorvel
