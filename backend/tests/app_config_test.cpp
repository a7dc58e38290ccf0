// The configuration record: reading documents, normalization, the file's bytes, and the store
// with its legacy import, recovery copy, permissions and atomic replacement.

#include "app_config.h"
#include "json_text.h"
#include "locations.h"
#include "platform.h"
#include "stored_file.h"
#include "temp_home.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// ---- Documents ----------------------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

// The twelve fields of a valid document as raw JSON values, in declaration order. The two start-up
// switches differ, so that one read into the other's place shows.
Fields valid_fields() {
    return {
        {"server_label", R"("Германия")"},
        {"vless_link", R"("vless://id@example.com:443")"},
        {"routing_mode", R"("selected_apps")"},
        {"mode_all_vpn_except_direct_apps", "false"},
        {"vpn_domains", R"(["a.example"])"},
        {"direct_domains", R"(["b.example", "c.example"])"},
        {"dpi_domains", "[]"},
        {"vpn_apps", R"(["vpn.exe"])"},
        {"direct_apps", R"(["direct.exe"])"},
        {"dpi_apps", "[]"},
        {"launch_at_logon", "true"},
        {"connect_on_launch", "false"},
    };
}

std::string document_from(const Fields& fields) {
    std::string text = "{";
    for (const auto& [key, value] : fields) {
        if (text.size() > 1) {
            text += ",";
        }
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

std::string valid_document() {
    return document_from(valid_fields());
}

std::string with_field(const std::string& key, const std::string& value) {
    auto fields = valid_fields();
    bool replaced = false;
    for (auto& field : fields) {
        if (field.first == key) {
            field.second = value;
            replaced = true;
        }
    }
    if (!replaced) {
        fields.emplace_back(key, value);
    }
    return document_from(fields);
}

std::string without_field(const std::string& key) {
    auto fields = valid_fields();
    std::erase_if(fields, [&](const auto& field) { return field.first == key; });
    return document_from(fields);
}

// A valid document as a version before the start-up switches wrote it.
std::string older_document() {
    auto fields = valid_fields();
    std::erase_if(fields, [](const auto& field) {
        return field.first == "launch_at_logon" || field.first == "connect_on_launch";
    });
    return document_from(fields);
}

AppConfig valid_record() {
    return AppConfig{
        .server_label = "Германия",
        .vless_link = "vless://id@example.com:443",
        .routing_mode = "selected_apps",
        .mode_all_vpn_except_direct_apps = false,
        .vpn_domains = {"a.example"},
        .direct_domains = {"b.example", "c.example"},
        .dpi_domains = {},
        .vpn_apps = {"vpn.exe"},
        .direct_apps = {"direct.exe"},
        .dpi_apps = {},
        .launch_at_logon = true,
        .connect_on_launch = false,
    };
}

// The fields a document may leave out: what older files and clients never wrote.
const std::vector<std::string> optional_fields = {"routing_mode", "launch_at_logon", "connect_on_launch"};

struct RejectedDocument {
    std::string name;
    std::string text;
};

class ReadConfigDocumentRejects : public ::testing::TestWithParam<RejectedDocument> {};

TEST_P(ReadConfigDocumentRejects, TheDocument) {
    EXPECT_FALSE(read_config_document(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadConfigDocumentRejects,
    ::testing::Values(
        RejectedDocument{"EmptyText", ""}, RejectedDocument{"OnlyWhitespace", "  \n "},
        RejectedDocument{"NotJson", "not json"}, RejectedDocument{"TopLevelNull", "null"},
        RejectedDocument{"TopLevelArray", "[" + valid_document() + "]"},
        RejectedDocument{"TopLevelString", R"("{}")"}, RejectedDocument{"EmptyObject", "{}"},
        RejectedDocument{"TrailingGarbage", valid_document() + " x"},
        RejectedDocument{"TwoObjects", valid_document() + valid_document()},
        RejectedDocument{"Truncated", valid_document().substr(0, valid_document().size() - 1)},
        RejectedDocument{"InvalidUtf8", with_field("server_label", "\"\xC3\x28\"")},
        RejectedDocument{"LabelIsNumber", with_field("server_label", "1")},
        RejectedDocument{"LinkIsArray", with_field("vless_link", R"(["vless://x"])")},
        RejectedDocument{"RoutingModeIsNull", with_field("routing_mode", "null")},
        RejectedDocument{"RoutingModeIsNumber", with_field("routing_mode", "0")},
        RejectedDocument{"RoutingModeIsBoolean", with_field("routing_mode", "true")},
        RejectedDocument{"FlagIsText", with_field("mode_all_vpn_except_direct_apps", R"("true")")},
        RejectedDocument{"FlagIsNumber", with_field("mode_all_vpn_except_direct_apps", "1")},
        RejectedDocument{"LaunchAtLogonIsText", with_field("launch_at_logon", R"("true")")},
        RejectedDocument{"LaunchAtLogonIsNumber", with_field("launch_at_logon", "1")},
        RejectedDocument{"ConnectOnLaunchIsText", with_field("connect_on_launch", R"("false")")},
        RejectedDocument{"ConnectOnLaunchIsList", with_field("connect_on_launch", "[true]")},
        RejectedDocument{"ListIsText", with_field("vpn_domains", R"("a.example")")},
        RejectedDocument{"ListIsObject", with_field("direct_apps", R"({"a":"b"})")},
        RejectedDocument{"ListEntryIsNumber", with_field("vpn_apps", R"(["a.exe", 1])")},
        RejectedDocument{"ListEntryIsNull", with_field("dpi_apps", "[null]")},
        RejectedDocument{"ListEntryIsNestedList", with_field("dpi_domains", R"([["a"]])")},
        RejectedDocument{"DuplicateKey", "{\"server_label\":\"x\"," + valid_document().substr(1)},
        RejectedDocument{"DuplicateKeyWithSameValue",
                         "{\"vless_link\":\"vless://id@example.com:443\"," + valid_document().substr(1)},
        RejectedDocument{"DuplicateKeyInsideUnknownObject", with_field("extra", R"({"a":1,"a":2})")},
        RejectedDocument{"DuplicateKeyDeeplyNested", with_field("extra", R"([{"b":{"a":1,"a":1}}])")}),
    [](const auto& case_info) { return case_info.param.name; });

TEST(ReadConfigDocument, EveryFieldButTheModeAndTheStartUpSwitchesIsRequired) {
    for (const auto& [key, value] : valid_fields()) {
        auto read = read_config_document(without_field(key));
        EXPECT_EQ(read.has_value(), std::ranges::find(optional_fields, key) != optional_fields.end()) << key;
    }
}

TEST(ReadConfigDocument, AStartUpSwitchOfTheWrongTypeIsNamedInTheError) {
    for (const std::string key : {"launch_at_logon", "connect_on_launch"}) {
        for (const std::string value : {R"("yes")", "0", "null", "{}"}) {
            auto read = read_config_document(with_field(key, value));
            ASSERT_FALSE(read) << key << " " << value;
            EXPECT_EQ(read.error().message, "config field has the wrong type: " + key);
        }
    }
}

TEST(ReadConfigDocument, NullIsRefusedForEveryField) {
    for (const auto& [key, value] : valid_fields()) {
        EXPECT_FALSE(read_config_document(with_field(key, "null"))) << key;
    }
}

TEST(ReadConfigDocument, RefusesAnythingAfterTheObjectEvenBehindANulByte) {
    EXPECT_FALSE(read_config_document(valid_document() + std::string(1, '\0')));
    EXPECT_FALSE(read_config_document(valid_document() + std::string(1, '\0') + "garbage"));
}

TEST(ReadConfigDocument, SkipsAByteOrderMarkAtTheStart) {
    auto read = read_config_document("\xEF\xBB\xBF" + valid_document());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, valid_record());
}

TEST(ReadConfigDocument, ReadsEveryFieldOfAValidDocument) {
    auto read = read_config_document(valid_document());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, valid_record());
}

struct AcceptedDocument {
    std::string name;
    std::string text;
    std::function<void(AppConfig&)> expected_change;
};

class ReadConfigDocumentAccepts : public ::testing::TestWithParam<AcceptedDocument> {};

TEST_P(ReadConfigDocumentAccepts, TheDocument) {
    auto expected = valid_record();
    GetParam().expected_change(expected);
    auto read = read_config_document(GetParam().text);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadConfigDocumentAccepts,
    ::testing::Values(
        AcceptedDocument{"RoutingModeAbsentMeansSelectedApps", without_field("routing_mode"),
                         [](AppConfig& c) { c.routing_mode = "selected_apps"; }},
        AcceptedDocument{"RoutingModeAbsentWithOtherFieldsInAnyOrder",
                         R"({"connect_on_launch":false,"dpi_apps":[],"direct_apps":["direct.exe"],)"
                         R"("launch_at_logon":true,"vpn_apps":["vpn.exe"],)"
                         R"("dpi_domains":[],"direct_domains":["b.example","c.example"],)"
                         R"("vpn_domains":["a.example"],"mode_all_vpn_except_direct_apps":false,)"
                         R"("vless_link":"vless://id@example.com:443","server_label":"Германия"})",
                         [](AppConfig&) {}},
        AcceptedDocument{"StartUpSwitchesAbsentMeanOff", older_document(),
                         [](AppConfig& c) {
                             c.launch_at_logon = false;
                             c.connect_on_launch = false;
                         }},
        AcceptedDocument{"StartUpSwitchesBothOn", with_field("connect_on_launch", "true"),
                         [](AppConfig& c) { c.connect_on_launch = true; }},
        AcceptedDocument{"ProxyDomainsKeptAsRead", with_field("routing_mode", R"("proxy_domains")"),
                         [](AppConfig& c) { c.routing_mode = "proxy_domains"; }},
        AcceptedDocument{"UnknownModeKeptAsRead", with_field("routing_mode", R"("tun_everything")"),
                         [](AppConfig& c) { c.routing_mode = "tun_everything"; }},
        AcceptedDocument{"UnknownKeysIgnored", with_field("extra", R"({"nested":[1,null,{"a":true}]})"),
                         [](AppConfig&) {}},
        AcceptedDocument{"UnknownNullKeyIgnored", with_field("theme", "null"), [](AppConfig&) {}},
        AcceptedDocument{"SurroundingWhitespace", " \r\n\t" + valid_document() + "\n  ", [](AppConfig&) {}},
        AcceptedDocument{"EscapesDecoded", with_field("server_label", R"("\u041c\u0430\"\\")"),
                         [](AppConfig& c) { c.server_label = "Ма\"\\"; }},
        AcceptedDocument{"EmptyStringsAndLists", with_field("vpn_domains", "[]"),
                         [](AppConfig& c) { c.vpn_domains.clear(); }},
        AcceptedDocument{"EmptyLabelAcceptedAsRead", with_field("server_label", R"("")"),
                         [](AppConfig& c) { c.server_label.clear(); }},
        AcceptedDocument{"DuplicateListEntriesAreNotDuplicateKeys", with_field("vpn_apps", R"(["a","a"])"),
                         [](AppConfig& c) {
                             c.vpn_apps = {"a", "a"};
                         }}),
    [](const auto& case_info) { return case_info.param.name; });

// ---- Agreement with the shared strict reader ------------------------------------------------------

// The reading rules written the plain way, over the document the shared strict reader builds. The
// one-pass reader must accept and decode exactly the same texts.
std::optional<AppConfig> reference_read(std::string_view text) {
    // The shared reader stops at a NUL byte after the value and ignores the rest; a raw NUL is
    // never valid JSON, and the record reader refuses it wherever it stands.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    auto document = parse_strict_json(text);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    AppConfig config;
    auto text_field = [&](const char* key, std::string& target) {
        auto found = document->find(key);
        return found != document->end() && found->is_string() && (target = found->get<std::string>(), true);
    };
    auto list_field = [&](const char* key, std::vector<std::string>& target) {
        auto found = document->find(key);
        if (found == document->end() || !found->is_array()) {
            return false;
        }
        for (const auto& entry : *found) {
            if (!entry.is_string()) {
                return false;
            }
            target.push_back(entry.get<std::string>());
        }
        return true;
    };
    auto flag = document->find("mode_all_vpn_except_direct_apps");
    if (flag == document->end() || !flag->is_boolean()) {
        return std::nullopt;
    }
    config.mode_all_vpn_except_direct_apps = flag->get<bool>();
    auto optional_flag = [&](const char* key, bool& target) {
        auto found = document->find(key);
        return found == document->end() || (found->is_boolean() && (target = found->get<bool>(), true));
    };
    if (!optional_flag("launch_at_logon", config.launch_at_logon) ||
        !optional_flag("connect_on_launch", config.connect_on_launch)) {
        return std::nullopt;
    }
    config.routing_mode = "selected_apps";
    bool mode_ok = !document->contains("routing_mode") || text_field("routing_mode", config.routing_mode);
    bool valid = mode_ok && text_field("server_label", config.server_label) &&
                 text_field("vless_link", config.vless_link) &&
                 list_field("vpn_domains", config.vpn_domains) &&
                 list_field("direct_domains", config.direct_domains) &&
                 list_field("dpi_domains", config.dpi_domains) && list_field("vpn_apps", config.vpn_apps) &&
                 list_field("direct_apps", config.direct_apps) && list_field("dpi_apps", config.dpi_apps);
    if (!valid) {
        return std::nullopt;
    }
    return config;
}

void expect_same_reading(const std::string& text) {
    auto read = read_config_document(text);
    auto reference = reference_read(text);
    ASSERT_EQ(read.has_value(), reference.has_value()) << "text: " << ::testing::PrintToString(text);
    if (read) {
        EXPECT_EQ(*read, *reference) << "text: " << ::testing::PrintToString(text);
    }
}

// Values for an unknown key, valid and invalid, that exercise every corner of the grammar.
const std::vector<std::string> unknown_values = {
    "0",
    "-0",
    "1",
    "-1",
    "01",
    "-01",
    "1.",
    ".5",
    "1.5",
    "1e5",
    "1E+5",
    "1e-5",
    "1e",
    "1e+",
    "-",
    "+1",
    "0x10",
    "1.5e308",
    "1e308",
    "1e309",
    "-1e400",
    "1e-400",
    "18446744073709551616",
    std::string(400, '9'),
    "NaN",
    "Infinity",
    "true",
    "false",
    "null",
    "tru",
    "nul",
    "True",
    "\"\"",
    "\"a\\u0041\"",
    "\"\\ud83d\\ude00\"",
    "\"\\ud83d\"",
    "\"\\ude00\"",
    "\"\\ud83d\\u0041\"",
    "\"\\ud83dx\"",
    "\"\\u00e9\\u0000\"",
    "\"\\uZZZZ\"",
    "\"\\u12\"",
    "\"\\x41\"",
    "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
    "\"\\a\"",
    "\"tab\there\"",
    "\"nl\nhere\"",
    "\"\x7F\"",
    "\"\xC2\x80\"",
    "\"\xC1\xBF\"",
    "\"\xE0\x9F\xBF\"",
    "\"\xE0\xA0\x80\"",
    "\"\xED\xA0\x80\"",
    "\"\xED\x9F\xBF\"",
    "\"\xEF\xBF\xBF\"",
    "\"\xF0\x8F\xBF\xBF\"",
    "\"\xF0\x90\x80\x80\"",
    "\"\xF4\x8F\xBF\xBF\"",
    "\"\xF4\x90\x80\x80\"",
    "\"\xF5\x80\x80\x80\"",
    "\"\xC3\"",
    "\"\x80\"",
    "\"\xFF\"",
    "[]",
    "{}",
    "[1,]",
    "[,1]",
    "[1 2]",
    "{\"a\":1,}",
    "{\"a\"}",
    "{\"a\":}",
    "{1:2}",
    "{\"a\":1 \"b\":2}",
    "[[[[[]]]]]",
    "[{\"a\":[{\"b\":{}}]}]",
    "{\"a\":{\"a\":{\"a\":1}}}",
    "{\"a\":1,\"a\":1}",
    "{\"a\":1,\"\\u0061\":2}",
    "[{\"a\":1},{\"a\":1}]",
    std::string(5000, '[') + std::string(5000, ']'),
    std::string(5000, '['),
    " \t\r\n1 \t\r\n",
    "\f1",
    "\xC2\xA0"
    "1",
    "'a'",
    "[\"a\" , \"b\"]",
    "{\"\":0}",
};

TEST(ReadConfigDocument, AgreesWithTheSharedReaderOnUnknownValues) {
    for (const auto& value : unknown_values) {
        expect_same_reading(with_field("extra", value));
        expect_same_reading(with_field("extra", "[" + value + "]"));
        expect_same_reading(with_field("extra", "{\"k\":" + value + "}"));
    }
}

TEST(ReadConfigDocument, AgreesWithTheSharedReaderOnKnownFieldValues) {
    for (const auto& [key, original] : valid_fields()) {
        for (const auto& value : unknown_values) {
            expect_same_reading(with_field(key, value));
            expect_same_reading(with_field(key, "[" + value + "]"));
        }
    }
}

TEST(ReadConfigDocument, AgreesWithTheSharedReaderOnTheWholeText) {
    const std::vector<std::string> texts = {
        "\xEF\xBB\xBF" + valid_document(),
        "\xEF\xBB" + valid_document(),
        " \xEF\xBB\xBF" + valid_document(),
        valid_document() + "\xEF\xBB\xBF",
        valid_document() + "\n",
        valid_document() + std::string(1, '\0'),
        "{\"server_\\u006cabel\":\"x\"," + valid_document().substr(1),
        "{\"extra\":1,\"extra\":2," + valid_document().substr(1),
        "{}",
        "{ }",
        "{",
        "}",
        "[]",
        "",
    };
    for (const auto& text : texts) {
        expect_same_reading(text);
    }
}

TEST(ReadConfigDocument, AgreesWithTheSharedReaderOnEveryDamagedVariantOfADocument) {
    auto document = with_field("extra", R"({"n":[1.5e3,-0,true,null],"s":"\u00e9\n"})");
    const std::string replacements = std::string("\"\\,:{}[] x0-e.\x80\xC3") + std::string(1, '\0');
    for (std::size_t at = 0; at <= document.size(); ++at) {
        expect_same_reading(document.substr(0, at));
        if (at == document.size()) {
            break;
        }
        for (char replacement : replacements) {
            auto damaged = document;
            damaged[at] = replacement;
            expect_same_reading(damaged);
        }
        auto without = document;
        without.erase(at, 1);
        expect_same_reading(without);
    }
}

// ---- The default record --------------------------------------------------------------------------

TEST(DefaultConfig, HoldsTheDocumentedDefaults) {
    auto config = default_config();
    EXPECT_EQ(config.server_label, "Нидерланды");
    EXPECT_EQ(config.vless_link, "");
    EXPECT_EQ(config.routing_mode, "selected_apps");
    EXPECT_TRUE(config.mode_all_vpn_except_direct_apps);
    EXPECT_EQ(config.vpn_domains.size(), 11u);
    EXPECT_EQ(config.direct_domains.size(), 5u);
    EXPECT_TRUE(config.vpn_apps.empty());
    EXPECT_TRUE(config.direct_apps.empty());
    EXPECT_TRUE(config.dpi_apps.empty());
    EXPECT_FALSE(config.launch_at_logon);
    EXPECT_FALSE(config.connect_on_launch);
}

TEST(DefaultConfig, DpiDomainsAreTheVideoHostAndTheMessengerOfTheTunnelList) {
    auto config = default_config();
    ASSERT_EQ(config.vpn_domains.size(), 11u);
    std::vector<std::string> expected = {config.vpn_domains[4], config.vpn_domains[5], config.vpn_domains[2]};
    EXPECT_EQ(config.dpi_domains, expected);
}

TEST(DefaultConfig, IsAlreadyNormalized) {
    auto config = default_config();
    EXPECT_FALSE(normalize_config(config));
    EXPECT_EQ(config, default_config());
}

// ---- Normalization -------------------------------------------------------------------------------

struct NormalizeCase {
    std::string name;
    std::function<void(AppConfig&)> stored;
    std::function<void(AppConfig&)> expected;
    bool changed;
};

class NormalizeConfig : public ::testing::TestWithParam<NormalizeCase> {};

// Every case starts from application routing with all traffic through the tunnel, a good label and
// one ordinary direct application.
AppConfig normal_record() {
    auto config = valid_record();
    config.mode_all_vpn_except_direct_apps = true;
    return config;
}

TEST_P(NormalizeConfig, RewritesTheRecord) {
    auto config = normal_record();
    GetParam().stored(config);
    auto expected = normal_record();
    GetParam().expected(expected);
    EXPECT_EQ(normalize_config(config), GetParam().changed);
    EXPECT_EQ(config, expected);
}

void no_change(AppConfig&) {}
void default_label(AppConfig& c) {
    c.server_label = "Нидерланды";
}
std::function<void(AppConfig&)> label(std::string text) {
    return [text](AppConfig& c) { c.server_label = text; };
}
std::function<void(AppConfig&)> direct_apps(std::vector<std::string> apps) {
    return [apps](AppConfig& c) { c.direct_apps = apps; };
}

INSTANTIATE_TEST_SUITE_P(
    Label, NormalizeConfig,
    ::testing::Values(
        NormalizeCase{"GoodLabelStays", no_change, no_change, false},
        NormalizeCase{"EmptyLabelBecomesDefault", label(""), default_label, true},
        NormalizeCase{"ThreeSpacesBecomeDefault", label("   "), default_label, true},
        NormalizeCase{"UnicodeSpacesBecomeDefault", label("\u00A0\u3000\t"), default_label, true},
        NormalizeCase{"CyrillicCapitalErBecomesDefault", label("Россия"), default_label, true},
        NormalizeCase{"CyrillicCapitalEsAnywhereBecomesDefault", label("Новая Сербия"), default_label, true},
        NormalizeCase{"LatinCapitalEthBecomesDefault", label("Ð\u009dÐ¸Ð´"), default_label, true},
        NormalizeCase{"LatinCapitalNWithTildeBecomesDefault", label("Ñ\u0081"), default_label, true},
        NormalizeCase{"MarkInsideSpacesBecomesDefault", label("  Ð  "), default_label, true},
        NormalizeCase{"LowerCaseErAndEsStay", label("Бельгия и мастер"), label("Бельгия и мастер"), false},
        NormalizeCase{"LatinPAndCStay", label("PC Cyprus"), label("PC Cyprus"), false},
        NormalizeCase{"PassingLabelStaysUntrimmed", label("  Германия\t"), label("  Германия\t"), false},
        NormalizeCase{"DefaultLabelWithSpacesStays", label(" Нидерланды "), label(" Нидерланды "), false}),
    [](const auto& case_info) { return case_info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Mode, NormalizeConfig,
    ::testing::Values(NormalizeCase{"ProxyDomainsBecomesSelectedAppsWithFlagTrue",
                                    [](AppConfig& c) {
                                        c.routing_mode = "proxy_domains";
                                        c.mode_all_vpn_except_direct_apps = false;
                                    },
                                    no_change, true},
                      NormalizeCase{"ProxyDomainsWithFlagTrueBecomesSelectedApps",
                                    [](AppConfig& c) { c.routing_mode = "proxy_domains"; }, no_change, true},
                      NormalizeCase{"ProxyDomainsThenBrowsersRemovedInTheSamePass",
                                    [](AppConfig& c) {
                                        c.routing_mode = "proxy_domains";
                                        c.mode_all_vpn_except_direct_apps = false;
                                        c.direct_apps = {"YandexBrowser.exe", "direct.exe", " browser.exe "};
                                    },
                                    no_change, true},
                      NormalizeCase{"OtherModeTextKept",
                                    [](AppConfig& c) {
                                        c.routing_mode = "Proxy_Domains";
                                        c.direct_apps = {"browser.exe"};
                                    },
                                    [](AppConfig& c) {
                                        c.routing_mode = "Proxy_Domains";
                                        c.direct_apps = {"browser.exe"};
                                    },
                                    false}),
    [](const auto& case_info) { return case_info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Browsers, NormalizeConfig,
    ::testing::Values(
        NormalizeCase{"EveryBrowserSpellingRemovedOthersKeptInOrder",
                      direct_apps({"a.exe", " YandexBrowser.EXE\t", "b.exe", "Yandex Browser", "BROWSER.exe",
                                   "c.exe", "\u00A0browser.exe\u3000"}),
                      direct_apps({"a.exe", "b.exe", "c.exe"}), true},
        NormalizeCase{"SimilarNamesStay",
                      direct_apps({"yandexbrowser.exe.bak", "my browser.exe", "yandex  browser", "browser"}),
                      direct_apps({"yandexbrowser.exe.bak", "my browser.exe", "yandex  browser", "browser"}),
                      false},
        NormalizeCase{"OnlyBrowsersLeavesAnEmptyList", direct_apps({"browser.exe", "browser.exe"}),
                      direct_apps({}), true},
        NormalizeCase{"NothingRemovedWhenOnlyListedAppsUseTheTunnel",
                      [](AppConfig& c) {
                          c.mode_all_vpn_except_direct_apps = false;
                          c.direct_apps = {"browser.exe"};
                      },
                      [](AppConfig& c) {
                          c.mode_all_vpn_except_direct_apps = false;
                          c.direct_apps = {"browser.exe"};
                      },
                      false},
        NormalizeCase{"OtherListsUntouched",
                      [](AppConfig& c) {
                          c.vpn_apps = {"browser.exe"};
                          c.dpi_apps = {"yandexbrowser.exe"};
                      },
                      [](AppConfig& c) {
                          c.vpn_apps = {"browser.exe"};
                          c.dpi_apps = {"yandexbrowser.exe"};
                      },
                      false},
        NormalizeCase{"AllThreeRulesAtOnce",
                      [](AppConfig& c) {
                          c.server_label = "С";
                          c.routing_mode = "proxy_domains";
                          c.mode_all_vpn_except_direct_apps = false;
                          c.direct_apps = {"direct.exe", "yandex browser"};
                      },
                      default_label, true}),
    [](const auto& case_info) { return case_info.param.name; });

// ---- The file's bytes -----------------------------------------------------------------------------

TEST(EncodeConfigFile, WritesTwoSpacePrettyJsonInDeclarationOrderWithoutFinalLineFeed) {
    AppConfig config{
        .server_label = "Тест",
        .vless_link = "vless://id@host:443?type=\"q\"&p=a\\b#Имя",
        .routing_mode = "selected_apps",
        .mode_all_vpn_except_direct_apps = false,
        .vpn_domains = {"a.example", "b.example"},
        .direct_domains = {},
        .dpi_domains = {"c.example"},
        .vpn_apps = {},
        .direct_apps = {"app.exe"},
        .dpi_apps = {},
        .launch_at_logon = true,
        .connect_on_launch = false,
    };
    const std::string expected = R"({
  "server_label": "Тест",
  "vless_link": "vless://id@host:443?type=\"q\"&p=a\\b#Имя",
  "routing_mode": "selected_apps",
  "mode_all_vpn_except_direct_apps": false,
  "vpn_domains": [
    "a.example",
    "b.example"
  ],
  "direct_domains": [],
  "dpi_domains": [
    "c.example"
  ],
  "vpn_apps": [],
  "direct_apps": [
    "app.exe"
  ],
  "dpi_apps": [],
  "launch_at_logon": true,
  "connect_on_launch": false
})";
    EXPECT_EQ(encode_config_file(config), expected);
}

TEST(EncodeConfigFile, ReadsBackAsTheSameRecord) {
    auto config = valid_record();
    config.server_label = "Зона\t\"Ω\"";
    auto read = read_config_document(encode_config_file(config));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, config);
}

// ---- The store ------------------------------------------------------------------------------------

class ConfigStore : public ::testing::Test {
protected:
    fs::path state_path() const { return home_.data_dir() / "state.json"; }
    fs::path bad_copy_path() const { return home_.data_dir() / "state.json.bad"; }
    fs::path legacy_path() const {
        return home_.system_drive() / "VPN" / "QuorvelWindowsClient" / "state.json";
    }

    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(platform::path_to_utf8(entry.path().filename()));
        }
        std::ranges::sort(names);
        return names;
    }

    TempHome home_;
};

// Makes every atomic replacement fail after its temporary file is written, for one scope.
class ReplaceFault {
public:
    ReplaceFault() {
        set_replace_fault_for_tests([] { return Status(fail("injected failure before rename")); });
    }
    ReplaceFault(const ReplaceFault&) = delete;
    ReplaceFault& operator=(const ReplaceFault&) = delete;
    ~ReplaceFault() { set_replace_fault_for_tests(nullptr); }
};

TEST_F(ConfigStore, LegacyLocationIsUnderTheSystemDrive) {
    EXPECT_EQ(legacy_state_file(), legacy_path());
}

TEST_F(ConfigStore, FreshAccountGetsTheDefaultsWrittenToTheDataFolder) {
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, default_config());
    EXPECT_EQ(read_bytes(state_path()), encode_config_file(default_config()));
    EXPECT_EQ(names_in(home_.data_dir()), (std::vector<std::string>{"state.json", "state.lock"}));
}

TEST_F(ConfigStore, NormalStoredRecordIsReturnedWithoutRewritingTheFile) {
    // Extra keys and compact layout survive as long as nothing needs to be rewritten.
    auto stored = with_field("extra", "1");
    write_bytes(state_path(), stored);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, valid_record());
    EXPECT_EQ(read_bytes(state_path()), stored);
}

