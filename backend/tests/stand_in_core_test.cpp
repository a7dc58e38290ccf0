// The stand-in tunnel core: its configuration check, its SOCKS5 and HTTP proxy with the
// connect-to table, its log and its test switches. Everything runs on 127.0.0.1.

#include "app_config.h"
#include "backend_process.h"
#include "core_connections.h"
#include "json_text.h"
#include "platform.h"
#include "singbox_config.h"
#include "temp_home.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// This is a ceiling, not a delay: the waits that use it return as soon as their event happens.
// Where poll needs an int, the value becomes 10000 milliseconds.
constexpr auto patience = std::chrono::seconds(10);

// A control API access of the form connect makes, for documents that are only checked.
const ControlApiAccess any_control_api{9090, std::string(64, 'a')};

// The path comes in from the build as a macro, so the tests start exactly the program that was
// built beside them.
const std::string stand_in_core = QUORVEL_STAND_IN_CORE_PATH;

// Polls about every 10 ms until the condition holds or patience runs out. The condition may run
// many times, so it must be repeatable without side effects that matter.
bool eventually(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return condition();
}

// A configuration shaped like the one the backend writes for site routing: one mixed inbound,
// a Reality vless tunnel, direct and block outbounds, a process rule and domain rules.
Json site_routing_config(std::uint16_t port, const std::filesystem::path& log_file) {
    // Tests address the entries by position, so the order matters: outbounds are tunnel, direct,
    // block; rules are programs, example.ru, then the tunnelled domains. The zero port and the
    // empty log output are filled in below.
    Json config = Json::parse(R"({
      "inbounds": [{"listen": "127.0.0.1", "listen_port": 0, "tag": "mixed-in", "type": "mixed"}],
      "log": {"level": "info", "output": ""},
      "outbounds": [
        {"flow": "xtls-rprx-vision", "packet_encoding": "xudp", "server": "vpn.example.com",
         "server_port": 443, "tag": "proxy",
         "tls": {"enabled": true,
                 "reality": {"enabled": true, "public_key": "Zt0d4lVb4lMc6yJmXJtH0zW9Jm1Xo7H3PqF1a2b3c4d",
                             "short_id": "6ba85179e30d4fc2"},
                 "server_name": "www.example.com",
                 "utls": {"enabled": true, "fingerprint": "chrome"}},
         "type": "vless", "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"},
        {"tag": "direct", "type": "direct"},
        {"tag": "block", "type": "block"}
      ],
      "route": {"auto_detect_interface": true, "final": "direct",
                "rules": [{"outbound": "direct", "process_name": ["sing-box.exe", "steam.exe"]},
                          {"domain_suffix": ["example.ru"], "outbound": "direct"},
                          {"domain_suffix": ["youtube.com", "instagram.com"], "outbound": "proxy"}]}
    })");
    config["inbounds"][0]["listen_port"] = port;
    config["log"]["output"] = platform::path_to_utf8(log_file);
    return config;
}

// The same for application routing: a TUN inbound beside the mixed one and process rules only.
Json app_routing_config(std::uint16_t port, const std::filesystem::path& log_file) {
    // Starts from the site document and replaces what differs, so the log, the outbounds and the
    // mixed inbound stay the same in both.
    Json config = site_routing_config(port, log_file);
    // Appending puts the TUN inbound at index 1 and leaves the mixed one at index 0, which is the
    // position the expected "inbounds[1]" message of the stack test relies on.
    config["inbounds"].push_back(Json::parse(R"({"address": ["172.19.0.1/30"], "auto_route": true,
        "interface_name": "QuorvelTun", "stack": "system", "strict_route": false, "tag": "tun-in",
        "type": "tun"})"));
    // Replaces the whole rule list, so no domain rule of the site document survives. Rule 1 is
    // then the one that sends listed programs to the tunnel.
    config["route"]["rules"] = Json::parse(R"([{"outbound": "direct", "process_name": ["sing-box.exe"]},
        {"outbound": "proxy", "process_name": ["Telegram.exe", "chrome.exe"]}])");
    config["route"]["final"] = "direct";
    return config;
}

// Returns a reference into the document, so assignments and erases through it change the caller's
// config. It relies on the tunnel being the first outbound, and the reference must not outlive the
// document.
Json& tunnel(Json& config) {
    return config["outbounds"][0];
}

// Each test gets an object of its own and with it a home folder of its own for the configuration
// and the log. check() runs the core to its end on a given text; the derived fixtures add what is
// needed to keep one running.
class StandInCoreTest : public ::testing::Test {
protected:
    std::filesystem::path config_file() const { return home_.root() / "sing-box.json"; }
    std::filesystem::path log_file() const { return home_.root() / "logs" / "core.log"; }

    // The file name is fixed, so a second call in one test replaces the first document. The log
    // folder is made here as well, before a core is given a file that points its log there.
    std::filesystem::path write_config(const std::string& text) const {
        write_bytes(config_file(), text);
        std::filesystem::create_directories(log_file().parent_path());
        return config_file();
    }

    // Takes raw text instead of a Json value so that broken JSON can be passed too. The
    // environment carries the test switches for this one run; by default none is set.
    ProcessOutput check(const std::string& text, const Environment& environment = {}) const {
        return run_program(stand_in_core, {"check", "-c", platform::path_to_utf8(write_config(text))},
                           environment);
    }

    // Reads the file anew on each call, so a condition that polls it sees lines the core has added
    // meanwhile.
    std::string log_text() const { return read_bytes(log_file()); }

    // As a fixture member it outlives the locals of a test body, so a RunningCore held there is
    // ended before the folder object goes.
    TempHome home_;
};

// ---- check ----

struct AcceptedCase {
    // Becomes the last part of the test's name, so it may hold letters, digits and underscores and
    // must be unique within its table.
    const char* name;
    // A function and not a ready document, so the free port is looked up when the test runs and
    // not when the table is built.
    std::function<Json()> config;
};

// StandInCoreTest is already a gtest Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class CheckAcceptsTest : public StandInCoreTest, public ::testing::WithParamInterface<AcceptedCase> {};

// Silence is part of what is checked: a good file must leave both output streams empty, so a
// warning on an accepted file fails the test as well.
TEST_P(CheckAcceptsTest, ExitsZeroAndPrintsNothing) {
    ProcessOutput output = check(encode_pretty(GetParam().config()));
    EXPECT_EQ(output.exit_code, 0) << output.err;
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "");
}

// For documents that are only checked; tests that keep a core running pass log_file() instead, so
// that its log lands in their own folder.
const std::filesystem::path any_log = "core.log";

