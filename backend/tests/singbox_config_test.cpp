#include "platform.h"
#include "singbox_config.h"
#include "stored_file.h"
#include "temp_home.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using Names = std::vector<std::string>;

// A server link as the parser hands it over for a typical Reality server.
VlessLink reality_link() {
    return VlessLink{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811",
                     .host = "vpn.example.net",
                     .port = 443,
                     .type = "tcp",
                     .security = "reality",
                     .sni = "www.example.com",
                     .pbk = "Q2V4cHVibGlja2V5",
                     .sid = "6ba85179",
                     .fp = "chrome",
                     .flow = "xtls-rprx-vision"};
}

AppConfig site_routing(Names vpn_domains, Names direct_domains) {
    AppConfig config;
    config.routing_mode = routing_mode_proxy_domains;
    config.vpn_domains = std::move(vpn_domains);
    config.direct_domains = std::move(direct_domains);
    // Present in the record but never part of site routing.
    config.vpn_apps = {"telegram"};
    config.mode_all_vpn_except_direct_apps = true;
    return config;
}

AppConfig app_routing(bool all_but_direct, Names vpn_apps) {
    AppConfig config;
    config.routing_mode = routing_mode_selected_apps;
    config.mode_all_vpn_except_direct_apps = all_but_direct;
    config.vpn_apps = std::move(vpn_apps);
    // Present in the record but never part of application routing.
    config.vpn_domains = {"example.org"};
    config.direct_domains = {"example.ru"};
    return config;
}

Json process_rule(Names names, const char* outbound) {
    return Json{{"process_name", std::move(names)}, {"outbound", outbound}};
}

Json domain_rule(Names domains, const char* outbound) {
    return Json{{"domain_suffix", std::move(domains)}, {"outbound", outbound}};
}

// Every table case carries the name of the behaviour it proves.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

class SingboxConfigTest : public ::testing::Test {
protected:
    testing::TempHome home;
};

// ---- expand_app_names ----

struct ExpansionCase {
    const char* name;
    Names entries;
    Names expected;
};

class ExpandAppNamesTest : public SingboxConfigTest, public ::testing::WithParamInterface<ExpansionCase> {};

TEST_P(ExpandAppNamesTest, ProducesSortedImageNames) {
    EXPECT_EQ(expand_app_names(GetParam().entries), GetParam().expected);
}

const ExpansionCase expansion_cases[] = {
    {"ChromeInAnyCaseGivesOnlyChromeImage", {"ChromePortable"}, {"chrome.exe"}},
    {"ChromeInCapitalsGivesOnlyChromeImage", {"GOOGLE CHROME.EXE"}, {"chrome.exe"}},
    {"CodexGivesBothCasings", {"codex"}, {"Codex.exe", "codex.exe"}},
    {"CodexInsideNameGivesBothCasings", {"MyCodexTool.exe"}, {"Codex.exe", "codex.exe"}},
    {"CodexWinsOverChrome", {"chrome-codex"}, {"Codex.exe", "codex.exe"}},
    {"ShortYandexImageGivesBothImages", {"browser.exe"}, {"YandexBrowser.exe", "browser.exe"}},
    {"YandexWordGivesBothImages", {"Yandex"}, {"YandexBrowser.exe", "browser.exe"}},
    {"ChromeWinsOverYandex", {"yandex-chrome"}, {"chrome.exe"}},
    {"OtherBrowserNameIsAPlainName", {"mybrowser.exe"}, {"mybrowser.exe"}},
    {"PlainNameGetsExtensionKeepingCase", {"Telegram"}, {"Telegram.exe"}},
    {"CapitalExtensionKeptUnchanged", {"APP.EXE"}, {"APP.EXE"}},
    {"SurroundingSpaceTrimmed", {"  steam \t"}, {"steam.exe"}},
    {"UnicodeSpaceTrimmed", {"\u00a0steam\u3000"}, {"steam.exe"}},
    {"BlankEntriesProduceNothing", {"", "   ", "\t\n"}, {}},
    {"EmptyListProducesNothing", {}, {}},
    {"ExactDuplicatesRemoved", {"steam", "steam.exe", " steam "}, {"steam.exe"}},
    {"NamesDifferingInCaseBothKept", {"Steam", "steam"}, {"Steam.exe", "steam.exe"}},
    {"ResultSortedByByteValue",
     {"zoom", "Discord", "app", "_tool"},
     {"Discord.exe", "_tool.exe", "app.exe", "zoom.exe"}},
    {"NonAsciiNameKeptAsWritten", {"Программа"}, {"Программа.exe"}},
};

INSTANTIATE_TEST_SUITE_P(Entries, ExpandAppNamesTest, ::testing::ValuesIn(expansion_cases),
                         case_name<ExpansionCase>);