TEST_F(ConfigStore, NormalizationRewritesTheFileAndDropsExtraKeys) {
    write_bytes(state_path(), document_from({
                                  {"extra", R"({"keep":"me"})"},
                                  {"server_label", R"("   ")"},
                                  {"vless_link", R"("vless://x")"},
                                  {"routing_mode", R"("proxy_domains")"},
                                  {"mode_all_vpn_except_direct_apps", "false"},
                                  {"vpn_domains", "[]"},
                                  {"direct_domains", "[]"},
                                  {"dpi_domains", "[]"},
                                  {"vpn_apps", "[]"},
                                  {"direct_apps", R"(["Browser.exe ","keep.exe"])"},
                                  {"dpi_apps", "[]"},
                              }));
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    AppConfig expected{
        .server_label = "Нидерланды",
        .vless_link = "vless://x",
        .routing_mode = "selected_apps",
        .mode_all_vpn_except_direct_apps = true,
        .vpn_domains = {},
        .direct_domains = {},
        .dpi_domains = {},
        .vpn_apps = {},
        .direct_apps = {"keep.exe"},
        .dpi_apps = {},
    };
    EXPECT_EQ(*config, expected);
    EXPECT_EQ(read_bytes(state_path()), encode_config_file(expected));
    EXPECT_FALSE(fs::exists(bad_copy_path()));
}

TEST_F(ConfigStore, FileOfAnOlderVersionReadsTheSwitchesAsOffAndIsNotRewrittenForThem) {
    auto older = older_document();
    write_bytes(state_path(), older);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_FALSE(config->launch_at_logon);
    EXPECT_FALSE(config->connect_on_launch);
    EXPECT_EQ(read_bytes(state_path()), older);
}

TEST_F(ConfigStore, RepairAndLegacyImportKeepTheStartUpSwitches) {
    // A record the load repairs: a garbled label and the old mode.
    auto repaired = with_field("connect_on_launch", "true");
    repaired = repaired.replace(repaired.find("Германия"), std::string("Германия").size(), "Р");
    repaired = repaired.replace(repaired.find(R"("selected_apps")"), std::string(R"("selected_apps")").size(),
                                R"("proxy_domains")");
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy record" : "stored record");
        TempHome home;
        write_bytes(legacy ? legacy_state_file() : home.data_dir() / "state.json", repaired);
        auto config = load_config();
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(config->server_label, "Нидерланды");
        EXPECT_TRUE(config->launch_at_logon);
        EXPECT_TRUE(config->connect_on_launch);
        auto written = read_config_document(read_bytes(home.data_dir() / "state.json"));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, *config);
    }
}