// Most entries take a document known to be good and vary one aspect, so a failure points at that
// aspect.
INSTANTIATE_TEST_SUITE_P(
    RealisticConfigs, CheckAcceptsTest,
    ::testing::Values(AcceptedCase{"site_routing_with_reality",
                                   [] { return site_routing_config(free_loopback_port(), any_log); }},
                      AcceptedCase{"app_routing_with_tun",
                                   [] { return app_routing_config(free_loopback_port(), any_log); }},
                      AcceptedCase{"app_routing_everything_through_tunnel",
                                   [] {
                                       // With the rule for listed programs gone and "final" set to
                                       // the tunnel, the rule for sing-box.exe is the one left
                                       // that still sends something direct.
                                       Json config = app_routing_config(free_loopback_port(), any_log);
                                       config["route"]["rules"].erase(1);
                                       config["route"]["final"] = "proxy";
                                       return config;
                                   }},
                      AcceptedCase{"plain_tls_without_reality",
                                   [] {
                                       // The utls part stays on purpose: a fingerprint is allowed
                                       // without Reality, while Reality without a fingerprint is
                                       // refused (see reality_without_utls).
                                       Json config = site_routing_config(free_loopback_port(), any_log);
                                       tunnel(config)["tls"].erase("reality");
                                       return config;
                                   }},
                      AcceptedCase{"tls_off_with_fingerprint_kept",
                                   [] {
                                       // Reality is removed before TLS is turned off; the leftover
                                       // server name and fingerprint must be tolerated in a
                                       // disabled tls object.
                                       Json config = site_routing_config(free_loopback_port(), any_log);
                                       tunnel(config)["tls"].erase("reality");
                                       tunnel(config)["tls"]["enabled"] = false;
                                       return config;
                                   }},
                      AcceptedCase{"no_fingerprint_and_no_flow",
                                   [] {
                                       // Reality has to go together with utls, because a Reality
                                       // client without uTLS is one of the refused cases.
                                       Json config = site_routing_config(free_loopback_port(), any_log);
                                       tunnel(config)["tls"].erase("reality");
                                       tunnel(config)["tls"].erase("utls");
                                       tunnel(config).erase("flow");
                                       return config;
                                   }},
                      AcceptedCase{"websocket_transport",
                                   [] {
                                       // Just the type is given, so this also shows that the path
                                       // and headers of a websocket transport may be left out.
                                       Json config = site_routing_config(free_loopback_port(), any_log);
                                       tunnel(config)["transport"] = {{"type", "ws"}};
                                       return config;
                                   }},
                      AcceptedCase{"grpc_transport_and_firefox_fingerprint",
                                   [] {
                                       // The service name is left out here, so it is optional too.
                                       // The second change shows that chrome is not the sole
                                       // accepted fingerprint.
                                       Json config = site_routing_config(free_loopback_port(), any_log);
                                       tunnel(config)["transport"] = {{"type", "grpc"}};
                                       tunnel(config)["tls"]["utls"]["fingerprint"] = "firefox";
                                       return config;
                                   }},
                      AcceptedCase{"log_file_name_without_folder",
                                   [] { return site_routing_config(free_loopback_port(), "core.log"); }}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// One bad file and the part of the message it must cause. The whole message is not compared,
// because it also holds the path of the file, which differs from test to test.
struct RejectedCase {
    const char* name;
    // Gives text and not Json, since one of the cases is a file cut off in the middle of an array.
    std::function<std::string()> file_text;
    const char* reason; // a part of the one-line reason
};

class CheckRejectsTest : public StandInCoreTest, public ::testing::WithParamInterface<RejectedCase> {};

// The core must fail with status 1 and say why in a single line that starts with the file's path
// and holds the expected reason. Both tables of bad files below run through this body.
TEST_P(CheckRejectsTest, ExitsOneWithOneLineReasonOnStandardError) {
    ProcessOutput output = check(GetParam().file_text());
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.out, "");
    // Must stop the test here: for an empty text find() gives npos and size() - 1 wraps round to
    // the same value, so the next comparison would pass.
    ASSERT_FALSE(output.err.empty());
    // The first line break must be the last character. For "bad\n" both sides are 3; a second line
    // makes the left side smaller, and a missing line break makes it npos.
    EXPECT_EQ(output.err.find('\n'), output.err.size() - 1) << output.err;
    EXPECT_NE(output.err.find(GetParam().reason), std::string::npos) << output.err;
    EXPECT_TRUE(output.err.starts_with("decode config at " + platform::path_to_utf8(config_file()) + ": "))
        << output.err;
}

// Wraps one edit of the good site document into a case's file_text. The edit is captured by value
// because the returned function outlives this call, and each call builds a new document, so cases
// cannot affect one another.
std::function<std::string()> changed(std::function<void(Json&)> change) {
    return [change] {
        Json config = site_routing_config(free_loopback_port(), any_log);
        change(config);
        return encode_pretty(config);
    };
}

// Indexes in the messages count from zero, so route.rules[2] is the rule for the tunnelled
// domains. A domain list that is present but empty counts as no condition, and the port cases
// cover both a number above 65535 and a number written as text.
INSTANTIATE_TEST_SUITE_P(
    BadConfigs, CheckRejectsTest,
    ::testing::Values(
        RejectedCase{"not_json", [] { return std::string("{\"inbounds\": ["); }, "parse error"},
        RejectedCase{"not_an_object", [] { return std::string("[]"); }, "must be a JSON object"},
        RejectedCase{"unknown_top_level_field", changed([](Json& c) { c["inbound"] = Json::array(); }),
                     "unknown field \"inbound\""},
        RejectedCase{"unknown_outbound_type", changed([](Json& c) { tunnel(c)["type"] = "foo"; }),
                     "unknown outbound type: foo"},
        RejectedCase{"unknown_inbound_type", changed([](Json& c) { c["inbounds"][0]["type"] = "mixd"; }),
                     "unknown inbound type: mixd"},
        RejectedCase{"duplicate_outbound_tag", changed([](Json& c) { c["outbounds"][2]["tag"] = "direct"; }),
                     "duplicate outbound tag: direct"},
        RejectedCase{"rule_naming_missing_outbound",
                     changed([](Json& c) { c["route"]["rules"][2]["outbound"] = "tunnel"; }),
                     "route.rules[2].outbound: outbound not found: tunnel"},
        RejectedCase{"final_naming_missing_outbound", changed([](Json& c) { c["route"]["final"] = "vpn"; }),
                     "default outbound not found: vpn"},
        RejectedCase{"rule_without_conditions",
                     changed([](Json& c) { c["route"]["rules"][1]["domain_suffix"] = Json::array(); }),
                     "route.rules[1]: missing conditions"},
        RejectedCase{"bad_flow", changed([](Json& c) { tunnel(c)["flow"] = "xtls-rprx-direct"; }),
                     "unsupported flow: xtls-rprx-direct"},
        RejectedCase{"bad_transport", changed([](Json& c) {
                         // The nested braces make an object with one member, {"type": "tcp"}, and
                         // not a list of two strings.
                         tunnel(c)["transport"] = {{"type", "tcp"}};
                     }),
                     "unknown transport type: tcp"},
        RejectedCase{"bad_fingerprint",
                     changed([](Json& c) { tunnel(c)["tls"]["utls"]["fingerprint"] = "netscape"; }),
                     "unknown uTLS fingerprint: netscape"},
        RejectedCase{"reality_without_utls", changed([](Json& c) { tunnel(c)["tls"].erase("utls"); }),
                     "uTLS is required by reality client"},
        RejectedCase{"listen_port_out_of_range",
                     changed([](Json& c) { c["inbounds"][0]["listen_port"] = 70000; }),
                     "inbounds[0].listen_port: must be a number from 0 to 65535"},
        RejectedCase{"listen_port_as_text",
                     changed([](Json& c) { c["inbounds"][0]["listen_port"] = "8080"; }),
                     "inbounds[0].listen_port"},
        RejectedCase{"unknown_log_level", changed([](Json& c) { c["log"]["level"] = "verbose"; }),
                     "unknown log level: verbose"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// The core decodes its file strictly: an unknown member or one of the wrong type is refused. Every
// object the backend writes is covered.
std::function<std::string()> backend_document(std::function<void(Json&)> change) {
    // Starts from what build_singbox_config really writes, unlike changed(), which edits the
    // handwritten site document. That brings in objects the latter lacks, such as dns and the
    // resolver settings.
    return [change] {
        VlessLink link;
        link.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
        link.host = "vpn.example.com";
        link.port = 443;
        // Websocket, Reality, a fingerprint, a host header and ALPN are asked for together so that
        // the transport, headers, reality, utls and alpn members exist for the cases to spoil.
        link.type = "ws";
        link.security = "reality";
        link.pbk = "KEY";
        link.fp = "chrome";
        link.path = "/ws";
        link.host_header = "cdn.example.com";
        link.alpn = "h2";
        AppConfig config;
        // Listed applications need the TUN inbound, which the cases expect at inbounds[1], and a
        // rule by program name, which they expect at dns.rules[1].
        config.routing_mode = routing_mode_selected_apps;
        config.mode_all_vpn_except_direct_apps = false;
        config.vpn_apps = {"Telegram"};
        Json document =
            build_singbox_config(link, config, {CoreVersion{1, 12, 0}, "quorvel_backend", any_control_api});
        // The edit comes after the build, so it spoils the finished document and the builder has
        // no chance to drop or correct it.
        change(document);
        return encode_pretty(document);
    };
}

// A second table for the same test body. The cases depend on positions in the backend's document,
// for example dns.servers[1] for the server with a detour; if the builder reorders its output, the
// indexes and the expected messages here have to follow.
INSTANTIATE_TEST_SUITE_P(
    StrictDecoding, CheckRejectsTest,
    ::testing::Values(
        RejectedCase{"unknown_mixed_inbound_member",
                     backend_document([](Json& c) { c["inbounds"][0]["sniff"] = true; }),
                     "unknown field \"sniff\""},
        RejectedCase{"unknown_tun_member",
                     backend_document([](Json& c) { c["inbounds"][1]["inet4_addr"] = "x"; }),
                     "inbounds[1]: unknown field \"inet4_addr\""},
        RejectedCase{"tun_flag_as_text",
                     backend_document([](Json& c) { c["inbounds"][1]["strict_route"] = "yes"; }),
                     "inbounds[1].strict_route: must be true or false"},
        RejectedCase{"tun_address_not_a_prefix",
                     backend_document([](Json& c) { c["inbounds"][1]["address"][1] = "fd51::1"; }),
                     "invalid address prefix: fd51::1"},
        RejectedCase{"unknown_vless_member",
                     backend_document([](Json& c) { tunnel(c)["encryption"] = "none"; }),
                     "outbounds[0]: unknown field \"encryption\""},
        RejectedCase{"unknown_direct_member",
                     backend_document([](Json& c) { c["outbounds"][1]["server"] = "x"; }),
                     "outbounds[1]: unknown field \"server\""},
        RejectedCase{"unknown_tls_member",
                     backend_document([](Json& c) { tunnel(c)["tls"]["fingerprint"] = "x"; }),
                     "outbounds[0].tls: unknown field \"fingerprint\""},
        RejectedCase{"alpn_as_number", backend_document([](Json& c) { tunnel(c)["tls"]["alpn"] = 2; }),
                     "outbounds[0].tls.alpn"},
        RejectedCase{"unknown_utls_member",
                     backend_document([](Json& c) { tunnel(c)["tls"]["utls"]["fp"] = "chrome"; }),
                     "outbounds[0].tls.utls: unknown field \"fp\""},
        RejectedCase{"unknown_reality_member",
                     backend_document([](Json& c) { tunnel(c)["tls"]["reality"]["sid"] = "ab"; }),
                     "outbounds[0].tls.reality: unknown field \"sid\""},
        RejectedCase{"ws_host_member_belongs_in_headers",
                     backend_document([](Json& c) { tunnel(c)["transport"]["host"] = "cdn.example.com"; }),
                     "outbounds[0].transport: unknown field \"host\""},
        RejectedCase{"ws_path_as_list",
                     backend_document([](Json& c) { tunnel(c)["transport"]["path"] = {"/ws"}; }),
                     "outbounds[0].transport.path: must be a string"},
        RejectedCase{"ws_headers_as_text",
                     backend_document([](Json& c) { tunnel(c)["transport"]["headers"] = "Host: x"; }),
                     "outbounds[0].transport.headers: must be a JSON object"},
        RejectedCase{"grpc_service_name_in_link_spelling", backend_document([](Json& c) {
                         // Replaces the whole transport object, so no websocket path or headers
                         // remain to be refused first and the misspelt member is what the check
                         // meets.
                         tunnel(c)["transport"] = {{"type", "grpc"}, {"serviceName", "x"}};
                     }),
                     "outbounds[0].transport: unknown field \"serviceName\""},
        RejectedCase{"resolver_naming_missing_dns_server",
                     backend_document([](Json& c) { tunnel(c)["domain_resolver"] = "system"; }),
                     "outbounds[0].domain_resolver: DNS server not found: system"},
        RejectedCase{"unknown_route_member", backend_document([](Json& c) { c["route"]["sniff"] = true; }),
                     "route: unknown field \"sniff\""},
        RejectedCase{"default_resolver_naming_missing_dns_server",
                     backend_document([](Json& c) { c["route"]["default_domain_resolver"] = "remote"; }),
                     "route.default_domain_resolver: DNS server not found: remote"},
        RejectedCase{"unknown_rule_member",
                     backend_document([](Json& c) { c["route"]["rules"][0]["sniff"] = true; }),
                     "route.rules[0]: unknown field \"sniff\""},
        RejectedCase{"unknown_rule_action",
                     backend_document([](Json& c) { c["route"]["rules"][1]["action"] = "hijack_dns"; }),
                     "route.rules[1].action: unknown rule action: hijack_dns"},
        RejectedCase{"unknown_dns_member",
                     backend_document([](Json& c) { c["dns"]["server"] = "local-dns"; }),
                     "dns: unknown field \"server\""},
        RejectedCase{"legacy_dns_server", backend_document([](Json& c) {
                         // Replaces the whole server entry, so the result has an address but
                         // neither type nor tag, which is what must be recognised as the legacy
                         // form. Adding an address to a server of the present form gives another
                         // message, as the next case shows.
                         c["dns"]["servers"][0] = {{"address", "local"}};
                     }),
                     "dns.servers[0]: legacy DNS server format"},
        RejectedCase{"unknown_dns_server_member",
                     backend_document([](Json& c) { c["dns"]["servers"][1]["address"] = "tcp://1.1.1.1"; }),
                     "dns.servers[1]: unknown field \"address\""},
        RejectedCase{"dns_detour_naming_missing_outbound",
                     backend_document([](Json& c) { c["dns"]["servers"][1]["detour"] = "vpn"; }),
                     "dns.servers[1].detour: outbound not found: vpn"},
        RejectedCase{"dns_rule_naming_missing_server",
                     backend_document([](Json& c) { c["dns"]["rules"][0]["server"] = "google"; }),
                     "dns.rules[0].server: DNS server not found: google"},
        RejectedCase{"dns_rule_process_as_number",
                     backend_document([](Json& c) { c["dns"]["rules"][1]["process_name"] = 7; }),
                     "dns.rules[1].process_name"},
        RejectedCase{"dns_final_naming_missing_server",
                     backend_document([](Json& c) { c["dns"]["final"] = "x"; }),
                     "dns.final: DNS server not found: x"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Every document the backend writes, in each routing mode, for each transport and core version,
// passes the check of a core that claims that version.
struct DocumentCase {
    const char* name;
    // Goes unchanged into AppConfig::routing_mode, so it must be spelt as the backend's settings
    // spell it: proxy_domains or selected_apps.
    std::string routing_mode;
    // Sets mode_all_vpn_except_direct_apps. The site cases leave it false; for selected
    // applications it chooses between listed programs and everything.
    bool everything_through_tunnel;
    std::string transport;
    std::string security;
    CoreVersion version;
};

// Shares the check() helper with the other fixtures and differs in its parameter, a combination of
// backend settings instead of a file.
class BackendDocumentTest : public StandInCoreTest, public ::testing::WithParamInterface<DocumentCase> {};

// Builds a document from the case, lets the core of the same version check it and expects success.
// Because that check refuses unknown members, it also catches a member written for the wrong
// version or the wrong transport.
TEST_P(BackendDocumentTest, IsAcceptedByTheCoreOfItsVersion) {
    const auto& c = GetParam();
    VlessLink link;
    link.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    link.host = "vpn.example.com";
    link.port = 443;
    // The link fields below are filled whatever the transport is, for example both a path and a
    // service name. The builder must pick those that belong to the transport, since a stray one
    // would be refused.
    link.type = c.transport;
    link.security = c.security;
    link.pbk = "KEY";
    link.fp = "";
    link.path = "/tunnel";
    link.host_header = "cdn.example.com";
    link.service_name = "TunService";
    link.alpn = "h2,http/1.1";
    AppConfig config;
    config.routing_mode = c.routing_mode;
    config.mode_all_vpn_except_direct_apps = c.everything_through_tunnel;
    // The application and both domain lists are filled for every mode too, so the builder has to
    // choose by mode which of them it uses.
    config.vpn_apps = {"Telegram"};
    config.vpn_domains = {"youtube.com"};
    config.direct_domains = {"ru"};
    // Gives the form the version switch takes: {1, 14, 2} becomes "1.14.2".
    const std::string version = std::to_string(c.version.major) + "." + std::to_string(c.version.minor) +
                                "." + std::to_string(c.version.patch);
    // No control API is requested here, in contrast to backend_document, so these cases cover
    // documents built without that access.
    ProcessOutput output =
        check(encode_pretty(build_singbox_config(link, config, {c.version, "quorvel_backend", std::nullopt})),
              {{"QUORVEL_STAND_IN_VERSION", version}});
    EXPECT_EQ(output.exit_code, 0) << output.err;
}

// The entries for 1.17.0 use selected applications on purpose: a core from that version on refuses
// "stack" in a TUN inbound, so they pass only if the builder leaves that member out.
INSTANTIATE_TEST_SUITE_P(
    Variants, BackendDocumentTest,
    ::testing::Values(
        DocumentCase{"SitesRealityTcp", "proxy_domains", false, "tcp", "reality", {1, 12, 0}},
        DocumentCase{"SitesTlsWs", "proxy_domains", false, "ws", "tls", {1, 13, 0}},
        DocumentCase{"EverythingRealityGrpc", "selected_apps", true, "grpc", "reality", {1, 12, 0}},
        DocumentCase{"EverythingTlsHttpUpgrade", "selected_apps", true, "httpupgrade", "tls", {1, 14, 2}},
        DocumentCase{"ListedNoneHttp", "selected_apps", false, "http", "none", {1, 15, 0}},
        DocumentCase{"ListedRealityRawOn117", "selected_apps", false, "raw", "reality", {1, 17, 0}},
        DocumentCase{"EverythingQuicOn117", "selected_apps", true, "quic", "tls", {1, 17, 0}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Checks both sides of the version limit with one document, whose handwritten TUN inbound has
// "stack": 1.17.0 must refuse it and 1.16.3 must accept it. Since nothing else changes, the
// version alone decides.
TEST_F(StandInCoreTest, StackIsRefusedByACoreFrom117On) {
    Json document = app_routing_config(free_loopback_port(), any_log);
    ProcessOutput output = check(encode_pretty(document), {{"QUORVEL_STAND_IN_VERSION", "1.17.0"}});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find("inbounds[1]: unknown field \"stack\""), std::string::npos) << output.err;
    EXPECT_EQ(check(encode_pretty(document), {{"QUORVEL_STAND_IN_VERSION", "1.16.3"}}).exit_code, 0);
}

// The document is a good one, so the failure can come from the switch alone. The output must be
// exactly the given text and a line break, without the "decode config at" prefix of real findings.
TEST_F(StandInCoreTest, CheckFailSwitchFailsAGoodFileWithThatMessage) {
    ProcessOutput output = check(encode_pretty(site_routing_config(free_loopback_port(), any_log)),
                                 {{"QUORVEL_STAND_IN_CHECK_FAIL", "forced failure for a test"}});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.err, "forced failure for a test\n");
}

TEST_F(StandInCoreTest, CheckOfAMissingFileFails) {
    // Calls the program directly, because check() would first write a configuration file. Nothing
    // creates none.json in the test's home folder.
    ProcessOutput output =
        run_program(stand_in_core, {"check", "-c", platform::path_to_utf8(home_.root() / "none.json")});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find("read config at"), std::string::npos) << output.err;
}

// The backend gives the core's flag that turns colour codes off on every command line; the
// stand-in takes it wherever it stands.
TEST_F(StandInCoreTest, TheDisableColourFlagIsTakenAnywhereOnTheCommandLine) {
    // Written once and used for the three runs, so they differ in nothing but the place of the
    // flag.
    auto file = platform::path_to_utf8(
        write_config(encode_pretty(site_routing_config(free_loopback_port(), any_log))));
    // The flag stands before the command, between the command and its option, and after the file
    // name.
    for (const auto& words :
         std::vector<std::vector<std::string>>{{"--disable-color", "check", "-c", file},
                                               {"check", "--disable-color", "-c", file},
                                               {"check", "-c", file, "--disable-color"}}) {
        ProcessOutput output = run_program(stand_in_core, words);
        // The first two words are enough to tell the three command lines apart when one of them
        // fails.
        EXPECT_EQ(output.exit_code, 0) << words[0] << " " << words[1] << ": " << output.err;
        EXPECT_EQ(output.err, "");
    }
}

// An unknown first word must end in failure with a usage text; without the status a caller could
// take a mistyped command for success.
TEST_F(StandInCoreTest, UnknownCommandLineFailsWithUsage) {
    ProcessOutput output = run_program(stand_in_core, {"frobnicate"});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find("usage:"), std::string::npos);
}

// ---- run ----

// A loopback server for the far end of proxied connections: echo sends back everything until
// the client stops sending; http answers one request with its request line as the body; peer
// sends the address the connection came from and closes.
class LoopbackServer {
public:
    // Selects the handler that accept_loop runs for a connection; one server object plays one part
    // for its whole life.
    enum class Kind { echo, http, peer };

    // When the constructor returns, the server listens and port() is valid, so a test can put the
    // number into a connect-to table straight away.
    explicit LoopbackServer(Kind kind) : kind_(kind) {
        // Close-on-exec matters because the tests start other programs: a core that inherited this
        // socket would keep the port open after the server is gone.
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The address still has port 0, so bind lets the system pick a free port and getsockname
        // reads back which one. The calls run from left to right and stop at the first failure.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listen_fd_, SOMAXCONN) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("loopback server cannot listen");
        }
        // The system reports the port in network byte order; port() hands it out in host order.
        port_ = ntohs(address.sin_port);
        // The thread starts last, because its loop uses the listening socket set up above.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    // Copying is ruled out: the threads hold a pointer to this object, and two owners would close
    // the same socket.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() {
        // The order matters. The flag goes up before the shutdown wakes the acceptor, the acceptor
        // is joined before connections_ is walked because it adds to that list, and the descriptor
        // is closed last so that its number cannot be reused while a thread still polls it.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& connection : connections_) {
            // A connection thread ends by itself when its client closes or stays silent for the
            // length of patience, so this join may take that long if a client still holds its
            // connection open.
            connection.join();
        }
        ::close(listen_fd_);
    }

    std::uint16_t port() const { return port_; }

private:
    // Runs on the acceptor thread and gives each client a thread of its own, so a slow connection
    // does not hold up the next one.
    void accept_loop() {
        while (!stopping_) {
            // The wait is cut into 100 ms slices so that the stop flag is looked at regularly even
            // when no client comes.
            pollfd waiting{listen_fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) {
                continue;
            }
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Accepting can fail, for instance once the destructor has shut the socket down; going
            // round again leads back to the test of the flag.
            if (client < 0) {
                continue;
            }
            // The client descriptor is captured by value, since the variable ends with this turn
            // of the loop. The thread owns the descriptor and closes it after whichever handler
            // ran.
            connections_.emplace_back([this, client] {
                if (kind_ == Kind::peer) {
                    tell_peer(client);
                } else {
                    kind_ == Kind::echo ? echo(client) : answer_http(client);
                }
                ::close(client);
            });
        }
    }

    // Appends what one recv gives, up to 4096 bytes, and returns true. End of stream, an error and
    // silence for the length of patience all give false, so callers cannot tell them apart and
    // simply stop.
    static bool receive_some(int fd, std::string& into) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    // Ends when the client shuts its sending side, which is why socks5_exchange does that before
    // it reads to the end. MSG_NOSIGNAL keeps a client that has already gone from ending the test
    // program with SIGPIPE.
    static void echo(int fd) {
        std::string chunk;
        while (receive_some(fd, chunk)) {
            ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            // receive_some appends, so without this the bytes already sent would go out again with
            // the next chunk.
            chunk.clear();
        }
    }

    static void answer_http(int fd) {
        std::string request;
        // The head may arrive in pieces, so reading goes on until the blank line that ends it. If
        // the client stops earlier, the answer is made from what has come so far.
        while (request.find("\r\n\r\n") == std::string::npos && receive_some(fd, request)) {
        }
        // The body is the request line, marked when the proxy did not ask for one request only.
        bool closes = request.find("\r\nConnection: close\r\n") != std::string::npos;
        // A request for /path?q=1 that carries "Connection: close" gives "GET /path?q=1 HTTP/1.1"
        // as the body; without that header " (keep-alive)" follows, which makes the forwarding
        // test fail visibly.
        std::string body = request.substr(0, request.find("\r\n")) + (closes ? "" : " (keep-alive)");
        // The length is taken after the marker has been added, so it matches the body in both
        // forms.
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    // Reads nothing from the client and speaks first. A routing test can therefore send an empty
    // payload and still learn from which local address the core connected.
    static void tell_peer(int fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        // Starts filled with zeros, so if the address cannot be read the text is empty and nothing
        // is sent. INET_ADDRSTRLEN has room for the longest IPv4 address and its terminator.
        char text[INET_ADDRSTRLEN] = {};
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
        }
        ::send(fd, text, std::strlen(text), MSG_NOSIGNAL);
    }

    Kind kind_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the thread that destroys the server and read by the acceptor thread, hence
    // atomic.
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    // Needs no lock: until it is joined the acceptor alone adds to the list, and after that the
    // destructor alone reads it. Finished threads stay in it until then.
    std::vector<std::thread> connections_;
};

// Opens a real connection and closes it at once, so a listening core sees a client that says
// nothing and leaves. It reports the state at this moment and does not wait.
bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// A SOCKS5 CONNECT to `host` (a domain name, or an IPv4 literal sent as an address) on
// `port`, then `payload` with our sending side shut. Returns the reply code and what came back.
struct SocksResult {
    // Stays -1 if no complete SOCKS reply came: the proxy did not listen, it refused the greeting,
    // or its answer was cut short. Tests can therefore tell that from a refusal with a code.
    int reply = -1;
    std::string received;
};

// With `while_open`, the echo of the payload is awaited and `while_open` runs before our side is
// shut: the connection is still live for it.
SocksResult socks5_exchange(std::uint16_t proxy_port, const std::string& host, std::uint16_t port,
                            const std::string& payload, const std::function<void()>& while_open = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(proxy_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SocksResult result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return result;
    }
    // Reads until size bytes are there and returns fewer when the peer closes, fails or stays
    // silent too long, so callers compare the length.
    auto receive_exact = [fd](std::size_t size) {
        std::string data;
        char buffer[256];
        while (data.size() < size) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) {
                break;
            }
            // Asks for no more than is still missing, so bytes that belong to the next step, such
            // as tunnelled data right behind the SOCKS reply, stay in the socket.
            ssize_t got = ::recv(fd, buffer, std::min(sizeof(buffer), size - data.size()), 0);
            if (got <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(got));
        }
        return data;
    };
    // Version 5, one method offered, method 0, which means no authentication. The braces make a
    // string of these three bytes.
    std::string greeting{5, 1, 0};
    ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    // The answer must be version 5 with method 0 chosen. The braces matter: std::string{5, 0} is
    // the two bytes 5 and 0, while with round brackets it would be five zero characters.
    if (receive_exact(2) != std::string{5, 0}) {
        ::close(fd);
        return result;
    }
    // Version 5, command 1 for CONNECT and a reserved zero; address type, address and port follow.
    std::string request{5, 1, 0};
    in_addr ipv4{};
    // A host that reads as a dotted IPv4 address goes out as address type 1 with its four bytes,
    // which inet_pton already gives in network order.
    if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) {
        request += '\x01';
        request.append(reinterpret_cast<const char*>(&ipv4), sizeof(ipv4));
    } else {
        request += '\x03';
        // Address type 3 has a single length byte before the name, so the host may be at most 255
        // bytes long.
        request += static_cast<char>(host.size());
        request += host;
    }
    // The port goes out high byte first: 443 is 0x01BB and is sent as 1 and 187.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Ten bytes are a reply with an IPv4 bound address: four fixed bytes, four of address and two
    // of port.
    std::string reply = receive_exact(10);
    if (reply.size() == 10) {
        // The second byte is the reply code. The cast through unsigned char keeps codes from 128
        // up from turning negative and being mixed up with -1.
        result.reply = static_cast<unsigned char>(reply[1]);
    }
    // After a refusal there is no tunnel, so no payload is sent and received stays empty.
    if (result.reply == 0) {
        ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
        if (while_open) {
            // Once the whole echo is back, the core has carried the payload both ways and the
            // connection is still open, so the callback can look at exact byte counts.
            result.received = receive_exact(payload.size());
            while_open();
        }
        ::shutdown(fd, SHUT_WR);
        std::string chunk;
        // Reads one byte at a time up to the end of the stream, since the amount is not known
        // here. After a callback this adds whatever came behind the awaited echo.
        while (!(chunk = receive_exact(1)).empty()) {
            result.received += chunk;
        }
    }
    ::close(fd);
    return result;
}

// The stand-in core running with a configuration file, ended by SIGTERM when the object goes.
class RunningCore {
public:
    RunningCore(const std::filesystem::path& config_file, const Environment& environment)
        : pid_(spawn_detached(stand_in_core, {"run", "-c", platform::path_to_utf8(config_file)},
                              environment)) {}
    // A copy would signal the same process a second time, so copying is ruled out; tests pass the
    // object on through unique_ptr.
    RunningCore(const RunningCore&) = delete;
    RunningCore& operator=(const RunningCore&) = delete;
    ~RunningCore() {
        // Without an exit status the process may still be running. One that is known to have ended
        // gets no signal, since its number may by then belong to another process.
        if (!exit_code_) {
            terminate();
        }
        // Still empty means that SIGTERM did not end the process in time. SIGKILL cannot be
        // caught, so no core stays behind to hold a port that a later test may get.
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            wait_for_exit(pid_, patience);
        }
    }

    // Asks the core to stop and waits for it. The result is empty if it has not ended within
    // patience, so comparing it with 0 checks both that it ended and how.
    std::optional<int> terminate() {
        ::kill(pid_, SIGTERM);
        exit_code_ = wait_for_exit(pid_, patience);
        return exit_code_;
    }
    // Sends no signal: it is for a core that is expected to end by itself.
    std::optional<int> wait() {
        exit_code_ = wait_for_exit(pid_, patience);
        return exit_code_;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
    // Empty until terminate() or wait() has seen the process end; the destructor decides by it
    // whether a signal is still needed.
    std::optional<int> exit_code_;
};

// Adds a core that stays up. Tests hold the pointer from start() as a local, so leaving the scope
// stops the core.
class StandInCoreRunTest : public StandInCoreTest {
protected:
    // Starts the core on a free port with the connect-to table and waits until it listens.
    std::unique_ptr<RunningCore> start(const std::string& connect_to, Json config = Json()) {
        // A default Json is null and stands for the site document. A caller's own document must
        // listen on proxy_port_, because that is the port the wait below tries.
        if (config.is_null()) {
            config = site_routing_config(proxy_port_, log_file());
        }
        auto core = std::make_unique<RunningCore>(write_config(encode_pretty(config)),
                                                  Environment{{"QUORVEL_STAND_IN_CONNECT_TO", connect_to}});
        // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be
        // used in a function that returns one. The test then goes on and fails at its first
        // exchange.
        EXPECT_TRUE(eventually([this] { return accepts_connections(proxy_port_); }));
        return core;
    }

    // Picked once for each test object, before any core starts, so the document and the client
    // calls agree on it.
    std::uint16_t proxy_port_ = free_loopback_port();
};

TEST_F(StandInCoreRunTest, Socks5ResolvesADomainNameThroughTheConnectToTable) {
    // Declared before the core so that it is destroyed after it: the core's connections are then
    // closed and the server's threads do not have to wait out their timeout.
    LoopbackServer echo(LoopbackServer::Kind::echo);
    auto core = start("echo.test:443:127.0.0.1:" + std::to_string(echo.port()));
    SocksResult result = socks5_exchange(proxy_port_, "echo.test", 443, "hello through socks");
    EXPECT_EQ(result.reply, 0);
    EXPECT_EQ(result.received, "hello through socks");
}

TEST_F(StandInCoreRunTest, Socks5AddressDestinationMatchesAnEntryWithEmptyHost) {
    LoopbackServer echo(LoopbackServer::Kind::echo);
    // Two entries separated by a comma. The first matches neither host nor port; the second has an
    // empty host and so takes any destination on port 8443, even one given as an address.
    auto core = start("other.test:80:127.0.0.1:1,:8443:127.0.0.1:" + std::to_string(echo.port()));
    SocksResult result = socks5_exchange(proxy_port_, "203.0.113.7", 8443, "by address");
    EXPECT_EQ(result.reply, 0);
    EXPECT_EQ(result.received, "by address");
}

TEST_F(StandInCoreRunTest, Socks5DestinationWithoutEntryIsRefusedAsNotAllowed) {
    LoopbackServer echo(LoopbackServer::Kind::echo);
    auto core = start("echo.test:443:127.0.0.1:" + std::to_string(echo.port()));
    // The name is listed but with another port; the next request has the listed port with another
    // name. Both parts must match, and a miss gives SOCKS code 2, not allowed by the rules.
    EXPECT_EQ(socks5_exchange(proxy_port_, "echo.test", 80, "x").reply, 2);
    EXPECT_EQ(socks5_exchange(proxy_port_, "elsewhere.test", 443, "x").reply, 2);
    // The outbound is named even though the connection is refused, so the log still shows which
    // way the rules had chosen.
    EXPECT_NE(log_text().find("elsewhere.test:443 through outbound/direct[direct] refused"),
              std::string::npos)
        << log_text();
}

// ---- routing by the configuration ----
// The site-routing file routes youtube.com and instagram.com to the tunnel, example.ru and the
// programs sing-box.exe and steam.exe direct, and everything else by "final" direct.

struct RouteCase {
    const char* name;
    // Edits the site document before the core starts; an empty function keeps the rules as they
    // are.
    std::function<void(Json&)> change;
    std::string host;
    std::string source; // the address the far end saw: 127.0.0.2 is the tunnel's
};

class StandInCoreRouting : public StandInCoreRunTest, public ::testing::WithParamInterface<RouteCase> {};

// The connect-to entry has no host, so every name on port 443 reaches the same peer server. What
// differs between the cases is the source address that server reports, which shows whether the
// tunnel or the direct outbound carried the connection.
TEST_P(StandInCoreRouting, SendsTheConnectionTheWayTheRulesSay) {
    LoopbackServer peer(LoopbackServer::Kind::peer);
    Json config = site_routing_config(proxy_port_, log_file());
    // Applied to a document that already has the port and log file of this test, so the cases need
    // to touch nothing but the route.
    GetParam().change(config);
    auto core = start(":443:127.0.0.1:" + std::to_string(peer.port()), config);
    SocksResult result = socks5_exchange(proxy_port_, GetParam().host, 443, "");
    EXPECT_EQ(result.reply, 0);
    EXPECT_EQ(result.received, GetParam().source) << log_text();
}

// The name of this test program, as the stand-in finds the owner of a connection.
std::string own_image() {
    // The SOCKS client runs inside this process, so a process_name rule with this file name must
    // match its connections.
    return platform::path_to_utf8(platform::executable_path()->filename());
}

// Rule 0 of the site document names programs that are not this one, so cases may replace it
// without losing the domain rules behind it. Names such as other.test match no domain rule and
// fall through to "final" unless the changed rule takes them.
INSTANTIATE_TEST_SUITE_P(
    Rules, StandInCoreRouting,
    ::testing::Values(
        RouteCase{"FinalDirect", [](Json&) {}, "other.test", "127.0.0.1"},
        RouteCase{"DomainSuffixToTunnel", [](Json&) {}, "www.youtube.com", "127.0.0.2"},
        RouteCase{"DomainSuffixMatchesTheNameItself", [](Json&) {}, "youtube.com", "127.0.0.2"},
        RouteCase{"DomainSuffixNeedsALabelBoundary", [](Json&) {}, "notyoutube.com", "127.0.0.1"},
        RouteCase{"DomainSuffixIgnoresLetterCase", [](Json&) {}, "WWW.YouTube.COM", "127.0.0.2"},
        RouteCase{"AddressHasNoName", [](Json&) {}, "203.0.113.9", "127.0.0.1"},
        RouteCase{"FinalTunnel", [](Json& c) { c["route"]["final"] = "proxy"; }, "other.test", "127.0.0.2"},
        RouteCase{"FirstMatchingRuleWins",
                  [](Json& c) {
                      // Put in front of the rule that sends youtube.com to the tunnel, which is
                      // still there further down. Both match, so the direct source address shows
                      // that the first one decided.
                      c["route"]["rules"].insert(
                          c["route"]["rules"].begin(),
                          Json{{"domain_suffix", {"youtube.com"}}, {"outbound", "direct"}});
                  },
                  "www.youtube.com", "127.0.0.1"},
        RouteCase{"ProcessNameOfTheConnectingProgram",
                  [](Json& c) {
                      c["route"]["rules"][0] = Json{{"process_name", {own_image()}}, {"outbound", "proxy"}};
                  },
                  "other.test", "127.0.0.2"},
        RouteCase{"ProcessAndDomainMustBothHold",
                  [](Json& c) {
                      // The program name matches but other.test is not ipwho.is, so the rule as a
                      // whole must not apply and "final" sends the connection direct.
                      c["route"]["rules"][0] = Json{
                          {"process_name", {own_image()}}, {"domain", {"ipwho.is"}}, {"outbound", "proxy"}};
                  },
                  "other.test", "127.0.0.1"},
        RouteCase{"ProcessAndDomainBothHolding",
                  [](Json& c) {
                      // The same rule as in the case before; now the requested name fits as well
                      // and the tunnel's address must appear.
                      c["route"]["rules"][0] = Json{
                          {"process_name", {own_image()}}, {"domain", {"ipwho.is"}}, {"outbound", "proxy"}};
                  },
                  "ipwho.is", "127.0.0.2"},
        RouteCase{"OtherProcessNameDoesNotMatch",
                  [](Json& c) {
                      // Pairs with ProcessNameOfTheConnectingProgram: with a foreign program name
                      // the same kind of rule must leave the connection to "final".
                      c["route"]["rules"][0] = Json{{"process_name", {"steam.exe"}}, {"outbound", "proxy"}};
                  },
                  "other.test", "127.0.0.1"},
        RouteCase{"InboundTag",
                  [](Json& c) {
                      c["route"]["rules"][0] = Json{{"inbound", {"mixed-in"}}, {"outbound", "proxy"}};
                  },
                  "other.test", "127.0.0.2"},
        RouteCase{"OtherInboundTag",
                  [](Json& c) {
                      c["route"]["rules"][0] = Json{{"inbound", {"tun-in"}}, {"outbound", "proxy"}};
                  },
                  "other.test", "127.0.0.1"},
        RouteCase{"ActionsOtherThanRouteArePassedOver",
                  [](Json& c) {
                      c["route"]["rules"][0] = Json{{"inbound", {"mixed-in"}}, {"action", "sniff"}};
                      c["route"]["final"] = "proxy";
                  },
                  "other.test", "127.0.0.2"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(StandInCoreRunTest, BlockedAndDeadTunnelConnectionsAreRefused) {
    LoopbackServer peer(LoopbackServer::Kind::peer);
    Json config = site_routing_config(proxy_port_, log_file());
    // Goes to the end of the list, which is enough because no earlier rule matches blocked.test.
    // Its port is in the connect-to table, so the refusal comes from the block outbound and not
    // from a missing entry.
    config["route"]["rules"].push_back(Json{{"domain", {"blocked.test"}}, {"outbound", "block"}});
    auto table = ":443:127.0.0.1:" + std::to_string(peer.port());
    {
        // The inner scope ends the first core before the second one is started with a changed
        // file.
        auto core = start(table, config);
        EXPECT_EQ(socks5_exchange(proxy_port_, "blocked.test", 443, "").reply, 2);
    }
    // A new port, so the second core does not depend on the old one being free again at once; the
    // document has to follow, as it is written anew.
    proxy_port_ = free_loopback_port();
    config["inbounds"][0]["listen_port"] = proxy_port_;
    // Built by hand because start() passes nothing but the connect-to table, and this run also
    // needs the switch that takes the tunnel down.
    auto core = std::make_unique<RunningCore>(
        write_config(encode_pretty(config)),
        Environment{{"QUORVEL_STAND_IN_CONNECT_TO", table}, {"QUORVEL_STAND_IN_TUNNEL_DOWN", "1"}});
    ASSERT_TRUE(eventually([this] { return accepts_connections(proxy_port_); }));
    // Code 5, connection refused, in contrast to code 2 for blocked or unlisted destinations. The
    // next line shows that direct connections go on working while the tunnel is down.
    EXPECT_EQ(socks5_exchange(proxy_port_, "www.youtube.com", 443, "").reply, 5);
    EXPECT_EQ(socks5_exchange(proxy_port_, "other.test", 443, "").received, "127.0.0.1");
    EXPECT_NE(log_text().find("the tunnel is down"), std::string::npos) << log_text();
}

TEST_F(StandInCoreRunTest, OnlyItsOwnConnectToTableCounts) {
    LoopbackServer echo(LoopbackServer::Kind::echo);
    // The variable lacks STAND_IN in its name. Its entry would fit the request exactly, so the
    // refusal with code 2 shows that the core does not read it.
    Environment environment{{"QUORVEL_CONNECT_TO", "echo.test:443:127.0.0.1:" + std::to_string(echo.port())}};
    auto core = std::make_unique<RunningCore>(
        write_config(encode_pretty(site_routing_config(proxy_port_, log_file()))), environment);
    ASSERT_TRUE(eventually([this] { return accepts_connections(proxy_port_); }));
    EXPECT_EQ(socks5_exchange(proxy_port_, "echo.test", 443, "x").reply, 2);
}

TEST_F(StandInCoreRunTest, VersionIsTheOldestSupportedUnlessToldOtherwise) {
    // The first line has 24 characters with its line break, so it is compared in full while the
    // lines behind it are left out.
    EXPECT_EQ(run_program(stand_in_core, {"version"}).out.substr(0, 24), "sing-box version 1.12.0\n");
    EXPECT_EQ(
        run_program(stand_in_core, {"version"}, {{"QUORVEL_STAND_IN_VERSION", "1.15.2"}}).out.substr(0, 24),
        "sing-box version 1.15.2\n");
}

TEST_F(StandInCoreRunTest, HttpConnectTunnelsThroughTheConnectToTable) {
    LoopbackServer echo(LoopbackServer::Kind::echo);
    auto core = start("echo.test:443:127.0.0.1:" + std::to_string(echo.port()));
    // "ping" travels in the same write as the request head, so the proxy must pass on bytes it has
    // already read behind the blank line. The reply must hold no more than the status line, the
    // blank line and the echo.
    std::string reply =
        exchange(proxy_port_, "CONNECT echo.test:443 HTTP/1.1\r\nHost: echo.test:443\r\n\r\nping", true);
    EXPECT_EQ(reply, "HTTP/1.1 200 Connection established\r\n\r\nping");
}

// The backend reports the core's I/O counters as the tunnel's traffic, so bytes relayed through
// the proxy must show there, both ways.
TEST_F(StandInCoreRunTest, RelayedBytesCountInTheCoresIoCounters) {
    constexpr std::size_t payload_size = 256 * 1024;
    LoopbackServer echo(LoopbackServer::Kind::echo);
    auto core = start("echo.test:443:127.0.0.1:" + std::to_string(echo.port()));
    // Taken once the core listens, so what it read and wrote while starting is not part of the
    // difference.
    auto before = platform::process_io_counters(static_cast<std::uint32_t>(core->pid()));
    ASSERT_TRUE(before);
    SocksResult result = socks5_exchange(proxy_port_, "echo.test", 443, std::string(payload_size, 'x'));
    // All bytes must have made the round trip before the second reading, or the counters could
    // still be short.
    ASSERT_EQ(result.received.size(), payload_size);
    auto after = platform::process_io_counters(static_cast<std::uint32_t>(core->pid()));
    ASSERT_TRUE(after);
    // Each byte is read once from each side and written once to the other.
    EXPECT_GE(after->read_bytes - before->read_bytes, 2 * payload_size);
    // For 256 KiB there and back both differences must reach 524288 bytes. They may be larger,
    // since the handshake and the log add to them.
    EXPECT_GE(after->written_bytes - before->written_bytes, 2 * payload_size);
}

// ---- The control API ----

class StandInControlApi : public StandInCoreRunTest {
protected:
    // start() waits for the proxy port alone, so a test that asks the control API must first wait
    // for access_.port itself.
    std::unique_ptr<RunningCore> start_with_api(const std::string& connect_to) {
        Json config = site_routing_config(proxy_port_, log_file());
        config["experimental"] = control_api_member(access_);
        return start(connect_to, config);
    }

    // The same port and secret go into the core's file and into the requests. The port is
    // requested separately from proxy_port_, as both must be open at once.
    ControlApiAccess access_{free_loopback_port(), "0123456789abcdef0123456789abcdef"};
};

TEST_F(StandInControlApi, ListsTheLiveConnectionsAndTheBytesCarried) {
    constexpr std::size_t payload_size = 64 * 1024;
    LoopbackServer echo(LoopbackServer::Kind::echo);
    auto core = start_with_api("echo.test:443:127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_TRUE(eventually([this] { return accepts_connections(access_.port); }));
    // Read before the connection is opened, as the lower bound for its start time.
    const auto before = std::chrono::system_clock::now();

    // Two layers: the outer one stays empty if the callback did not run, and the inner one holds
    // either the answer or the error of the request.
    std::optional<ControlApiResult<CoreTraffic>> while_open;
    SocksResult result = socks5_exchange(proxy_port_, "echo.test", 443, std::string(payload_size, 'x'),
                                         [&] { while_open = fetch_core_traffic(access_); });
    ASSERT_EQ(result.received.size(), payload_size);
    // Both layers are tested in turn, and the message says which one failed; the double
    // dereference below depends on it.
    ASSERT_TRUE(while_open && *while_open) << (while_open ? while_open->error().message : "not asked");
    const CoreTraffic& open = **while_open;
    // Must stop the test if it fails, because front() needs an entry.
    ASSERT_EQ(open.connections.size(), 1U);
    const CoreConnection& connection = open.connections.front();
    EXPECT_EQ(connection.host, "echo.test");
    EXPECT_EQ(connection.port, 443);
    EXPECT_EQ(connection.route, "direct"); // the site rules send nothing of this name to the tunnel
    EXPECT_EQ(connection.network, "tcp");
    EXPECT_EQ(connection.program, "stand_in_core_test"); // this program opened it
    EXPECT_EQ(connection.upload, payload_size);
    EXPECT_EQ(connection.download, payload_size);
    const auto started = std::chrono::milliseconds(connection.started_ms);
    // One millisecond of slack is left for rounding, as the two times are read separately and cut
    // to whole milliseconds.
    EXPECT_GE(started.count() + 1,
              std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_LE(started, std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()));
    // Equal and not merely larger: the bytes of the SOCKS handshake must not be counted as carried
    // traffic.
    EXPECT_EQ(open.upload_total, payload_size);
    EXPECT_EQ(open.download_total, payload_size);

    // Once closed it is gone from the list; the totals keep its bytes.
    ControlApiResult<CoreTraffic> after = fetch_core_traffic(access_);
    // The core notices the close a little later than the client, so the list is asked for again
    // until it is empty. A failed request counts as not yet.
    EXPECT_TRUE(eventually([&] {
        after = fetch_core_traffic(access_);
        return after && after->connections.empty();
    }));
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->upload_total, payload_size);
    EXPECT_EQ(after->download_total, payload_size);
}

TEST_F(StandInControlApi, AWrongSecretIsRefused) {
    auto core = start_with_api("");
    ASSERT_TRUE(eventually([this] { return accepts_connections(access_.port); }));
    // Covers a wrong secret and an empty one; neither may be treated as if no secret were
    // required.
    for (const std::string& secret : {std::string("wrong"), std::string()}) {
        auto answer = fetch_core_traffic(ControlApiAccess{access_.port, secret});
        ASSERT_FALSE(answer) << "secret \"" << secret << "\"";
        // The kind of the error matters, so that a refused secret is told apart from a core that
        // does not answer.
        EXPECT_EQ(answer.error().kind, ControlApiFailure::SecretRefused);
    }
    // The right secret works on the same core afterwards, so the refusals above were due to the
    // secret and not to an API that was down.
    EXPECT_TRUE(fetch_core_traffic(access_));
}

// A build without the control API refuses a file that turns it on, as the core does, and says so
// in the tags it lists.
TEST_F(StandInControlApi, ABuildWithoutTheApiRefusesItAndListsNoSuchTag) {
    Json config = site_routing_config(proxy_port_, log_file());
    config["experimental"] = control_api_member(access_);
    // The switch sets the list of build tags; leaving with_clash_api out of it plays a build
    // without the control API.
    const Environment without_api{{"QUORVEL_STAND_IN_TAGS", "with_gvisor,with_utls"}};
    auto refused = check(encode_pretty(config), without_api);
    EXPECT_EQ(refused.exit_code, 1);
    // Compared in full: the file itself is well formed, so the message has no "decode config at"
    // prefix.
    EXPECT_EQ(refused.err, "create clash-server: clash api is not included in this build, rebuild with -tags "
                           "with_clash_api\n");
    // The same document passes with the default tags, so the missing tag alone caused the refusal.
    EXPECT_EQ(check(encode_pretty(config)).exit_code, 0);
    EXPECT_EQ(parse_core_tags(run_program(stand_in_core, {"version"}, without_api).out),
              (std::vector<std::string>{"with_gvisor", "with_utls"}));
    EXPECT_THAT(parse_core_tags(run_program(stand_in_core, {"version"}).out),
                ::testing::Contains(std::string(core_control_api_tag)));
}

TEST_F(StandInCoreRunTest, HttpConnectWithoutEntryIsForbidden) {
    // The entry's target port is not contacted, because the request names a host that is not in
    // the table.
    auto core = start("echo.test:443:127.0.0.1:1");
    std::string reply = exchange(proxy_port_, "CONNECT nowhere.test:443 HTTP/1.1\r\n\r\n", true);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
}

TEST_F(StandInCoreRunTest, PlainHttpRequestIsForwardedInOriginFormWithConnectionClose) {
    LoopbackServer http(LoopbackServer::Kind::http);
    auto core = start("site.test:80:127.0.0.1:" + std::to_string(http.port()));
    std::string reply = exchange(
        proxy_port_,
        "GET http://site.test/path?q=1 HTTP/1.1\r\nHost: site.test\r\nProxy-Connection: keep-alive\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    // The server sends the request line back as the body, so this ending shows two things: the
    // absolute address was cut down to /path?q=1, and "Connection: close" was sent, since
    // otherwise " (keep-alive)" would follow.
    EXPECT_TRUE(reply.ends_with("\r\n\r\nGET /path?q=1 HTTP/1.1")) << reply;
}

TEST_F(StandInCoreRunTest, LogFileGetsStartListenerAndConnectionLines) {
    LoopbackServer echo(LoopbackServer::Kind::echo);
    auto core = start("echo.test:443:127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_EQ(socks5_exchange(proxy_port_, "echo.test", 443, "x").reply, 0);
    // The log line may be written after the client has its reply, so the file is polled before it
    // is examined.
    ASSERT_TRUE(
        eventually([this] { return log_text().find("connection to echo.test:443") != std::string::npos; }));
    // One copy for the checks below, so they judge the same state of the file and print it when
    // they fail.
    std::string log = log_text();
    EXPECT_NE(log.find("started"), std::string::npos) << log;
    EXPECT_NE(log.find("listening on 127.0.0.1:" + std::to_string(proxy_port_)), std::string::npos) << log;
    EXPECT_NE(log.find("socks5 connection to echo.test:443 through outbound/direct[direct] via 127.0.0.1:" +
                       std::to_string(echo.port())),
              std::string::npos)
        << log;
}

TEST_F(StandInCoreRunTest, LogIsAppendedAcrossRuns) {
    for (int run = 0; run < 2; ++run) {
        auto core = start("");
        // Ends the run here, so the next turn can start a core on the same port and with the same
        // log file.
        EXPECT_EQ(core->terminate(), 0);
    }
    std::string log = log_text();
    std::size_t first = log.find("started");
    ASSERT_NE(first, std::string::npos);
    // The search goes on one character behind the first match. A core that emptied its log at the
    // start would leave a single "started" and fail here.
    EXPECT_NE(log.find("started", first + 1), std::string::npos) << log;
}

TEST_F(StandInCoreRunTest, ExitsWithStatusZeroOnSigterm) {
    auto core = start("");
    // Status 0 shows that the core handles the signal and leaves in order; the log line checked
    // next must be written before it goes.
    EXPECT_EQ(core->terminate(), 0);
    EXPECT_NE(log_text().find("stopped"), std::string::npos);
}

TEST_F(StandInCoreRunTest, TunInboundIsNotCreatedButLogged) {
    auto core = start("", app_routing_config(proxy_port_, log_file()));
    // The mixed inbound must work although the TUN inbound beside it is not set up.
    EXPECT_TRUE(accepts_connections(proxy_port_));
    EXPECT_NE(log_text().find("inbound/tun[tun-in]: TUN interface not created"), std::string::npos)
        << log_text();
}

TEST_F(StandInCoreRunTest, NeverListenSwitchStartsAndLogsButOpensNoPort) {
    // Started directly, because start() would wait for a port that does not open in this run.
    RunningCore core(write_config(encode_pretty(site_routing_config(proxy_port_, log_file()))),
                     {{"QUORVEL_STAND_IN_NEVER_LISTEN", "1"}});
    // Waiting for this line gives the next check its meaning: without it a refused connection
    // could just mean that the core was not up yet.
    ASSERT_TRUE(eventually([this] { return log_text().find("not listening") != std::string::npos; }));
    EXPECT_FALSE(accepts_connections(proxy_port_));
    EXPECT_EQ(core.terminate(), 0);
}

TEST_F(StandInCoreRunTest, ExitAfterSwitchEndsWithStatusOne) {
    RunningCore core(write_config(encode_pretty(site_routing_config(proxy_port_, log_file()))),
                     {{"QUORVEL_STAND_IN_EXIT_AFTER", "0.2"}});
    // No signal is sent, so the status comes from the core itself and stands for one that dies
    // while running.
    EXPECT_EQ(core.wait(), 1);
    EXPECT_NE(log_text().find("QUORVEL_STAND_IN_EXIT_AFTER"), std::string::npos) << log_text();
}

TEST_F(StandInCoreRunTest, RunOfAnInvalidFileFailsLikeCheck) {
    Json config = site_routing_config(proxy_port_, log_file());
    tunnel(config)["flow"] = "bogus";
    // run_program waits for the program to end, so this also shows that a bad file stops "run" by
    // itself and does not leave a core listening.
    ProcessOutput output = run_program(
        stand_in_core, {"run", "-c", platform::path_to_utf8(write_config(encode_pretty(config)))});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find("unsupported flow: bogus"), std::string::npos) << output.err;
}

TEST_F(StandInCoreRunTest, RunFailsWhenTheListenPortIsTaken) {
    // Holds its port in the listening state for the whole test, and the core's file names that
    // same port.
    LoopbackServer occupant(LoopbackServer::Kind::echo);
    ProcessOutput output =
        run_program(stand_in_core, {"run", "-c",
                                    platform::path_to_utf8(write_config(
                                        encode_pretty(site_routing_config(occupant.port(), log_file()))))});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_NE(output.err.find("already in use"), std::string::npos) << output.err;
}

TEST_F(StandInCoreRunTest, MalformedConnectToEntryFailsTheStart) {
    ProcessOutput output = run_program(
        stand_in_core,
        {"run", "-c",
         platform::path_to_utf8(write_config(encode_pretty(site_routing_config(proxy_port_, log_file()))))},
        {{"QUORVEL_STAND_IN_CONNECT_TO", "echo.test:443:127.0.0.1"}});
    EXPECT_EQ(output.exit_code, 1);
    EXPECT_EQ(output.err, "invalid QUORVEL_STAND_IN_CONNECT_TO entry: echo.test:443:127.0.0.1\n");
}

} // namespace
} // namespace quorvel::testing