// ---- routing modes ----

struct RoutingCase {
    const char* name;
    AppConfig config;
    Json expected_rules;
    const char* expected_final;
    bool expects_tun;
};

class RoutingModeTest : public SingboxConfigTest, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(RoutingModeTest, WritesRulesFinalAndInbounds) {
    const Json document = build_singbox_config(reality_link(), GetParam().config);
    const Json& route = document.at("route");
    EXPECT_EQ(route.at("rules"), GetParam().expected_rules);
    EXPECT_EQ(route.at("final"), GetParam().expected_final);
    EXPECT_EQ(route.at("auto_detect_interface"), true);
    EXPECT_EQ(route.size(), 3U);

    const Json& inbounds = document.at("inbounds");
    ASSERT_EQ(inbounds.size(), GetParam().expects_tun ? 2U : 1U);
    EXPECT_EQ(
        inbounds[0],
        (Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 10809}}));
    if (GetParam().expects_tun) {
        EXPECT_EQ(inbounds[1], (Json{{"type", "tun"},
                                     {"tag", "tun-in"},
                                     {"interface_name", "QuorvelTun"},
                                     {"address", {"172.19.0.1/30"}},
                                     {"auto_route", true},
                                     {"strict_route", false},
                                     {"stack", "system"}}));
    }
}

AppConfig with_direct_apps(AppConfig config, Names direct_apps) {
    config.direct_apps = std::move(direct_apps);
    return config;
}

AppConfig with_mode(AppConfig config, std::string mode) {
    config.routing_mode = std::move(mode);
    return config;
}

const RoutingCase routing_cases[] = {
    {"SiteRoutingWithoutDomainsHasOnlyDirectProcessRule", site_routing({}, {}),
     Json::array({process_rule({"sing-box.exe"}, "direct")}), "direct", false},
    {"SiteRoutingWritesDirectThenProxyDomainsAsStored",
     site_routing({"youtube.com", "Example.ORG"}, {"ru", "gosuslugi.ru"}),
     Json::array({process_rule({"sing-box.exe"}, "direct"), domain_rule({"ru", "gosuslugi.ru"}, "direct"),
                  domain_rule({"youtube.com", "Example.ORG"}, "proxy")}),
     "direct", false},
    {"SiteRoutingWithOnlyProxyDomains", site_routing({"youtube.com"}, {}),
     Json::array({process_rule({"sing-box.exe"}, "direct"), domain_rule({"youtube.com"}, "proxy")}), "direct",
     false},
    {"SiteRoutingWithOnlyDirectDomains", site_routing({}, {"ru"}),
     Json::array({process_rule({"sing-box.exe"}, "direct"), domain_rule({"ru"}, "direct")}), "direct", false},
    {"UnknownModeIsSiteRouting", with_mode(site_routing({"youtube.com"}, {}), "Selected_Apps"),
     Json::array({process_rule({"sing-box.exe"}, "direct"), domain_rule({"youtube.com"}, "proxy")}), "direct",
     false},
    {"SiteRoutingExpandsDirectApps", with_direct_apps(site_routing({}, {}), {"steam", "chrome"}),
     Json::array({process_rule({"chrome.exe", "sing-box.exe", "steam.exe"}, "direct")}), "direct", false},
    {"AllButDirectAppsSendsRestThroughTunnel",
     with_direct_apps(app_routing(true, {"telegram", "discord"}), {"steam"}),
     Json::array({process_rule({"sing-box.exe", "steam.exe"}, "direct")}), "proxy", true},
    {"OnlyListedAppsWithEmptyListHasOnlyDirectRule", app_routing(false, {}),
     Json::array({process_rule({"sing-box.exe"}, "direct")}), "direct", true},
    {"OnlyListedAppsWithBlankEntriesHasOnlyDirectRule", app_routing(false, {" ", ""}),
     Json::array({process_rule({"sing-box.exe"}, "direct")}), "direct", true},
    {"OnlyListedAppsGoThroughTunnel", with_direct_apps(app_routing(false, {"Telegram", "codex"}), {"steam"}),
     Json::array({process_rule({"sing-box.exe", "steam.exe"}, "direct"),
                  process_rule({"Codex.exe", "Telegram.exe", "codex.exe"}, "proxy")}),
     "direct", true},
    {"CoreImageInDirectAppsListedOnce", with_direct_apps(app_routing(true, {}), {"sing-box.exe"}),
     Json::array({process_rule({"sing-box.exe"}, "direct")}), "proxy", true},
    {"CoreNameWithoutExtensionInDirectAppsListedOnce",
     with_direct_apps(site_routing({}, {}), {"sing-box", "Zoom"}),
     Json::array({process_rule({"Zoom.exe", "sing-box.exe"}, "direct")}), "direct", false},
};

