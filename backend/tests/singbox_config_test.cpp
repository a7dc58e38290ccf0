/*
 * Checks the JSON document that build_singbox_config makes from a VlessLink and an AppConfig, and
 * the file that write_singbox_config stores in the runtime folder. Most checks are tables: a case
 * struct, a parameterised fixture, one TEST_P body, an array of rows and the instantiation that
 * feeds the rows in. Small builders produce both the inputs and the expected JSON pieces, so a row
 * states little more than what differs from the common link or configuration. Whole objects and
 * arrays are compared, so an extra key or a rule in the wrong place fails as surely as a wrong
 * value. The last tests leave the tables and work on real files under the temporary home,
 * including folders that cannot be created and a write that is made to fail.
 */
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
    // Designated initialisers must follow the order in which VlessLink declares its members, so a
    // member moved there has to move here too. The public key is shorter than the one the
    // share-link tests use; that does no harm, because this struct goes straight to the builder
    // and is not parsed.
    return VlessLink{.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811",
                     .host = "vpn.example.net",
                     .port = 443,
                     .type = "tcp",
                     .security = "reality",
                     .sni = "www.example.com",
                     .pbk = "Q2V4cHVibGlja2V5",
                     .sid = "6ba85179",
                     .fp = "chrome",
                     .flow = "xtls-rprx-vision",
                     .path = "",
                     .host_header = "",
                     .service_name = "",
                     .alpn = ""};
}

// Gives a site-routing configuration. The domain lists are kept exactly as passed, and the two
// fields set below them must leave no trace in the result: a program rule for the listed
// application would break the exact comparison of the rules.
AppConfig site_routing(Names vpn_domains, Names direct_domains) {
    AppConfig config;
    config.routing_mode = routing_mode_proxy_domains;
    config.vpn_domains = std::move(vpn_domains);
    config.direct_domains = std::move(direct_domains);
    // Present in the record but never part of site routing.
    config.vpn_apps = {"telegram"};
    // Were this flag read without looking at routing_mode first, "final" would turn into "proxy"
    // and a TUN inbound would appear, and the site-routing rows would fail.
    config.mode_all_vpn_except_direct_apps = true;
    return config;
}

// Gives an application-routing configuration. With all_but_direct true, the expected "final" is
// "proxy" and vpn_apps yields no rule; with false, "final" is "direct" and the names in vpn_apps
// get a "proxy" rule, unless they are all blank.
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

// JSON arrays compare element by element, so the names must be given already expanded, without
// duplicates and in byte order: "Zoom.exe" goes before "sing-box.exe" because capitals sort below
// small letters.
Json process_rule(Names names, const char* outbound) {
    return Json{{"process_name", std::move(names)}, {"outbound", outbound}};
}

// Unlike program names, domains are expected in the order and the letter case in which they were
// stored, so the list passed here should simply repeat the one in the configuration.
Json domain_rule(Names domains, const char* outbound) {
    return Json{{"domain_suffix", std::move(domains)}, {"outbound", outbound}};
}

// Every table case carries the name of the behaviour it proves.
template <class Case> std::string case_name(const ::testing::TestParamInfo<Case>& param_info) {
    // GoogleTest builds the test's name from this, so within one table a name has to be unique and
    // made of letters, digits and underscores; a duplicate or a space stops the run when the tests
    // are registered.
    return param_info.param.name;
}

// Base of all fixtures here. The builder receives no folder as an argument, yet the log path it
// writes is expected under home.data_dir(), so the member has to exist before the builder is
// called, even in tests that never look at a file.
class SingboxConfigTest : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture object for each test, so this is set up before the body runs
    // and torn down after it. A plain file planted in place of a folder therefore belongs to one
    // test.
    testing::TempHome home;
};

// ---- expand_app_names ----

struct ExpansionCase {
    const char* name;
    Names entries;
    // Compared as a vector, so both the order and the number of names count.
    Names expected;
};

// TEST_P needs a class that is both a test fixture and a source of parameters; the fixtures of the
// other tables are put together in the same way.
class ExpandAppNamesTest : public SingboxConfigTest, public ::testing::WithParamInterface<ExpansionCase> {};

TEST_P(ExpandAppNamesTest, ProducesSortedImageNames) {
    EXPECT_EQ(expand_app_names(GetParam().entries), GetParam().expected);
}

// The rows fix the order in which an entry is matched. "codex" anywhere in the name comes first,
// then "chrome", then "yandex", whatever the letter case. "browser.exe" counts only as the whole
// name, so "mybrowser.exe" stays a plain one. A plain name is trimmed and gets ".exe" unless it
// already ends in that in any case. Duplicates are dropped after this step: "steam", "steam.exe"
// and " steam " all become "steam.exe" and leave one entry, while "Steam" and "steam" stay two.
// Sorting is by byte, hence "Discord.exe", "_tool.exe", "app.exe".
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

// Makes one test per row. The prefix, fixture, test and row names join into the full name, for
// example Entries/ExpandAppNamesTest.ProducesSortedImageNames/CodexWinsOverChrome, which can be
// given to the test filter to run a single row.
INSTANTIATE_TEST_SUITE_P(Entries, ExpandAppNamesTest, ::testing::ValuesIn(expansion_cases),
                         case_name<ExpansionCase>);