TEST_F(ConfigStore, DocumentWithoutRoutingModeIsStoredWithSelectedAppsWhenRewritten) {
    auto stored = without_field("routing_mode");
    // The label forces a rewrite, which writes the defaulted mode.
    stored = stored.replace(stored.find("Германия"), std::string("Германия").size(), "Р");
    write_bytes(state_path(), stored);
    ASSERT_TRUE(load_config());
    auto reread = read_config_document(read_bytes(state_path()));
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->routing_mode, "selected_apps");
    EXPECT_NE(read_bytes(state_path()).find("\"routing_mode\": \"selected_apps\""), std::string::npos);
}

struct UnreadableDocument {
    std::string name;
    std::string bytes;
};

class ConfigStoreWithUnreadableDocument : public ConfigStore,
                                          public ::testing::WithParamInterface<UnreadableDocument> {};

TEST_P(ConfigStoreWithUnreadableDocument, IsReplacedByTheDefaultsAndKeptAsBadCopy) {
    write_bytes(bad_copy_path(), "an older copy");
    write_bytes(state_path(), GetParam().bytes);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, default_config());
    EXPECT_EQ(read_bytes(state_path()), encode_config_file(default_config()));
    EXPECT_EQ(read_bytes(bad_copy_path()), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigStoreWithUnreadableDocument,
    ::testing::Values(UnreadableDocument{"EmptyObject", "{}"}, UnreadableDocument{"EmptyFile", ""},
                      UnreadableDocument{"NotJson", "vless://id@host:443"},
                      UnreadableDocument{"NullLabel", with_field("server_label", "null")},
                      UnreadableDocument{"MissingLink", without_field("vless_link")},
                      UnreadableDocument{"DuplicateKey", with_field("x", R"({"k":1,"k":2})")},
                      UnreadableDocument{"TruncatedWrite", valid_document().substr(0, 40)},
                      UnreadableDocument{"InvalidUtf8", with_field("vless_link", "\"\xFF\"")}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(ConfigStore, UnreadableDocumentIsLeftInPlaceWhenItsCopyCannotBeKept) {
    write_bytes(state_path(), "{}");
    ReplaceFault fault;
    auto config = load_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "injected failure before rename");
    EXPECT_EQ(read_bytes(state_path()), "{}");
}

TEST_F(ConfigStore, UnreadableFileFailsWithTheSystemMessageAndIsNotTouched) {
    // A folder where the file should be cannot be read as a file, even by an administrator.
    fs::create_directories(state_path());
    write_bytes(state_path() / "inside", "x");
    auto config = load_config();
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message.find("(os error "), std::string::npos) << config.error().message;
    EXPECT_TRUE(fs::is_directory(state_path()));
    EXPECT_EQ(read_bytes(state_path() / "inside"), "x");
    EXPECT_FALSE(fs::exists(bad_copy_path()));
}

