#include "behaviour.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "endpoints.h"

namespace world {
namespace {

using Json = nlohmann::json;
namespace endpoints = quorvel::endpoints;

constexpr int status_no_content = 204;
constexpr int status_not_found = 404;

// The public addresses the two routes appear to come from, unless a rule says otherwise, with
// their places named in English and, for "lang=ru", in Russian, as the real service names them.
struct GeoAnswer {
    const char* ip;
    const char* country_code;
    const char* country_english;
    const char* city_english;
    const char* country_russian;
    const char* city_russian;
};
constexpr GeoAnswer direct_geo_answer{"198.51.100.20", "RU", "Russia", "Moscow", "Россия", "Москва"};
constexpr GeoAnswer tunnel_geo_answer{"203.0.113.40", "NL",         "Netherlands",
                                      "Amsterdam",    "Нидерланды", "Амстердам"};
constexpr std::string_view russian = "ru";

Json geo_answer_json(const GeoAnswer& answer, std::string_view language) {
    bool in_russian = language == russian;
    return {{"ip", answer.ip},
            {"success", true},
            {"country", in_russian ? answer.country_russian : answer.country_english},
            {"country_code", answer.country_code},
            {"city", in_russian ? answer.city_russian : answer.city_english}};
}

std::string path_of(std::string_view path_and_query) { return std::string(path_and_query.substr(0, path_and_query.find('?'))); }

bool is(const RequestFacts& request, const endpoints::Endpoint& endpoint) {
    return request.host == endpoint.host && request.path == path_of(endpoint.path);
}

Behaviour json_answer(const Json& body) {
    return {.content_type = "application/json", .body = body.dump()};
}

Behaviour built_in(const RequestFacts& request) {
    if (is(request, endpoints::geo_service)) {
        Json answer = geo_answer_json(request.route == Route::Tunnel ? tunnel_geo_answer : direct_geo_answer,
                                      request.language);
        if (request.seen_address) {
            answer["ip"] = *request.seen_address;
        }
        return json_answer(answer);
    }
    if (is(request, endpoints::route_target_youtube) || is(request, endpoints::speed_latency)) {
        return {.status = status_no_content};
    }
    if (is(request, endpoints::route_target_telegram)) {
        return {.content_type = "text/html; charset=utf-8",
                .body = "<!DOCTYPE html><html><head><title>Loopback</title></head><body>ok</body></html>"};
    }
    if (is(request, endpoints::route_target_chatgpt)) {
        return {.body = "fl=loopback\nh=" + request.host + "\nvisit_scheme=https\nloc=XX\n"};
    }
    if (is(request, endpoints::speed_download)) {
        return {.content_type = "application/octet-stream", .body_bytes = endpoints::speed_download_bytes};
    }
    if (is(request, endpoints::speed_upload) && request.method == "POST") {
        return {.content_type = "application/json", .echo_received_size = true};
    }
    return {.status = status_not_found, .body = "not found"};
}

std::string text_of(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

bool matches(const Json& rule, const RequestFacts& request) {
    auto field_matches = [&](const char* key, std::string_view actual) {
        return !rule.contains(key) || rule.at(key).get<std::string>() == actual;
    };
    return field_matches("route", route_name(request.route)) && field_matches("host", request.host) &&
           field_matches("path", request.path) && field_matches("method", request.method);
}

Behaviour from_rule(const Json& rule, const RequestFacts& request) {
    static const std::set<std::string> known_keys = {
        "route",    "host",     "path",     "method",   "status",           "content_type",
        "body",     "json",     "body_bytes", "location", "delay_ms",        "stall_after_bytes",
        "stall_ms", "chunk_bytes", "chunk_interval_ms", "echo_received_size", "body_file", "ignore_lang"};
    for (const auto& [key, value] : rule.items()) {
        if (!known_keys.contains(key)) {
            throw std::runtime_error("unknown key in a rule: " + key);
        }
    }
    // A rule that names no body keeps the endpoint's built-in body, in English when the rule
    // says that the language asked for is ignored.
    RequestFacts answered = request;
    if (rule.value("ignore_lang", false)) {
        answered.language.clear();
    }
    Behaviour behaviour = rule.contains("body") || rule.contains("json") || rule.contains("body_bytes") ||
                                  rule.contains("body_file")
                              ? Behaviour{}
                              : built_in(answered);
    behaviour.status = rule.value("status", behaviour.status);
    behaviour.content_type = rule.value("content_type", behaviour.content_type);
    if (rule.contains("json")) {
        behaviour.content_type = rule.value("content_type", std::string("application/json"));
        behaviour.body = rule.at("json").dump();
    }
    behaviour.body = rule.value("body", behaviour.body);
    // Binary bodies (release archives) cannot travel in a JSON string: the rule names a file.
    if (rule.contains("body_file")) {
        behaviour.content_type = rule.value("content_type", std::string("application/octet-stream"));
        behaviour.body = text_of(rule.at("body_file").get<std::string>());
    }
    if (rule.contains("body_bytes")) {
        behaviour.body_bytes = rule.at("body_bytes").get<std::size_t>();
    }
    behaviour.echo_received_size = rule.value("echo_received_size", behaviour.echo_received_size);
    behaviour.location = rule.value("location", behaviour.location);
    behaviour.delay_ms = rule.value("delay_ms", behaviour.delay_ms);
    if (rule.contains("stall_after_bytes")) {
        behaviour.stall_after_bytes = rule.at("stall_after_bytes").get<std::size_t>();
    }
    behaviour.stall_ms = rule.value("stall_ms", behaviour.stall_ms);
    behaviour.chunk_bytes = rule.value("chunk_bytes", behaviour.chunk_bytes);
    behaviour.chunk_interval_ms = rule.value("chunk_interval_ms", behaviour.chunk_interval_ms);
    return behaviour;
}

} // namespace

std::string_view route_name(Route route) { return route == Route::Tunnel ? "tunnel" : "direct"; }

Behaviour behaviour_for(const std::filesystem::path& behaviour_file, const RequestFacts& request) {
    if (!std::filesystem::exists(behaviour_file)) {
        return built_in(request);
    }
    try {
        Json document = Json::parse(text_of(behaviour_file));
        for (const auto& rule : document.at("rules")) {
            if (matches(rule, request)) {
                return from_rule(rule, request);
            }
        }
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(std::string("bad behaviour file: ") + error.what());
    }
    return built_in(request);
}

} // namespace world