// ---- routing modes ----

struct RoutingCase {
    const char* name;
    AppConfig config;
    // Holds just the rules that depend on the configuration; the test body puts the common leading
    // rules in front, so a row must not list them.
    Json expected_rules;
    const char* expected_final;
    // Decides two things at once: whether the sniff and hijack-dns rules are expected, and whether
    // a second inbound is.
    bool expects_tun;
};

class RoutingModeTest : public SingboxConfigTest, public ::testing::WithParamInterface<RoutingCase> {};

// Route rules, their actions and "default_domain_resolver":
// https://sing-box.sagernet.org/configuration/route/ ,
// https://sing-box.sagernet.org/configuration/route/rule/ ,
// https://sing-box.sagernet.org/configuration/route/rule_action/ ("sniff", "hijack-dns", since 1.11).
// The TUN inbound: https://sing-box.sagernet.org/configuration/inbound/tun/ — "address" takes an
// IPv6 prefix beside the IPv4 one, so dual-stack traffic enters the TUN; "strict_route" on Windows
// adds firewall rules against the DNS leak of Windows' multi-interface name resolution.
TEST_P(RoutingModeTest, WritesRulesFinalAndInbounds) {
    const Json document = build_singbox_config(reality_link(), GetParam().config);
    const Json& route = document.at("route");
    // A copy, because the parameter is const and the common rules still have to be put in front of
    // the row's own.
    Json expected_rules = GetParam().expected_rules;
    // Lookups of the geolocation service through the local inbound always take the tunnel.
    expected_rules.insert(expected_rules.begin(),
                          Json{{"inbound", {"mixed-in"}}, {"domain", {"ipwho.is"}}, {"outbound", "proxy"}});
    // Inserting at the front after the lookup rule puts these two ahead of it, so the expected
    // order is sniff, hijack-dns, lookup, then the row's rules. Sniffing has to precede
    // hijack-dns, since the protocol that rule matches on is known only once the connection has
    // been sniffed.
    if (GetParam().expects_tun) {
        // Every TUN connection is sniffed first, and DNS found there is answered by the core.
        expected_rules.insert(expected_rules.begin(), {Json{{"inbound", {"tun-in"}}, {"action", "sniff"}},
                                                       Json{{"protocol", "dns"}, {"action", "hijack-dns"}}});
    }
    EXPECT_EQ(route.at("rules"), expected_rules);
    EXPECT_EQ(route.at("final"), GetParam().expected_final);
    EXPECT_EQ(route.at("auto_detect_interface"), true);
    EXPECT_EQ(route.at("default_domain_resolver"), "local-dns");
    // With the four members checked above, the count makes any further key in "route" a failure. A
    // new route option therefore needs both its own check and a higher number here.
    EXPECT_EQ(route.size(), 4U);

    const Json& inbounds = document.at("inbounds");
    // An ASSERT and not an EXPECT, since the elements are indexed below and operator[] on a const
    // JSON array does not check its range.
    ASSERT_EQ(inbounds.size(), GetParam().expects_tun ? 2U : 1U);
    // The parentheses around the expected object are needed: the preprocessor does not treat
    // braces as grouping, so the commas inside would split it into several macro arguments.
    EXPECT_EQ(
        inbounds[0],
        (Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 10809}}));
    if (GetParam().expects_tun) {
        EXPECT_EQ(inbounds[1], (Json{{"type", "tun"},
                                     {"tag", "tun-in"},
                                     {"interface_name", "QuorvelTun"},
                                     {"address", {"172.19.0.1/30", "fd51:7a19:c0de::1/126"}},
                                     {"auto_route", true},
                                     {"strict_route", true}}));
    }
}

// Takes and returns the configuration by value so that it can wrap another builder inside a table
// row, as in with_direct_apps(app_routing(true, {}), {"steam"}).
AppConfig with_direct_apps(AppConfig config, Names direct_apps) {
    config.direct_apps = std::move(direct_apps);
    return config;
}

// Replaces the mode and leaves the rest as the inner builder set it, so a row can show which lists
// an unrecognised mode still reads.
AppConfig with_mode(AppConfig config, std::string mode) {
    config.routing_mode = std::move(mode);
    return config;
}

// Order matters in these lists because the core takes the first rule that matches: a domain found
// in both lists goes direct, as the direct rule stands before the proxy one. The core's own image
// is in the direct rule of every row, merged with direct_apps and sorted; naming it there with or
// without ".exe" adds no second entry. For the direct list {"steam"} and the tunnel list
// {"Telegram", "codex"}, the result is a direct rule with two names, a proxy rule with three,
// since "codex" gives both casings, and "direct" for the rest.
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
    // Edits a fresh copy of the common link. A row that wants it unchanged passes a lambda with an
    // empty body, because calling an empty std::function throws.
    std::function<void(VlessLink&)> change;
    Json expected_proxy;
};