TEST_F(ConfigStore, LegacyRecordIsImportedIntoTheDataFolderAndLeftUntouched) {
    auto legacy = with_field("extra", "true");
    write_bytes(legacy_path(), legacy);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, valid_record());
    // Written even though nothing needed normalizing.
    EXPECT_EQ(read_bytes(state_path()), encode_config_file(valid_record()));
    EXPECT_EQ(read_bytes(legacy_path()), legacy);
    EXPECT_EQ(names_in(legacy_path().parent_path()), std::vector<std::string>{"state.json"});
}

TEST_F(ConfigStore, LegacyRecordIsNormalizedOnImport) {
    auto legacy = with_field("routing_mode", R"("proxy_domains")");
    write_bytes(legacy_path(), legacy);
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->routing_mode, "selected_apps");
    EXPECT_TRUE(config->mode_all_vpn_except_direct_apps);
    EXPECT_EQ(read_bytes(legacy_path()), legacy);
}

TEST_F(ConfigStore, UnreadableLegacyDocumentGivesTheDefaultsAndStaysAsItWas) {
    write_bytes(legacy_path(), "{broken");
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, default_config());
    EXPECT_EQ(read_bytes(state_path()), encode_config_file(default_config()));
    EXPECT_EQ(read_bytes(legacy_path()), "{broken");
    EXPECT_FALSE(fs::exists(bad_copy_path()));
}

