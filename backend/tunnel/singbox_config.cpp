#include "singbox_config.h"

#include "endpoints.h"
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

// "warn" keeps what explains a failure (the core logs a connection it could not open at ERROR)
// and leaves out the lines "info" writes for every connection, each naming its destination.
constexpr std::string_view log_level = "warn";
// Times on every line, so that a failure can be matched to the moment the user saw it.
constexpr bool log_timestamps = true;

constexpr std::string_view mixed_inbound_tag = "mixed-in";
constexpr std::string_view tun_inbound_tag = "tun-in";
constexpr std::string_view tun_interface_name = "QuorvelTun";
constexpr std::string_view tun_address = "172.19.0.1/30";
// A unique local IPv6 prefix of our own, so that IPv6 traffic on a dual-stack network enters the
// TUN as well instead of leaving beside it.
constexpr std::string_view tun_address_v6 = "fd51:7a19:c0de::1/126";
// The user-space network stack that the core's release builds include: the "system" stack passes
// no traffic on some Windows 10 and 11 installations where this one works.
constexpr std::string_view tun_stack = "gvisor";
constexpr std::string_view core_too_old_prefix = "Установлен sing-box ";
constexpr std::string_view log_control_api_off_prefix = "core control API left off: ";
constexpr std::string_view core_too_old_suffix = ", а нужен 1.12 или новее. Переустановите runtime.";

// Name resolution: "local" asks the system's resolvers without the tunnel; "tunnel" asks a public
// resolver through the VPN server, over UDP: the core keeps one such association open for every
// query, where its TCP server of the oldest supported version dialled a new tunnelled connection,
// and so a whole handshake with the VPN server, for each one.
constexpr std::string_view local_dns_tag = "local-dns";
constexpr std::string_view tunnel_dns_tag = "tunnel-dns";
constexpr std::string_view tunnel_dns_type = "udp";
constexpr std::string_view tunnel_dns_server = "1.1.1.1";
// Addresses the core answers for names asked through the TUN and maps back to the names when a
// connection to one arrives: the reserved benchmarking range and a unique local prefix, which no
// real destination uses.
constexpr std::string_view fake_dns_tag = "fakeip-dns";
constexpr std::string_view fake_ipv4_range = "198.18.0.0/15";
constexpr std::string_view fake_ipv6_range = "fc00::/18";
constexpr std::string_view address_query_types[] = {"A", "AAAA"};

constexpr std::string_view proxy_tag = "proxy";
constexpr std::string_view direct_tag = "direct";
constexpr std::string_view block_tag = "block";
constexpr std::string_view vless_packet_encoding = "xudp";
// The core refuses Reality without a uTLS fingerprint; a link that switched it off gets the same
// fingerprint a link without "fp" gets.
constexpr std::string_view reality_fingerprint = "chrome";
constexpr char list_separator = ',';
constexpr std::string_view transport_ws = "ws";
constexpr std::string_view transport_httpupgrade = "httpupgrade";
constexpr std::string_view transport_http = "http";
constexpr std::string_view transport_grpc = "grpc";
constexpr std::string_view host_header_name = "Host";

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
    return Json{{"level", log_level}, {"timestamp", log_timestamps}, {"output", output}};
}

bool routes_selected_apps(const AppConfig& config) {
    return config.routing_mode == routing_mode_selected_apps;
}