class ProxyOutboundTest : public SingboxConfigTest, public ::testing::WithParamInterface<OutboundCase> {};

// Keeps the configuration at bare site routing, so a difference in the outbounds can come only
// from the link. The order is fixed as well: the tunnel is first, and the tests further down read
// it as outbounds[0].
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

// The tunnel's outbound of `reality_link()` with this TLS object; null: without one.
Json proxy_outbound(Json tls) {
    // The values repeat those in reality_link() and have to change together with them. "flow" is
    // always written here; the row for a link without one removes the key afterwards.
    Json outbound{{"type", "vless"},
                  {"tag", "proxy"},
                  {"server", "vpn.example.net"},
                  {"server_port", 443},
                  {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                  {"packet_encoding", "xudp"},
                  {"domain_resolver", "local-dns"},
                  {"flow", "xtls-rprx-vision"}};
    // A missing key and a key holding null are different JSON, so null is taken as "leave the key
    // out" and never stored.
    if (!tls.is_null()) {
        outbound["tls"] = std::move(tls);
    }
    return outbound;
}

// Serves both the link that asks for this fingerprint and the Reality link with an empty one,
// which is expected to fall back to the same value.
Json utls_chrome() {
    return Json{{"enabled", true}, {"fingerprint", "chrome"}};
}

// The TLS object expected for the untouched reality_link(); rows derive their variants from it
// through changed().
Json reality_tls() {
    return Json{
        {"enabled", true},
        {"server_name", "www.example.com"},
        {"utls", utls_chrome()},
        {"reality", {{"enabled", true}, {"public_key", "Q2V4cHVibGlja2V5"}, {"short_id", "6ba85179"}}}};
}

// Applies a JSON merge patch: nested objects are merged key by key, null deletes a key, and arrays
// are replaced whole. So {"utls": {"fingerprint": "firefox"}} keeps "enabled" in place, and
// {"flow": null} removes "flow".
Json changed(Json value, const Json& patch) {
    value.merge_patch(patch);
    return value;
}

// Each row changes one aspect of the link. An empty server name falls back to the host, an empty
// flow drops its key, but an empty short id is still written as an empty string. The ALPN text is
// split at commas, trimmed and stripped of empty pieces: "h2, http/1.1," gives two entries, not
// three. Security values are compared with their letter case, so "Reality" counts as neither known
// kind and gives no TLS object.
const OutboundCase outbound_cases[] = {
    {"RealityLinkGivesRealityTls", [](VlessLink&) {}, proxy_outbound(reality_tls())},
    {"MissingSniUsesHost", [](VlessLink& link) { link.sni.clear(); },
     proxy_outbound(changed(reality_tls(), {{"server_name", "vpn.example.net"}}))},
    {"TlsSecurityEnablesTlsWithoutReality", [](VlessLink& link) { link.security = "tls"; },
     proxy_outbound(Json{{"enabled", true}, {"server_name", "www.example.com"}, {"utls", utls_chrome()}})},
    // The core takes even a disabled "tls" object as a TLS client, and 1.14 crashes on the first
    // connection of such an outbound: a link without TLS gets none.
    {"NoSecurityGivesNoTls", [](VlessLink& link) { link.security = "none"; }, proxy_outbound(nullptr)},
    {"SecurityMatchedExactly", [](VlessLink& link) { link.security = "Reality"; }, proxy_outbound(nullptr)},
    // Reality cannot work without uTLS ("uTLS is required by reality client"), so a Reality link
    // that switched the fingerprint off gets the default one; other links get no "utls" at all.
    {"EmptyFingerprintWithRealityGivesDefaultFingerprint", [](VlessLink& link) { link.fp.clear(); },
     proxy_outbound(reality_tls())},
    {"EmptyFingerprintWithTlsGivesNoUtls",
     [](VlessLink& link) {
         // Both changes are needed: with security left at "reality", the empty fingerprint would
         // be replaced by the default and "utls" would still be written.
         link.fp.clear();
         link.security = "tls";
     },
     proxy_outbound(Json{{"enabled", true}, {"server_name", "www.example.com"}})},
    {"OtherFingerprintWritten", [](VlessLink& link) { link.fp = "firefox"; },
     proxy_outbound(changed(reality_tls(), {{"utls", {{"fingerprint", "firefox"}}}}))},
    {"EmptyShortIdStillWritten", [](VlessLink& link) { link.sid.clear(); },
     proxy_outbound(changed(reality_tls(), {{"reality", {{"short_id", ""}}}}))},
    {"EmptyFlowGivesNoFlowKey", [](VlessLink& link) { link.flow.clear(); },
     changed(proxy_outbound(reality_tls()), {{"flow", nullptr}})},
    // TLS "alpn" is a list of strings: https://sing-box.sagernet.org/configuration/shared/tls/
    {"AlpnListWrittenIntoTls", [](VlessLink& link) { link.alpn = "h2, http/1.1,"; },
     proxy_outbound(changed(reality_tls(), {{"alpn", {"h2", "http/1.1"}}}))},
    {"IpServerAndOtherPortWritten",
     [](VlessLink& link) {
         // The brackets belong to the notation of an IPv6 host in a link. They are expected to be
         // gone both in "server" and, as the server name is cleared below, in the "server_name"
         // taken from the host.
         link.host = "[2001:db8::1]";
         link.port = 8443;
         link.sni.clear();
     },
     changed(proxy_outbound(changed(reality_tls(), {{"server_name", "2001:db8::1"}})),
             {{"server", "2001:db8::1"}, {"server_port", 8443}})},
};

INSTANTIATE_TEST_SUITE_P(Links, ProxyOutboundTest, ::testing::ValuesIn(outbound_cases),
                         case_name<OutboundCase>);

// ---- transports ----
// The transport objects and their members as the core documents them:
// https://sing-box.sagernet.org/configuration/shared/v2ray-transport/
// (ws: "path", "headers"; httpupgrade: "host", "path"; http: "host" list, "path";
// grpc: "service_name"; quic: no member of its own). The core has no TCP transport: the plain
// stream is written without a "transport" object.

struct TransportCase {
    const char* name;
    std::function<void(VlessLink&)> change;
    Json expected_transport; // null: no "transport" member
};

class TransportTest : public SingboxConfigTest, public ::testing::WithParamInterface<TransportCase> {};

// Fills the path, the host header and the service name before the row's change, so each transport
// shows which of them it takes. With all three set, gRPC must still carry the service name alone,
// and plain TCP must write nothing.
TEST_P(TransportTest, WritesTheTransportObject) {
    VlessLink link = reality_link();
    link.path = "/tunnel";
    link.host_header = "cdn.example.com";
    link.service_name = "TunService";
    // Has to come after the three assignments above, because some rows clear these fields and the
    // assignments would fill them again.
    GetParam().change(link);
    // Stored by value on purpose: at() and operator[] give references into the temporary document,
    // which is gone at the end of this statement.
    const Json proxy = build_singbox_config(link, site_routing({}, {})).at("outbounds")[0];
    if (GetParam().expected_transport.is_null()) {
        EXPECT_FALSE(proxy.contains("transport")) << proxy.dump();
    } else {
        EXPECT_EQ(proxy.at("transport"), GetParam().expected_transport);
    }
}

// The same host header ends up in three shapes: a "Host" entry under "headers" for WebSocket, a
// single string for HTTP upgrade, and a list split at the commas for HTTP.
const TransportCase transport_cases[] = {
    {"TcpHasNoTransportObject", [](VlessLink&) {}, nullptr},
    {"RawIsTcp", [](VlessLink& link) { link.type = "raw"; }, nullptr},
    {"EmptyTypeIsTcp", [](VlessLink& link) { link.type.clear(); }, nullptr},
    {"WebSocketCarriesPathAndHostHeader", [](VlessLink& link) { link.type = "ws"; },
     Json{{"type", "ws"}, {"path", "/tunnel"}, {"headers", {{"Host", "cdn.example.com"}}}}},
    {"WebSocketWithoutPathOrHost",
     [](VlessLink& link) {
         // Empty values leave their keys out, and without a host the "headers" object is missing
         // altogether instead of being written empty.
         link.type = "ws";
         link.path.clear();
         link.host_header.clear();
     },
     Json{{"type", "ws"}}},
    {"WebSocketPathWithQueryKeptWhole",
     [](VlessLink& link) {
         // The query is part of the path as far as the builder is concerned: "/ws?ed=2048" is not
         // cut at the question mark, nor turned into settings of its own.
         link.type = "ws";
         link.path = "/ws?ed=2048";
     },
     Json{{"type", "ws"}, {"path", "/ws?ed=2048"}, {"headers", {{"Host", "cdn.example.com"}}}}},
    {"HttpUpgradeCarriesHostAndPath", [](VlessLink& link) { link.type = "httpupgrade"; },
     Json{{"type", "httpupgrade"}, {"host", "cdn.example.com"}, {"path", "/tunnel"}}},
    {"HttpCarriesHostListAndPath",
     [](VlessLink& link) {
         // A comma separates hosts here, so this one string has to come out as a list of two.
         link.type = "http";
         link.host_header = "a.example.com,b.example.com";
     },
     Json{{"type", "http"}, {"host", {"a.example.com", "b.example.com"}}, {"path", "/tunnel"}}},
    {"GrpcCarriesServiceNameOnly", [](VlessLink& link) { link.type = "grpc"; },
     Json{{"type", "grpc"}, {"service_name", "TunService"}}},
    {"GrpcWithoutServiceName",
     [](VlessLink& link) {
         link.type = "grpc";
         link.service_name.clear();
     },
     Json{{"type", "grpc"}}},
    {"QuicHasOnlyItsType", [](VlessLink& link) { link.type = "quic"; }, Json{{"type", "quic"}}},
};

INSTANTIATE_TEST_SUITE_P(Links, TransportTest, ::testing::ValuesIn(transport_cases),
                         case_name<TransportCase>);

// ---- share links as users paste them, to the tunnel outbound ----

struct LinkCase {
    const char* name;
    std::string link;
    // Null means that the outbound must have no "tls" member.
    Json expected_tls;
    Json expected_transport; // null: none
};

class LinkToOutboundTest : public SingboxConfigTest, public ::testing::WithParamInterface<LinkCase> {};

// Runs the parser and the builder together, so a row proves that what the parser leaves in the
// link is what the builder expects. The tables above fill the struct by hand and cannot show a
// mismatch between the two.
TEST_P(LinkToOutboundTest, WritesTlsAndTransport) {
    auto link = parse_vless_link(GetParam().link);
    // Stops the test with the parser's own message before the result is dereferenced below.
    ASSERT_TRUE(link) << link.error().message;
    const Json proxy = build_singbox_config(*link, site_routing({}, {})).at("outbounds")[0];
    if (GetParam().expected_tls.is_null()) {
        EXPECT_FALSE(proxy.contains("tls")) << proxy.dump();
    } else {
        EXPECT_EQ(proxy.at("tls"), GetParam().expected_tls);
    }
    if (GetParam().expected_transport.is_null()) {
        EXPECT_FALSE(proxy.contains("transport")) << proxy.dump();
    } else {
        EXPECT_EQ(proxy.at("transport"), GetParam().expected_transport);
    }
}

// Has to stay above link_cases, like the key below it: objects at namespace scope in one source
// file are initialised in the order of their definitions, and the rows join these strings while
// the array is being built.
const std::string link_start = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vpn.example.net:443?";
// A REALITY public key of the form the parser takes: 32 bytes in unpadded base64url.
const std::string reality_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

// Values arrive percent-encoded: "path=%2Fws" becomes "/ws", and "alpn=h2%2Chttp%2F1.1" becomes a
// list of two. A missing "fp" and an empty one differ under plain TLS: without the parameter the
// default fingerprint is written, while "fp=" gives no "utls" object. Under Reality "fp=" still
// yields the default. A link with no "type" is expected to have no transport object, just as one
// with "type=raw".
const LinkCase link_cases[] = {
    {"RealityRaw",
     link_start + "type=raw&security=reality&pbk=" + reality_key + "&sid=ab&sni=www.example.com&fp=firefox",
     Json{{"enabled", true},
          {"server_name", "www.example.com"},
          {"utls", {{"enabled", true}, {"fingerprint", "firefox"}}},
          {"reality", {{"enabled", true}, {"public_key", reality_key}, {"short_id", "ab"}}}},
     nullptr},
    {"RealityWithoutFingerprint", link_start + "security=reality&pbk=" + reality_key + "&fp=",
     Json{{"enabled", true},
          {"server_name", "vpn.example.net"},
          {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
          {"reality", {{"enabled", true}, {"public_key", reality_key}, {"short_id", ""}}}},
     nullptr},
    {"TlsWebSocketWithoutPbk",
     link_start +
         "type=ws&security=tls&sni=cdn.example.net&path=%2Fws&host=cdn.example.net&alpn=h2%2Chttp%2F1.1",
     Json{{"enabled", true},
          {"server_name", "cdn.example.net"},
          {"alpn", {"h2", "http/1.1"}},
          {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}},
     Json{{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example.net"}}}}},
    {"TlsGrpc", link_start + "type=grpc&security=tls&serviceName=TunService&fp=",
     Json{{"enabled", true}, {"server_name", "vpn.example.net"}},
     Json{{"type", "grpc"}, {"service_name", "TunService"}}},
    {"PlainHttpUpgrade", link_start + "type=httpupgrade&security=none&path=%2Fup&host=up.example.net",
     nullptr, Json{{"type", "httpupgrade"}, {"host", "up.example.net"}, {"path", "/up"}}},
    {"TlsHttp", link_start + "type=http&security=tls&path=%2Fh2&host=a.example.net%2Cb.example.net",
     Json{{"enabled", true},
          {"server_name", "vpn.example.net"},
          {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}},
     Json{{"type", "http"}, {"host", {"a.example.net", "b.example.net"}}, {"path", "/h2"}}},
};

INSTANTIATE_TEST_SUITE_P(Links, LinkToOutboundTest, ::testing::ValuesIn(link_cases), case_name<LinkCase>);

// ---- the route check's own lookups ----
// A rule's conditions of different kinds must all hold ("process_name" and "domain" here), so
// only the backend's own requests to the geolocation service take the tunnel:
// https://sing-box.sagernet.org/configuration/route/rule/

struct LookupRuleCase {
    const char* name;
    AppConfig config;
    std::size_t position; // after the TUN's sniff, hijack-dns and local-inbound rules, before the rest
};

class GeoLookupRuleTest : public SingboxConfigTest, public ::testing::WithParamInterface<LookupRuleCase> {};

// Checks by position, because the rule's place is what makes it work. The context supplies the
// name of the backend's image; the two-argument calls in the other tests leave it out.
TEST_P(GeoLookupRuleTest, SendsTheBackendsGeoLookupsThroughTheTunnel) {
    CoreDocumentContext context;
    context.backend_image = "quorvel_backend.exe";
    AppConfig config = GetParam().config;
    // Expands to the very image named in the context, so the direct rule matches the backend as
    // well. The lookup rule prevails just by standing ahead of it, since the first match decides.
    config.direct_apps = {"quorvel_backend"}; // even a user's direct list cannot route it around
    const Json rules = build_singbox_config(reality_link(), config, context).at("route").at("rules");
    ASSERT_GT(rules.size(), GetParam().position);
    EXPECT_EQ(
        rules[GetParam().position],
        (Json{{"process_name", {"quorvel_backend.exe"}}, {"domain", {"ipwho.is"}}, {"outbound", "proxy"}}));
    // The direct rule has to be the next one; this shows that the lookup rule was put before it
    // and not merely somewhere in the list.
    EXPECT_EQ(rules[GetParam().position + 1].at("outbound"), "direct");
}

// Positions count from zero. In site routing the local inbound's rule is 0 and the lookup rule 1;
// with the TUN, sniff is 0, hijack-dns 1, the local inbound's rule 2 and the lookup rule 3. A new
// leading rule shifts these numbers.
const LookupRuleCase lookup_rule_cases[] = {
    {"SiteRouting", site_routing({"youtube.com"}, {"ru"}), 1},
    {"EverythingThroughTunnel", app_routing(true, {}), 3},
    {"OnlyListedPrograms", app_routing(false, {"Telegram"}), 3},
};

INSTANTIATE_TEST_SUITE_P(Modes, GeoLookupRuleTest, ::testing::ValuesIn(lookup_rule_cases),
                         case_name<LookupRuleCase>);

// Without the backend's own image only the local inbound's rule sends the lookups into the tunnel.
TEST_F(SingboxConfigTest, UnknownBackendImageWritesNoProgramLookupRule) {
    const Json rules = build_singbox_config(reality_link(), site_routing({}, {})).at("route").at("rules");
    // Compares the whole array, so a program rule written with an empty image name would fail here
    // too.
    EXPECT_EQ(rules,
              Json::array({Json{{"inbound", {"mixed-in"}}, {"domain", {"ipwho.is"}}, {"outbound", "proxy"}},
                           process_rule({"sing-box.exe"}, "direct")}));
}

// ---- DNS ----
// The 1.12 server format ("type" "local"; "tcp" with "server" and the dial field "detour"):
// https://sing-box.sagernet.org/configuration/dns/server/ ,
// https://sing-box.sagernet.org/configuration/dns/server/local/ ,
// https://sing-box.sagernet.org/configuration/dns/server/tcp/ ;
// rules by "domain" and "process_name" naming a "server":
// https://sing-box.sagernet.org/configuration/dns/rule/ ; the outbound's "domain_resolver" (dial
// fields, since 1.12): https://sing-box.sagernet.org/configuration/shared/dial/

struct DnsCase {
    const char* name;
    std::function<void(VlessLink&)> change_link;
    // Selects between the two forms of the section: site routing has the local server alone,
    // application routing has three servers and a list of rules.
    AppConfig config;
    Json expected_dns;
};

class DnsTest : public SingboxConfigTest, public ::testing::WithParamInterface<DnsCase> {};

TEST_P(DnsTest, WritesTheDnsSection) {
    VlessLink link = reality_link();
    GetParam().change_link(link);
    const Json document = build_singbox_config(link, GetParam().config);
    EXPECT_EQ(document.at("dns"), GetParam().expected_dns);
    // Must hold in both routing modes. The other real resolver is reached through the tunnel,
    // which cannot open before the server's own name is resolved, so that name has to be looked up
    // locally.
    EXPECT_EQ(document.at("outbounds")[0].at("domain_resolver"), "local-dns");
}

Json local_dns() {
    return Json{{"type", "local"}, {"tag", "local-dns"}};
}

// "detour" sends these queries through the tunnel's outbound, so the tag has to match the one that
// proxy_outbound() writes.
Json tunnel_dns() {
    return Json{{"type", "udp"}, {"tag", "tunnel-dns"}, {"server", "1.1.1.1"}, {"detour", "proxy"}};
}

// A server of this type answers at once with an address out of the given ranges and remembers
// which name it stands for. When a connection to that address comes in, the core can turn it back
// into the name and apply the domain rules to it.
Json fake_dns() {
    return Json{{"type", "fakeip"},
                {"tag", "fakeip-dns"},
                {"inet4_range", "198.18.0.0/15"},
                {"inet6_range", "fc00::/18"}};
}

// The key is the condition's name, such as "domain", "process_name" or "query_type"; the values
// are always written as a list, even a single one.
Json dns_rule(const char* key, Names values, const char* server) {
    return Json{{key, std::move(values)}, {"server", server}};
}

// Through the TUN every address query but the server's and the direct programs' gets a fake
// address, in both sub-modes: the system's resolver service asks most names for every program.
Json app_routing_dns(Json rules) {
    // Appended last, so the local rules passed in win for the names and programs they list.
    // Address queries that match none of them get a fake address, and queries of other types fall
    // through to "final".
    rules.push_back(dns_rule("query_type", {"A", "AAAA"}, "fakeip-dns"));
    return Json{{"servers", {local_dns(), tunnel_dns(), fake_dns()}},
                {"rules", std::move(rules)},
                {"final", "tunnel-dns"}};
}

// Site routing writes no "rules" key at all, not an empty list. In application routing the first
// rule keeps the server's name out of the fake range, and the second does the same for the core
// and the direct programs: the list {"steam"} gives "sing-box.exe" and "steam.exe". A server given
// by its IP address has no name to look up, so the first rule is left out, also for IPv6 in
// brackets. Listing a program for the tunnel adds no DNS rule of its own.
const DnsCase dns_cases[] = {
    {"SiteRoutingResolvesLocallyWithoutRules", [](VlessLink&) {}, site_routing({"youtube.com"}, {"ru"}),
     Json{{"servers", {local_dns()}}, {"final", "local-dns"}}},
    {"EverythingThroughTunnelGivesFakeAddressesButToTheServerAndDirectPrograms", [](VlessLink&) {},
     with_direct_apps(app_routing(true, {"telegram"}), {"steam"}),
     app_routing_dns({dns_rule("domain", {"vpn.example.net"}, "local-dns"),
                      dns_rule("process_name", {"sing-box.exe", "steam.exe"}, "local-dns")})},
    {"ListedProgramsGetFakeAddressesLikeEveryUnlistedOne", [](VlessLink&) {},
     with_direct_apps(app_routing(false, {"Telegram"}), {"steam"}),
     app_routing_dns({dns_rule("domain", {"vpn.example.net"}, "local-dns"),
                      dns_rule("process_name", {"sing-box.exe", "steam.exe"}, "local-dns")})},
    {"NoListedPrograms", [](VlessLink&) {}, app_routing(false, {}),
     app_routing_dns({dns_rule("domain", {"vpn.example.net"}, "local-dns"),
                      dns_rule("process_name", {"sing-box.exe"}, "local-dns")})},
    {"ServerGivenByIpv4NeedsNoNameRule", [](VlessLink& link) { link.host = "203.0.113.7"; },
     app_routing(true, {}), app_routing_dns({dns_rule("process_name", {"sing-box.exe"}, "local-dns")})},
    {"ServerGivenByIpv6NeedsNoNameRule", [](VlessLink& link) { link.host = "[2001:db8::7]"; },
     app_routing(true, {}), app_routing_dns({dns_rule("process_name", {"sing-box.exe"}, "local-dns")})},
};

INSTANTIATE_TEST_SUITE_P(Modes, DnsTest, ::testing::ValuesIn(dns_cases), case_name<DnsCase>);

// ---- the document as a whole ----

TEST_F(SingboxConfigTest, DocumentHasExactlyFiveMembers) {
    const Json document = build_singbox_config(reality_link(), site_routing({}, {}));
    // Together with the loop below this leaves no room for a sixth member, while a missing one is
    // reported by name.
    EXPECT_EQ(document.size(), 5U);
    for (const char* key : {"dns", "inbounds", "log", "outbounds", "route"}) {
        EXPECT_TRUE(document.contains(key)) << key;
    }
}

TEST_F(SingboxConfigTest, LogGoesToCoreLogInLogsFolder) {
    const Json document = build_singbox_config(reality_link(), site_routing({}, {}));
    // JSON text is UTF-8, whereas a path's native form depends on the platform, so the expected
    // value goes through the same kind of conversion before it is compared.
    const std::string expected_output = platform::path_to_utf8(home.data_dir() / "logs" / "core.log");
    EXPECT_EQ(document.at("log"),
              (Json{{"level", "warn"}, {"timestamp", true}, {"output", expected_output}}));
}

// A missing log folder must not keep the tunnel from starting: the builder still returns a
// document and only the log's location changes. A runtime folder that cannot be created is treated
// as an error instead, as a later test shows.
TEST_F(SingboxConfigTest, LogFallsBackToBareNameWhenLogsFolderCannotBeCreated) {
    // A file where the logs folder belongs keeps the folder from being created.
    testing::write_bytes(home.data_dir() / "logs", "not a folder");
    const Json document = build_singbox_config(reality_link(), site_routing({}, {}));
    EXPECT_EQ(document.at("log"), (Json{{"level", "warn"}, {"timestamp", true}, {"output", "core.log"}}));
}

// Compares the exact text on disk for one configuration that brings in most sections at once: TUN,
// fake addresses, the backend's lookup rule, and direct and tunnel programs. A change to the key
// order, the indentation or the end of the file shows up here and not in the tables, which compare
// parsed values.
TEST_F(SingboxConfigTest, WritesWholeFileInRuntimeFolder) {
    AppConfig config = app_routing(false, {"Telegram"});
    config.direct_apps = {"steam"};
    VlessLink link = reality_link();
    // The common link has neither path nor host header, so the transport object in the text below
    // consists of its type alone.
    link.type = "ws";

    const auto path = write_singbox_config(link, config);

    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, home.data_dir() / "runtime" / "sing-box.json");
    // The running program (this test) stands for the backend in the lookup rule.
    const std::string log_path = platform::path_to_utf8(home.data_dir() / "logs" / "core.log");
    const std::string backend_image = platform::path_to_utf8(platform::executable_path()->filename());
    // Keys stand in alphabetical order with two spaces per level, and no newline follows the last
    // brace. The raw string is interrupted twice, for the log path and the image name, which vary
    // with the machine; dump() adds their quotes and escapes the backslashes of a Windows path.
    const std::string expected = R"({
  "dns": {
    "final": "tunnel-dns",
    "rules": [
      {
        "domain": [
          "vpn.example.net"
        ],
        "server": "local-dns"
      },
      {
        "process_name": [
          "sing-box.exe",
          "steam.exe"
        ],
        "server": "local-dns"
      },
      {
        "query_type": [
          "A",
          "AAAA"
        ],
        "server": "fakeip-dns"
      }
    ],
    "servers": [
      {
        "tag": "local-dns",
        "type": "local"
      },
      {
        "detour": "proxy",
        "server": "1.1.1.1",
        "tag": "tunnel-dns",
        "type": "udp"
      },
      {
        "inet4_range": "198.18.0.0/15",
        "inet6_range": "fc00::/18",
        "tag": "fakeip-dns",
        "type": "fakeip"
      }
    ]
  },
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "listen_port": 10809,
      "tag": "mixed-in",
      "type": "mixed"
    },
    {
      "address": [
        "172.19.0.1/30",
        "fd51:7a19:c0de::1/126"
      ],
      "auto_route": true,
      "interface_name": "QuorvelTun",
      "strict_route": true,
      "tag": "tun-in",
      "type": "tun"
    }
  ],
  "log": {
    "level": "warn",
    "output": )" + Json(log_path).dump() +
                                 R"(,
    "timestamp": true
  },
  "outbounds": [
    {
      "domain_resolver": "local-dns",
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
    "default_domain_resolver": "local-dns",
    "final": "direct",
    "rules": [
      {
        "action": "sniff",
        "inbound": [
          "tun-in"
        ]
      },
      {
        "action": "hijack-dns",
        "protocol": "dns"
      },
      {
        "domain": [
          "ipwho.is"
        ],
        "inbound": [
          "mixed-in"
        ],
        "outbound": "proxy"
      },
      {
        "domain": [
          "ipwho.is"
        ],
        "outbound": "proxy",
        "process_name": [
          )" + Json(backend_image).dump() +
                                 R"(
        ]
      },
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
    // Longer than the new document, so if the old content were overwritten in place without being
    // cut off, the remaining letters would follow the JSON and the parse below would fail.
    testing::write_bytes(target, std::string(10000, 'x'));

    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));

    ASSERT_TRUE(path.has_value()) << path.error().message;
    const auto written = parse_strict_json(testing::read_bytes(target));
    ASSERT_TRUE(written.has_value());
    // No core is installed, so its version is unknown; the running program stands for the backend.
    CoreDocumentContext context;
    context.backend_image = platform::path_to_utf8(platform::executable_path()->filename());
    // Compares parsed values, so it shows that the file holds just what the builder returns for
    // the same link, configuration and context, whatever the formatting.
    EXPECT_EQ(*written, build_singbox_config(reality_link(), site_routing({}, {}), context));
}

TEST_F(SingboxConfigTest, FileIsReadableByTheUserAlone) {
    // It holds the server's credential, like the configuration it is built from.
    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));
    ASSERT_TRUE(path.has_value()) << path.error().message;
    constexpr auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // The mask keeps the nine permission bits for owner, group and others. Equality then demands
    // 0600 exactly: a missing owner bit fails as well as an extra one for the group.
    EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all, owner_only);
}