TEST_F(ConfigStore, LegacyFileThatCannotBeReadFailsTheLoad) {
    fs::create_directories(legacy_path());
    auto config = load_config();
    ASSERT_FALSE(config);
    EXPECT_NE(config.error().message.find("(os error "), std::string::npos) << config.error().message;
    EXPECT_FALSE(fs::exists(state_path()));
}

#ifndef _WIN32
// The legacy folder lies where any account may create folders: a record someone else could have
// written there is not imported, and the defaults are used instead.
TEST_F(ConfigStore, LegacyRecordThatAnotherAccountCouldHaveWrittenIsIgnoredAndLogged) {
    struct Planting {
        std::string_view name;
        std::function<int(const fs::path& record)> spoil;
        std::string_view reason;
    };
    constexpr uid_t stranger = 4242;
    const Planting plantings[] = {
        {"open folder", [](const fs::path& r) { return ::chmod(r.parent_path().c_str(), 0777); },
         "/QuorvelWindowsClient is writable by its group"},
        {"other-writable record", [](const fs::path& r) { return ::chmod(r.c_str(), 0646); },
         "/state.json is writable by other users"},
        {"record of another user",
         [&](const fs::path& r) { return ::chown(r.c_str(), stranger, static_cast<gid_t>(-1)); },
         "/state.json belongs to another user (uid 4242)"},
    };
    for (const auto& planting : plantings) {
        SCOPED_TRACE(planting.name);
        if (planting.reason.find("another user") != std::string_view::npos && ::geteuid() != 0) {
            continue; // giving a file away needs root
        }
        TempHome home;
        write_bytes(legacy_state_file(), with_field("vless_link", R"("vless://planted")"));
        ASSERT_EQ(planting.spoil(legacy_state_file()), 0);
        auto config = load_config();
        ASSERT_TRUE(config) << config.error().message;
        EXPECT_EQ(*config, default_config());
        auto log = read_bytes(home.data_dir() / "logs" / "backend.log");
        auto line = "ignored untrusted " + platform::path_to_utf8(legacy_state_file()) + ": ";
        auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_TRUE(std::string_view(log).substr(at, log.find('\n', at) - at).ends_with(planting.reason))
            << log;
    }
}
#endif

TEST_F(ConfigStore, DataFolderRecordWinsOverTheLegacyRecord) {
    write_bytes(legacy_path(), with_field("vless_link", R"("vless://legacy")"));
    write_bytes(state_path(), valid_document());
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->vless_link, "vless://id@example.com:443");
}

TEST_F(ConfigStore, SavedRecordLoadsBackUnchanged) {
    ASSERT_TRUE(save_config(valid_record()));
    EXPECT_EQ(read_bytes(state_path()), encode_config_file(valid_record()));
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, valid_record());
}

TEST_F(ConfigStore, SaveStoresTheRecordWithoutNormalizing) {
    auto record = valid_record();
    record.server_label = "";
    record.routing_mode = "proxy_domains";
    ASSERT_TRUE(save_config(record));
    auto stored = read_config_document(read_bytes(state_path()));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, record);
}

TEST_F(ConfigStore, FilesAreReadableByTheOwnerAlone) {
    write_bytes(state_path(), "{}");
    fs::permissions(state_path(), fs::perms::all);
    ASSERT_TRUE(load_config());
    constexpr auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(state_path()).permissions() & fs::perms::all, owner_only);
    EXPECT_EQ(fs::status(bad_copy_path()).permissions() & fs::perms::all, owner_only);
}