bool is_ip_literal(std::string_view host) {
    // An IPv6 literal is the only host with a colon; an IPv4 one has only digits and dots.
    return host.contains(':') || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

Json inbounds_section(const AppConfig& config, const CoreDocumentContext& context) {
    Json inbounds = Json::array();
    inbounds.push_back(Json{{"type", "mixed"},
                            {"tag", mixed_inbound_tag},
                            {"listen", local_proxy_host},
                            {"listen_port", local_proxy_port}});
    if (routes_selected_apps(config)) {
        inbounds.push_back(Json{{"type", "tun"},
                                {"tag", tun_inbound_tag},
                                {"interface_name", tun_interface_name},
                                {"address", Json::array({tun_address, tun_address_v6})},
                                {"auto_route", true},
                                // On Windows this keeps DNS from leaving through the other
                                // adapters, which Windows asks in parallel.
                                {"strict_route", true}});
        // Only a core known to predate the stack's deprecation gets it; the others use their own.
        if (context.core_version && *context.core_version < core_without_tun_stack) {
            inbounds.back()["stack"] = tun_stack;
        }
    }
    return inbounds;
}

// The link's comma-separated list ("h2,http/1.1"), each item trimmed, empty items dropped.
std::vector<std::string> comma_list(std::string_view text) {
    std::vector<std::string> items;
    while (!text.empty()) {
        const std::size_t comma = text.find(list_separator);
        const std::string_view item = trim_whitespace(text.substr(0, comma));
        if (!item.empty()) {
            items.emplace_back(item);
        }
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    }
    return items;
}

// The host as an address the core can dial or name: an IPv6 literal loses the brackets that the
// link needs around it, since the core would take "[2001:db8::1]" for a domain name.
std::string host_address(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

Json tls_section(const VlessLink& link) {
    Json tls{{"enabled", true}, {"server_name", link.sni.empty() ? host_address(link.host) : link.sni}};
    const bool reality = uses_reality(link);
    if (!link.fp.empty() || reality) {
        const std::string_view fingerprint =
            link.fp.empty() ? reality_fingerprint : std::string_view(link.fp);
        tls["utls"] = Json{{"enabled", true}, {"fingerprint", fingerprint}};
    }
    if (auto alpn = comma_list(link.alpn); !alpn.empty()) {
        tls["alpn"] = std::move(alpn);
    }
    if (reality) {
        // An empty short id is still a value the server may expect, so the key is always written.
        tls["reality"] = Json{{"enabled", true}, {"public_key", link.pbk}, {"short_id", link.sid}};
    }
    return tls;
}

// The transport object of a non-plain link, with the members the link gives; an empty value
// leaves the member out, so the core's default applies.
Json transport_section(const VlessLink& link) {
    Json transport{{"type", link.type}};
    const bool has_path =
        link.type == transport_ws || link.type == transport_httpupgrade || link.type == transport_http;
    if (has_path && !link.path.empty()) {
        transport["path"] = link.path;
    }
    if (!link.host_header.empty()) {
        if (link.type == transport_ws) {
            transport["headers"] = Json{{host_header_name, link.host_header}};
        } else if (link.type == transport_httpupgrade) {
            transport["host"] = link.host_header;
        } else if (auto hosts = comma_list(link.host_header); link.type == transport_http && !hosts.empty()) {
            transport["host"] = std::move(hosts);
        }
    }
    if (link.type == transport_grpc && !link.service_name.empty()) {
        transport["service_name"] = link.service_name;
    }
    return transport;
}

Json proxy_outbound(const VlessLink& link) {
    // The server's own name is resolved without the tunnel, which cannot carry it before it exists.
    Json proxy{{"type", "vless"},
               {"tag", proxy_tag},
               {"server", host_address(link.host)},
               {"server_port", link.port},
               {"uuid", link.uuid},
               {"packet_encoding", vless_packet_encoding},
               {"domain_resolver", local_dns_tag}};
    // A link without TLS gets no "tls" object at all: the core takes even a disabled one as a TLS
    // client it never made, and from 1.14 its first connection then crashes the whole core.
    if (uses_tls(link)) {
        proxy["tls"] = tls_section(link);
    }
    if (!link.flow.empty()) {
        proxy["flow"] = link.flow;
    }
    if (!is_plain_transport(link.type)) {
        proxy["transport"] = transport_section(link);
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

// The processes that never use the tunnel: the user's direct programs and the core itself, whose
// own traffic must never loop back into the tunnel, in every mode.
ImageNameSet direct_images(const AppConfig& config) {
    ImageNameSet images = image_set(config.direct_apps);
    images.emplace(core_executable_name);
    return images;
}

// DNS: in application routing the TUN's resolver queries are answered by the core. The VPN
// server's own name and the names direct programs ask go to the system's resolvers without the
// tunnel. Every other address query gets a fake address: on Windows the DNS Client service asks
// most programs' names for them, so a question cannot tell a tunnelled program's name from a
// direct one's, and a real answer would send a tunnelled program's name out beside the tunnel. A
// connection to a fake address carries its name again: through the tunnel the VPN server resolves
// it, and a direct connection resolves it locally, for a program that goes direct anyway. The rest
// (other record types) goes through the tunnel. Site routing resolves only the names of direct
// connections, locally.
Json dns_section(const VlessLink& link, const AppConfig& config) {
    Json servers = Json::array({Json{{"type", "local"}, {"tag", local_dns_tag}}});
    Json rules = Json::array();
    std::string_view final_server = local_dns_tag;
    if (routes_selected_apps(config)) {
        servers.push_back(Json{{"type", tunnel_dns_type},
                               {"tag", tunnel_dns_tag},
                               {"server", tunnel_dns_server},
                               {"detour", proxy_tag}});
        servers.push_back(Json{{"type", "fakeip"},
                               {"tag", fake_dns_tag},
                               {"inet4_range", fake_ipv4_range},
                               {"inet6_range", fake_ipv6_range}});
        const std::string server = host_address(link.host);
        if (!is_ip_literal(server)) {
            rules.push_back(Json{{"domain", Json::array({server})}, {"server", local_dns_tag}});
        }
        rules.push_back(
            Json{{"process_name", string_array(direct_images(config))}, {"server", local_dns_tag}});
        rules.push_back(Json{{"query_type", address_query_types}, {"server", fake_dns_tag}});
        final_server = tunnel_dns_tag;
    }
    Json dns{{"servers", std::move(servers)}, {"final", final_server}};
    if (!rules.empty()) {
        dns["rules"] = std::move(rules);
    }
    return dns;
}

Json route_section(const AppConfig& config, const CoreDocumentContext& context) {
    Json rules = Json::array();
    if (routes_selected_apps(config)) {
        // The TUN delivers addresses only: sniffing finds the name (TLS, HTTP) and tells DNS
        // queries apart, which go to the core's own resolver instead of out of the tunnel.
        rules.push_back(Json{{"inbound", Json::array({tun_inbound_tag})}, {"action", "sniff"}});
        rules.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    }
    // The route check's lookup through the local inbound takes the tunnel whether or not the core
    // can tell which program made it. Were it to go around the tunnel, it would see this machine's
    // own address: a dead tunnel would pass in site routing, and a TUN that captures nothing would
    // pass in application routing, where the system route's lookup sees the same address.
    rules.push_back(Json{{"inbound", Json::array({mixed_inbound_tag})},
                         {"domain", Json::array({std::string(endpoints::geo_service.host)})},
                         {"outbound", proxy_tag}});
    if (!context.backend_image.empty()) {
        // The route check's public-address lookups, and only the backend's own, always take the
        // tunnel: the address they see is then the VPN server's, or the check fails. Ahead of the
        // direct programs, so no list of the user's can send them around the tunnel.
        rules.push_back(Json{{"process_name", Json::array({context.backend_image})},
                             {"domain", Json::array({std::string(endpoints::geo_service.host)})},
                             {"outbound", proxy_tag}});
    }
    rules.push_back(process_rule(direct_images(config), direct_tag));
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
    return Json{{"auto_detect_interface", true},
                {"default_domain_resolver", local_dns_tag},
                {"rules", std::move(rules)},
                {"final", final_outbound}};
}

// The access for a core built with the control API, as `choice` asks; nothing when none can be
// made, and then the document leaves the API off.
std::optional<ControlApiAccess> control_api_access(ControlApiChoice choice) {
    if (choice == ControlApiChoice::KeepWritten) {
        if (auto written = written_control_api_access()) {
            return written;
        }
    }
    auto fresh = new_control_api_access();
    if (!fresh) {
        append_log(backend_log_name, std::string(log_control_api_off_prefix) + fresh.error().message);
        return std::nullopt;
    }
    return *fresh;
}

} // namespace

std::vector<std::string> expand_app_names(const std::vector<std::string>& entries) {
    const ImageNameSet images = image_set(entries);
    return {images.begin(), images.end()};
}

Json build_singbox_config(const VlessLink& link, const AppConfig& config,
                          const CoreDocumentContext& context) {
    Json document{{"log", log_section()},
                  {"dns", dns_section(link, config)},
                  {"inbounds", inbounds_section(config, context)},
                  {"outbounds", outbounds_section(link)},
                  {"route", route_section(config, context)}};
    if (context.control_api) {
        document["experimental"] = control_api_member(*context.control_api);
    }
    return document;
}

std::optional<ControlApiAccess> written_control_api_access() {
    auto runtime = runtime_dir();
    if (!runtime) {
        return std::nullopt;
    }
    return control_api_access_of_file(*runtime / core_config_name);
}

Result<std::filesystem::path> write_singbox_config(const VlessLink& link, const AppConfig& config,
                                                   ControlApiChoice control_api) {
    auto runtime = runtime_dir();
    if (!runtime) {
        return std::unexpected(std::move(runtime.error()));
    }
    CoreDocumentContext context;
    auto build = installed_core_build(*runtime / core_executable_name);
    if (build) {
        context.core_version = build->version;
    }
    if (build && build->has_tag(core_control_api_tag)) {
        context.control_api = control_api_access(control_api);
    }
    if (auto backend = platform::executable_path()) {
        context.backend_image = platform::path_to_utf8(backend->filename());
    }
    if (context.core_version && *context.core_version < oldest_supported_core) {
        return fail(std::string(core_too_old_prefix) + version_text(*context.core_version) +
                    std::string(core_too_old_suffix));
    }
    auto path = *runtime / core_config_name;
    // The file carries the server's credential, as "state.json" does: nobody but the user reads it.
    // An elevated core's file lies in the protected folder, where the user may not write it either:
    // what the core is told to do must not change between its check and its run.
    auto access = core_kept_protected() ? FileAccess::AdministratorsOnly : FileAccess::OwnerOnly;
    auto text = encode_pretty(build_singbox_config(link, config, context));
    if (auto written = replace_file(path, text, access); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return path;
}

} // namespace quorvel