TEST_F(SingboxConfigTest, UnusableRuntimeFolderFailsWithoutWriting) {
    // A file where the runtime folder belongs keeps the folder from being created.
    testing::write_bytes(home.data_dir() / "runtime", "not a folder");

    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));

    ASSERT_FALSE(path.has_value());
    // The message has to carry the system's error number, so the test looks for that part and
    // leaves out the wording, which differs between platforms.
    EXPECT_NE(path.error().message.find("(os error "), std::string::npos) << path.error().message;
    // The file in the way must come through untouched: the writer may not delete or replace it to
    // make room for the folder.
    EXPECT_EQ(testing::read_bytes(home.data_dir() / "runtime"), "not a folder");
}

TEST_F(SingboxConfigTest, FailedWriteReturnsItsErrorAndLeavesNoFile) {
    // Makes the replacing step report a full disk, a failure that is hard to cause for real. The
    // hook is set through a free function and outlives this fixture unless it is cleared.
    set_replace_fault_for_tests([] { return Status{fail("No space left on device (os error 28)")}; });
    const auto path = write_singbox_config(reality_link(), site_routing({}, {}));
    // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
    // fault would then still be in force for later tests in the same process.
    set_replace_fault_for_tests(nullptr);

    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message, "No space left on device (os error 28)");
    const auto runtime = home.data_dir() / "runtime";
    // is_empty throws when the folder does not exist, so this also shows that the folder was made
    // before the write failed, and that neither the target nor a temporary file stayed behind in
    // it.
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

} // namespace
} // namespace quorvel