TEST_F(ConfigStore, InterruptedSaveLeavesTheOldFileIntactAndNoTemporaryFile) {
    ASSERT_TRUE(save_config(valid_record()));
    auto before = read_bytes(state_path());
    {
        ReplaceFault fault;
        auto record = valid_record();
        record.vless_link = "vless://new";
        auto saved = save_config(record);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "injected failure before rename");
    }
    EXPECT_EQ(read_bytes(state_path()), before);
    EXPECT_EQ(names_in(home_.data_dir()), (std::vector<std::string>{"state.json", "state.lock"}));
}

TEST_F(ConfigStore, LoadFailsWhenTheNormalizedRecordCannotBeWritten) {
    write_bytes(state_path(), with_field("server_label", R"("")"));
    auto before = read_bytes(state_path());
    ReplaceFault fault;
    auto config = load_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "injected failure before rename");
    EXPECT_EQ(read_bytes(state_path()), before);
}

TEST_F(ConfigStore, NormalRecordLoadsEvenWhenWritingWouldFail) {
    write_bytes(state_path(), valid_document());
    ReplaceFault fault;
    auto config = load_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, valid_record());
}

TEST_F(ConfigStore, RepairingLoadsNeverPutBackARecordOlderThanTheLastSave) {
    // One client saves records that the next load rewrites (the mode is migrated) while others
    // keep loading: a load that read the previous record must not rename its repaired copy over
    // the one just saved.
    constexpr int saves = 100;
    constexpr int loaders = 4;
    std::atomic<bool> saving{true};
    std::vector<std::thread> threads;
    for (int i = 0; i < loaders; ++i) {
        threads.emplace_back([&saving] {
            while (saving) {
                (void)load_config();
            }
        });
    }
    int lost = 0;
    for (int i = 0; i < saves; ++i) {
        auto record = valid_record();
        record.server_label = "L" + std::to_string(i);
        record.routing_mode = routing_mode_proxy_domains;
        ASSERT_TRUE(save_config(record));
        auto stored = read_config_document(read_bytes(state_path()));
        ASSERT_TRUE(stored);
        lost += stored->server_label != record.server_label ? 1 : 0;
    }
    saving = false;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(lost, 0);
}

TEST_F(ConfigStore, UnresolvableDataFolderFailsLoadAndSave) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    auto config = load_config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, "cannot resolve data directory");
    auto saved = save_config(default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "cannot resolve data directory");
}

} // namespace
} // namespace quorvel::testing
