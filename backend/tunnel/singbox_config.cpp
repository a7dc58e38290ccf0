#include "singbox_config.h"

#include "locations.h"
#include "platform.h"
#include "stored_file.h"
#include "text.h"

#include <set>
#include <string_view>
#include <utility>

namespace quorvel {
namespace {

// Process image names, kept in ascending byte order without exact duplicates (capital letters
// sort before small ones, and names differing only in letter case are both kept).
using ImageNameSet = std::set<std::string>;

constexpr std::string_view executable_suffix = ".exe";

// Entries recognised by a word in them, and the images each stands for.
constexpr std::string_view codex_word = "codex";
constexpr std::string_view codex_images[] = {"codex.exe", "Codex.exe"};
constexpr std::string_view chrome_word = "chrome";
constexpr std::string_view chrome_image = "chrome.exe";
constexpr std::string_view yandex_word = "yandex";
constexpr std::string_view yandex_short_image = "browser.exe";
constexpr std::string_view yandex_images[] = {"browser.exe", "YandexBrowser.exe"};

constexpr std::string_view log_level = "info";

constexpr std::string_view mixed_inbound_tag = "mixed-in";
constexpr std::string_view tun_inbound_tag = "tun-in";
constexpr std::string_view tun_interface_name = "QuorvelTun";
constexpr std::string_view tun_address = "172.19.0.1/30";
constexpr std::string_view tun_stack = "system";

constexpr std::string_view proxy_tag = "proxy";
constexpr std::string_view direct_tag = "direct";
constexpr std::string_view block_tag = "block";
constexpr std::string_view vless_packet_encoding = "xudp";
// The one transport the core speaks without a "transport" object.
constexpr std::string_view plain_transport = "tcp";
constexpr std::string_view security_reality = "reality";
constexpr std::string_view security_tls = "tls";

void add_images(ImageNameSet& images, std::string_view entry) {
    const std::string_view trimmed = trim_whitespace(entry);
    if (trimmed.empty()) {
        return;
    }
    const std::string lowered = ascii_lowercase(trimmed);
    if (lowered.contains(codex_word)) {
        images.insert(std::begin(codex_images), std::end(codex_images));
    } else if (lowered.contains(chrome_word)) {
        // A portable or renamed build of that browser still runs as its usual image.
        images.emplace(chrome_image);
    } else if (lowered.contains(yandex_word) || lowered == yandex_short_image) {
        images.insert(std::begin(yandex_images), std::end(yandex_images));
    } else if (lowered.ends_with(executable_suffix)) {
        images.emplace(trimmed);
    } else {
        images.emplace(std::string(trimmed).append(executable_suffix));
    }
}

ImageNameSet image_set(const std::vector<std::string>& entries) {
    ImageNameSet images;
    for (const auto& entry : entries) {
        add_images(images, entry);
    }
    return images;
}

Json string_array(const ImageNameSet& names) {
    return Json(std::vector<std::string>(names.begin(), names.end()));
}

Json log_section() {
    // Without a logs folder the core resolves the bare name against its working folder, the
    // runtime folder, so the core still starts.
    auto logs = logs_dir();
    const std::string output =
        logs ? platform::path_to_utf8(*logs / core_log_name) : std::string(core_log_name);
    return Json{{"level", log_level}, {"output", output}};
}

bool routes_selected_apps(const AppConfig& config) {
    return config.routing_mode == routing_mode_selected_apps;
}

Json inbounds_section(const AppConfig& config) {
    Json inbounds = Json::array();
    inbounds.push_back(Json{{"type", "mixed"},
                            {"tag", mixed_inbound_tag},
                            {"listen", local_proxy_host},
                            {"listen_port", local_proxy_port}});
    if (routes_selected_apps(config)) {
        inbounds.push_back(Json{{"type", "tun"},
                                {"tag", tun_inbound_tag},
                                {"interface_name", tun_interface_name},
                                {"address", Json::array({tun_address})},
                                {"auto_route", true},
                                {"strict_route", false},
                                {"stack", tun_stack}});
    }
    return inbounds;
}

Json tls_section(const VlessLink& link) {
    const bool enabled = link.security == security_reality || link.security == security_tls;
    Json tls{{"enabled", enabled}, {"server_name", link.sni.empty() ? link.host : link.sni}};
    if (!link.fp.empty()) {
        tls["utls"] = Json{{"enabled", true}, {"fingerprint", link.fp}};
    }
    if (link.security == security_reality) {
        // An empty short id is still a value the server may expect, so the key is always written.
        tls["reality"] = Json{{"enabled", true}, {"public_key", link.pbk}, {"short_id", link.sid}};
    }
    return tls;
}

Json proxy_outbound(const VlessLink& link) {
    Json proxy{{"type", "vless"},          {"tag", proxy_tag},  {"server", link.host},
               {"server_port", link.port}, {"uuid", link.uuid}, {"packet_encoding", vless_packet_encoding},
               {"tls", tls_section(link)}};
    if (!link.flow.empty()) {
        proxy["flow"] = link.flow;
    }
    if (link.type != plain_transport) {
        proxy["transport"] = Json{{"type", link.type}};
    }
    return proxy;
}

Json outbounds_section(const VlessLink& link) {
    return Json::array({proxy_outbound(link), Json{{"type", "direct"}, {"tag", direct_tag}},
                        Json{{"type", "block"}, {"tag", block_tag}}});
}

Json process_rule(const ImageNameSet& images, std::string_view outbound) {
    return Json{{"process_name", string_array(images)}, {"outbound", outbound}};
}

Json domain_rule(const std::vector<std::string>& domains, std::string_view outbound) {
    return Json{{"domain_suffix", domains}, {"outbound", outbound}};
}

Json route_section(const AppConfig& config) {
    // The core's own traffic never loops back into the tunnel, in every mode.
    ImageNameSet direct_images = image_set(config.direct_apps);
    direct_images.emplace(core_executable_name);

    Json rules = Json::array({process_rule(direct_images, direct_tag)});
    std::string_view final_outbound = direct_tag;
    if (!routes_selected_apps(config)) {
        if (!config.direct_domains.empty()) {
            rules.push_back(domain_rule(config.direct_domains, direct_tag));
        }
        if (!config.vpn_domains.empty()) {
            rules.push_back(domain_rule(config.vpn_domains, proxy_tag));
        }
    } else if (config.mode_all_vpn_except_direct_apps) {
        final_outbound = proxy_tag;
    } else {
        const ImageNameSet proxied_images = image_set(config.vpn_apps);
        if (!proxied_images.empty()) {
            rules.push_back(process_rule(proxied_images, proxy_tag));
        }
    }
    return Json{{"auto_detect_interface", true}, {"rules", std::move(rules)}, {"final", final_outbound}};
}

} // namespace

std::vector<std::string> expand_app_names(const std::vector<std::string>& entries) {
    const ImageNameSet images = image_set(entries);
    return {images.begin(), images.end()};
}

Json build_singbox_config(const VlessLink& link, const AppConfig& config) {
    return Json{{"log", log_section()},
                {"inbounds", inbounds_section(config)},
                {"outbounds", outbounds_section(link)},
                {"route", route_section(config)}};
}

Result<std::filesystem::path> write_singbox_config(const VlessLink& link, const AppConfig& config) {
    auto runtime = runtime_dir();
    if (!runtime) {
        return std::unexpected(std::move(runtime.error()));
    }
    auto path = *runtime / core_config_name;
    if (auto written = replace_file(path, encode_pretty(build_singbox_config(link, config))); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return path;
}

} // namespace quorvel