INSTANTIATE_TEST_SUITE_P(Modes, RoutingModeTest, ::testing::ValuesIn(routing_cases), case_name<RoutingCase>);

// ---- the tunnel outbound ----

struct OutboundCase {
    const char* name;
    std::function<void(VlessLink&)> change;
    Json expected_proxy;
};

class ProxyOutboundTest : public SingboxConfigTest, public ::testing::WithParamInterface<OutboundCase> {};

TEST_P(ProxyOutboundTest, WritesTunnelOutbound) {
    VlessLink link = reality_link();
    GetParam().change(link);
    const Json document = build_singbox_config(link, site_routing({}, {}));
    const Json& outbounds = document.at("outbounds");
    ASSERT_EQ(outbounds.size(), 3U);
    EXPECT_EQ(outbounds[0], GetParam().expected_proxy);
    EXPECT_EQ(outbounds[1], (Json{{"type", "direct"}, {"tag", "direct"}}));
    EXPECT_EQ(outbounds[2], (Json{{"type", "block"}, {"tag", "block"}}));
}

Json proxy_outbound(Json tls) {
    return Json{{"type", "vless"},
                {"tag", "proxy"},
                {"server", "vpn.example.net"},
                {"server_port", 443},
                {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                {"packet_encoding", "xudp"},
                {"flow", "xtls-rprx-vision"},
                {"tls", std::move(tls)}};
}

Json utls_chrome() {
    return Json{{"enabled", true}, {"fingerprint", "chrome"}};
}

Json reality_tls() {
    return Json{
        {"enabled", true},
        {"server_name", "www.example.com"},
        {"utls", utls_chrome()},
        {"reality", {{"enabled", true}, {"public_key", "Q2V4cHVibGlja2V5"}, {"short_id", "6ba85179"}}}};
}

Json changed(Json value, const Json& patch) {
    value.merge_patch(patch);
    return value;
}

const OutboundCase outbound_cases[] = {
    {"RealityLinkGivesRealityTls", [](VlessLink&) {}, proxy_outbound(reality_tls())},
    {"MissingSniUsesHost", [](VlessLink& link) { link.sni.clear(); },
     proxy_outbound(changed(reality_tls(), {{"server_name", "vpn.example.net"}}))},
    {"TlsSecurityEnablesTlsWithoutReality", [](VlessLink& link) { link.security = "tls"; },
     proxy_outbound(Json{{"enabled", true}, {"server_name", "www.example.com"}, {"utls", utls_chrome()}})},
    {"NoSecurityDisablesTlsButKeepsNameAndUtls", [](VlessLink& link) { link.security = "none"; },
     proxy_outbound(Json{{"enabled", false}, {"server_name", "www.example.com"}, {"utls", utls_chrome()}})},
    {"SecurityMatchedExactly", [](VlessLink& link) { link.security = "Reality"; },
     proxy_outbound(Json{{"enabled", false}, {"server_name", "www.example.com"}, {"utls", utls_chrome()}})},
    {"EmptyFingerprintGivesNoUtls", [](VlessLink& link) { link.fp.clear(); },
     proxy_outbound(changed(reality_tls(), {{"utls", nullptr}}))},
    {"OtherFingerprintWritten", [](VlessLink& link) { link.fp = "firefox"; },
     proxy_outbound(changed(reality_tls(), {{"utls", {{"fingerprint", "firefox"}}}}))},
    {"EmptyShortIdStillWritten", [](VlessLink& link) { link.sid.clear(); },
     proxy_outbound(changed(reality_tls(), {{"reality", {{"short_id", ""}}}}))},
    {"EmptyFlowGivesNoFlowKey", [](VlessLink& link) { link.flow.clear(); },
     changed(proxy_outbound(reality_tls()), {{"flow", nullptr}})},
    {"OtherTransportGivesTransportObject", [](VlessLink& link) { link.type = "grpc"; },
     changed(proxy_outbound(reality_tls()), {{"transport", {{"type", "grpc"}}}})},
    {"TransportMatchedExactly", [](VlessLink& link) { link.type = "TCP"; },
     changed(proxy_outbound(reality_tls()), {{"transport", {{"type", "TCP"}}}})},
    {"EmptyTransportGivesTransportObject", [](VlessLink& link) { link.type.clear(); },
     changed(proxy_outbound(reality_tls()), {{"transport", {{"type", ""}}}})},
    {"IpServerAndOtherPortWritten",
     [](VlessLink& link) {
         link.host = "[2001:db8::1]";
         link.port = 8443;
         link.sni.clear();
     },
     changed(proxy_outbound(changed(reality_tls(), {{"server_name", "[2001:db8::1]"}})),
             {{"server", "[2001:db8::1]"}, {"server_port", 8443}})},
};

INSTANTIATE_TEST_SUITE_P(Links, ProxyOutboundTest, ::testing::ValuesIn(outbound_cases),
                         case_name<OutboundCase>);

// ---- the document as a whole ----

TEST_F(SingboxConfigTest, DocumentHasExactlyFourMembers) {
    const Json document = build_singbox_config(reality_link(), site_routing({}, {}));
    EXPECT_EQ(document.size(), 4U);
    for (const char* key : {"inbounds", "log", "outbounds", "route"}) {
        EXPECT_TRUE(document.contains(key)) << key;
    }
}

TEST_F(SingboxConfigTest, LogGoesToCoreLogInLogsFolder) {
    const Json document = build_singbox_config(reality_link(), site_routing({}, {}));
    const std::string expected_output = platform::path_to_utf8(home.data_dir() / "logs" / "core.log");
    EXPECT_EQ(document.at("log"), (Json{{"level", "info"}, {"output", expected_output}}));
}

TEST_F(SingboxConfigTest, LogFallsBackToBareNameWhenLogsFolderCannotBeCreated) {
    // A file where the logs folder belongs keeps the folder from being created.
    testing::write_bytes(home.data_dir() / "logs", "not a folder");
    const Json document = build_singbox_config(reality_link(), site_routing({}, {}));
    EXPECT_EQ(document.at("log"), (Json{{"level", "info"}, {"output", "core.log"}}));
}

TEST_F(SingboxConfigTest, WritesWholeFileInRuntimeFolder) {
    AppConfig config = app_routing(false, {"Telegram"});
    config.direct_apps = {"steam"};
    VlessLink link = reality_link();
    link.type = "ws";

    const auto path = write_singbox_config(link, config);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, home.data_dir() / "runtime" / "sing-box.json");
    const std::string log_path = platform::path_to_utf8(home.data_dir() / "logs" / "core.log");
    const std::string expected = R"({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10809,
      "tag": "mixed-in",
      "type": "mixed"
    },
    {
      "address": [
        "172.19.0.1/30"
      ],
      "auto_route": true,
      "interface_name": "QuorvelTun",
      "stack": "system",
      "strict_route": false,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "log": {
    "level": "info",
    "output": )" + Json(log_path).dump() +
                                 R"(
  },
  "outbounds": [
    {
      "flow": "xtls-rprx-vision",
      "packet_encoding": "xudp",
      "server": "vpn.example.net",
      "server_port": 443,
      "tag": "proxy",
      "tls": {
        "enabled": true,
        "reality": {
          "enabled": true,
          "public_key": "Q2V4cHVibGlja2V5",
          "short_id": "6ba85179"
        },
        "server_name": "www.example.com",
        "utls": {
          "enabled": true,
          "fingerprint": "chrome"
        }
      },
      "transport": {
        "type": "ws"
      },
      "type": "vless",
      "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"
    },
    {
      "tag": "direct",
      "type": "direct"
    },
    {
      "tag": "block",
      "type": "block"
    }
  ],
  "route": {
    "auto_detect_interface": true,
    "final": "direct",
    "rules": [
      {
        "outbound": "direct",
        "process_name": [
          "sing-box.exe",
          "steam.exe"
        ]
      },
      {
        "outbound": "proxy",
        "process_name": [
          "Telegram.exe"
        ]
      }
    ]
  }
})";
    EXPECT_EQ(testing::read_bytes(*path), expected);
}

TEST_F(SingboxConfigTest, RewritesEarlierFile) {
    const auto target = home.data_dir() / "runtime" / "sing-box.json";
    testing::write_bytes(target, std::string(10000, 'x'));

    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    const auto written = parse_strict_json(testing::read_bytes(target));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, build_singbox_config(reality_link(), site_routing({}, {})));
}

TEST_F(SingboxConfigTest, UnusableRuntimeFolderFailsWithoutWriting) {
    // A file where the runtime folder belongs keeps the folder from being created.
    testing::write_bytes(home.data_dir() / "runtime", "not a folder");

    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));

    ASSERT_FALSE(path.has_value());
    EXPECT_NE(path.error().message.find("(os error "), std::string::npos) << path.error().message;
    EXPECT_EQ(testing::read_bytes(home.data_dir() / "runtime"), "not a folder");
}

TEST_F(SingboxConfigTest, FailedWriteReturnsItsErrorAndLeavesNoFile) {
    set_replace_fault_for_tests([] { return Status{fail("No space left on device (os error 28)")}; });
    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));
    set_replace_fault_for_tests(nullptr);

    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message, "No space left on device (os error 28)");
    const auto runtime = home.data_dir() / "runtime";
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

} // namespace
} // namespace quorvel
