// The documents the builder writes, put before the real core: the oldest and the newest release
// we support (scripts/setup builds both into build/real-core). Every shape of document the builder
// can produce passes the core's own `check`; and every link value the parser refuses is one the
// core itself refuses, or crashes on, once it is in the document, so the parser only says first,
// in the user's words, what the core would have said.
//
// `check` builds every inbound and outbound without starting them, so a TUN document needs no
// rights and nothing leaves the machine. What the core takes at `check` but refuses when it dials
// (QUIC over uTLS or REALITY) is shown with its `tools connect`, which dials through the tunnel's
// outbound without starting any inbound: to 127.0.0.1, where the refusal comes before any packet.

#include "app_config.h"
#include "backend_process.h"
#include "core_version.h"
#include "json_text.h"
#include "locations.h"
#include "singbox_config.h"
#include "temp_home.h"
#include "vless_link.h"

#include <array>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct RealCore {
    std::string_view version;
    std::string_view path;
};

constexpr std::array real_cores = {RealCore{QUORVEL_SING_BOX_OLDEST_VERSION, QUORVEL_SING_BOX_OLDEST_PATH},
                                   RealCore{QUORVEL_SING_BOX_NEWEST_VERSION, QUORVEL_SING_BOX_NEWEST_PATH}};

constexpr std::string_view uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view backend_image = "quorvel_backend.exe";

// 32 random bytes in unpadded base64url: a REALITY public key of the form servers hand out.
std::string random_key() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static std::random_device device;
    std::array<unsigned char, 32> bytes{};
    for (auto& byte : bytes) {
        byte = static_cast<unsigned char>(device());
    }
    std::string key;
    unsigned int bits = 0;
    int held = 0;
    for (unsigned char byte : bytes) {
        bits = (bits << 8U) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            key += alphabet[(bits >> static_cast<unsigned int>(held)) & 0x3FU];
        }
    }
    if (held > 0) {
        key += alphabet[(bits << static_cast<unsigned int>(6 - held)) & 0x3FU];
    }
    return key;
}

// An access of the form connect makes; the check only reads it, so no port is taken.
ControlApiAccess control_api_for_check() {
    auto access = new_control_api_access();
    EXPECT_TRUE(access) << access.error().message;
    return access.value_or(ControlApiAccess{});
}

// What `connect` would write for this link and these choices for that core: its version, the
// backend's own image name and the control API (the release builds have it), as
// `write_singbox_config` finds them.
CoreDocumentContext context_for(const RealCore& core) {
    return {parse_release_tag(core.version), std::string(backend_image), control_api_for_check()};
}

class RealCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& core : real_cores) {
            ASSERT_TRUE(fs::exists(std::string(core.path)))
                << "the real core " << core.version << " is missing at " << core.path
                << ": scripts/setup builds it";
        }
    }

    // The document written whole as `write_singbox_config` writes it.
    fs::path write_document(const Json& document) {
        auto path = home.root() / "documents" / ("sing-box-" + std::to_string(documents++) + ".json");
        write_bytes(path, encode_pretty(document));
        return path;
    }

    static ProcessOutput check(const RealCore& core, const fs::path& document) {
        return run_program(std::string(core.path), {"check", "-c", platform::path_to_utf8(document),
                                                    std::string(core_disable_color_flag)});
    }

    // Dials through the tunnel's outbound, as the first connection through the tunnel would.
    static ProcessOutput dial(const RealCore& core, const fs::path& document) {
        return run_program(std::string(core.path),
                           {"tools", "connect", "-c", platform::path_to_utf8(document), "-o", "proxy",
                            std::string(core_disable_color_flag), "127.0.0.1:9"});
    }

    TempHome home;
    int documents = 0;
};

// ---- Every document the builder writes passes the core's check ---------------------------------

struct LinkShape {
    std::string name;
    std::function<std::string(const std::string& key)> link; // the link text, given a fresh key
};

std::string link_to(std::string_view host, const std::string& query) {
    return "vless://" + std::string(uuid) + "@" + std::string(host) + "?" + query + "#label";
}

const std::vector<LinkShape> link_shapes = {
    {"RealityVision",
     [](const std::string& key) {
         return link_to("vpn.example.net:443",
                        "type=tcp&security=reality&sni=www.example.com&pbk=" + key +
                            "&sid=6ba85179&fp=chrome&flow=xtls-rprx-vision&encryption=none");
     }},
    {"RealityWithoutShortId",
     [](const std::string& key) { return link_to("vpn.example.net", "security=reality&pbk=" + key); }},
    {"RealityLongestShortIdFingerprintOff",
     [](const std::string& key) {
         return link_to("198.51.100.7:8443", "security=reality&pbk=" + key + "&sid=0123456789ABCDEF&fp=");
     }},
    {"RealityOnIpv6",
     [](const std::string& key) {
         return link_to("[2001:db8::7]:443", "security=reality&pbk=" + key + "&sid=ab&fp=safari&type=raw");
     }},
    {"RealityGrpc",
     [](const std::string& key) {
         return link_to("vpn.example.net", "type=grpc&serviceName=tunnel&security=reality&pbk=" + key +
                                               "&sid=ab12&fp=randomized");
     }},
    {"TlsWithAlpn",
     [](const std::string&) {
         return link_to("vpn.example.net",
                        "security=tls&sni=cdn.example.com&alpn=h2%2Chttp%2F1.1&fp=firefox");
     }},
    {"TlsFingerprintOff", [](const std::string&) { return link_to("vpn.example.net", "security=tls&fp="); }},
    {"None", [](const std::string&) { return link_to("203.0.113.9:80", "security=none"); }},
    {"WebSocketTls",
     [](const std::string&) {
         return link_to("vpn.example.net",
                        "type=ws&security=tls&path=%2Fws%3Fed%3D2048&host=cdn.example.com");
     }},
    {"WebSocketNone",
     [](const std::string&) { return link_to("vpn.example.net:80", "type=ws&security=none&path=%2Fws"); }},
    {"HttpUpgradeTls",
     [](const std::string&) {
         return link_to("vpn.example.net", "type=httpupgrade&security=tls&path=%2Fup&host=cdn.example.com");
     }},
    {"HttpTls",
     [](const std::string&) {
         return link_to("vpn.example.net",
                        "type=http&security=tls&path=%2Fh2&host=a.example%2Cb.example&alpn=h2");
     }},
    {"GrpcNone", [](const std::string&) { return link_to("vpn.example.net:80", "type=grpc&security=none"); }},
    {"QuicTls", [](const std::string&) { return link_to("vpn.example.net", "type=quic&security=tls"); }},
    {"QuicTlsWithAlpn",
     [](const std::string&) { return link_to("vpn.example.net", "type=quic&security=tls&fp=&alpn=h3"); }},
};

struct RoutingShape {
    std::string name;
    std::function<AppConfig()> config;
};

AppConfig site_routing(std::vector<std::string> vpn_domains, std::vector<std::string> direct_domains) {
    AppConfig config = default_config();
    config.routing_mode = routing_mode_proxy_domains;
    config.vpn_domains = std::move(vpn_domains);
    config.direct_domains = std::move(direct_domains);
    config.direct_apps = {"steam", "Browser.exe"};
    return config;
}

AppConfig app_routing(bool all_but_direct, std::vector<std::string> vpn_apps) {
    AppConfig config = default_config();
    config.routing_mode = routing_mode_selected_apps;
    config.mode_all_vpn_except_direct_apps = all_but_direct;
    config.vpn_apps = std::move(vpn_apps);
    config.direct_apps = {"steam", "Codex"};
    return config;
}

const std::vector<RoutingShape> routing_shapes = {
    {"SitesWithBothLists",
     [] {
         return site_routing({"chatgpt.com", "t.me"}, {"gosuslugi.ru", "vk.com"});
     }},
    {"SitesWithoutLists", [] { return site_routing({}, {}); }},
    {"AppsAllButDirect", [] { return app_routing(true, {"Telegram"}); }},
    {"AppsOnlyListed",
     [] {
         return app_routing(false, {"Telegram", "chrome"});
     }},
    {"AppsOnlyListedNoneListed", [] { return app_routing(false, {}); }},
};

class EveryDocument : public RealCoreTest,
                      public ::testing::WithParamInterface<std::tuple<LinkShape, RoutingShape>> {};

TEST_P(EveryDocument, PassesTheCheckOfTheOldestAndTheNewestCore) {
    const auto& [shape, routing] = GetParam();
    const std::string text = shape.link(random_key());
    auto link = parse_vless_link(text);
    ASSERT_TRUE(link.has_value()) << text << ": " << link.error().message;
    const AppConfig config = routing.config();
    for (const auto& core : real_cores) {
        // As written for this core, and as written when no core answers for its version.
        for (const auto& context : {context_for(core), CoreDocumentContext{}}) {
            const Json document = build_singbox_config(*link, config, context);
            auto checked = check(core, write_document(document));
            EXPECT_EQ(checked.exit_code, 0) << "sing-box " << core.version << " refused\n"
                                            << encode_pretty(document) << "\n"
                                            << checked.err << checked.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EveryDocument,
                         ::testing::Combine(::testing::ValuesIn(link_shapes),
                                            ::testing::ValuesIn(routing_shapes)),
                         [](const auto& test_case) {
                             return std::get<0>(test_case.param).name + "_" +
                                    std::get<1>(test_case.param).name;
                         });

TEST_F(RealCoreTest, EveryFingerprintTheParserTakesTheCoreTakes) {
    const std::string key = random_key();
    for (std::string_view fingerprint : core_utls_fingerprints) {
        for (std::string_view security : {"reality", "tls"}) {
            const std::string text =
                link_to("vpn.example.net", "security=" + std::string(security) + "&pbk=" + key +
                                               "&fp=" + std::string(fingerprint));
            auto link = parse_vless_link(text);
            ASSERT_TRUE(link.has_value()) << text << ": " << link.error().message;
            const auto document = write_document(build_singbox_config(*link, site_routing({}, {})));
            for (const auto& core : real_cores) {
                auto checked = check(core, document);
                EXPECT_EQ(checked.exit_code, 0) << core.version << " " << text << "\n" << checked.err;
            }
        }
    }
}

// QUIC over plain TLS is taken when the tunnel dials, not only at the check: the dial gets as
// far as the network, which has nobody at that port.
TEST_F(RealCoreTest, QuicOverPlainTlsDialsWithoutARefusal) {
    auto link = parse_vless_link(link_to("127.0.0.1:9", "type=quic&security=tls&sni=vpn.example.net"));
    ASSERT_TRUE(link.has_value()) << link.error().message;
    const auto document = write_document(build_singbox_config(*link, site_routing({}, {})));
    for (const auto& core : real_cores) {
        auto dialled = dial(core, document);
        EXPECT_NE(dialled.exit_code, 0);
        EXPECT_THAT(dialled.err, Not(HasSubstr("unsupported usage"))) << core.version;
        EXPECT_THAT(dialled.err, HasSubstr("connection refused")) << core.version << ": " << dialled.err;
    }
}

// ---- Every value the parser refuses, the core refuses too --------------------------------------

// How the core is shown to refuse the value.
enum class Refusal {
    Check,         // `check` fails with the reason
    Crash,         // `check` crashes with a Go panic and its goroutine dump
    Dial,          // `check` passes, and every dial through the tunnel fails with the reason
    UnknownMember, // the builder has no place for it: the core's own option of that name is unknown
};

struct RefusedValue {
    std::string name;
    std::string query;    // the link's query, with {key} standing for a fresh key
    std::string accepted; // the same link without the refused value, which the parser takes
    std::string named;    // what our message names: the value as the link gives it
    Refusal refusal;
    std::string reason; // the core's words
    // Puts the value into the record of the accepted link: the record the parser would have
    // handed over, had it let the value through.
    std::function<void(VlessLink&)> bypass;
    Json member{}; // Refusal::UnknownMember: the outbound's member that would carry the value
};

std::string with_key(std::string text, const std::string& key) {
    for (auto at = text.find("{key}"); at != std::string::npos; at = text.find("{key}")) {
        text.replace(at, 5, key);
    }
    return text;
}

const std::string reality = "security=reality&pbk={key}";

const std::vector<RefusedValue> refused_values = {
    {"UnknownFingerprint", reality + "&fp=xyz", reality, "fp=«xyz»", Refusal::Check,
     "unknown uTLS fingerprint: xyz", [](VlessLink& link) { link.fp = "xyz"; }},
    {"FingerprintInCapitals", "security=tls&fp=Chrome", "security=tls", "fp=«Chrome»", Refusal::Check,
     "unknown uTLS fingerprint: Chrome", [](VlessLink& link) { link.fp = "Chrome"; }},
    {"OtherFlow", reality + "&flow=xtls-rprx-direct", reality, "flow=«xtls-rprx-direct»", Refusal::Check,
     "unsupported flow: xtls-rprx-direct", [](VlessLink& link) { link.flow = "xtls-rprx-direct"; }},
    {"VisionForUdp443", reality + "&flow=xtls-rprx-vision-udp443", reality, "flow=«xtls-rprx-vision-udp443»",
     Refusal::Check, "unsupported flow: xtls-rprx-vision-udp443",
     [](VlessLink& link) { link.flow = "xtls-rprx-vision-udp443"; }},
    {"KeyNotBase64", "security=reality&pbk=PUBLICKEY", reality, "pbk=«PUBLICKEY»", Refusal::Check,
     "decode public_key: illegal base64 data", [](VlessLink& link) { link.pbk = "PUBLICKEY"; }},
    {"KeyOf16Bytes", "security=reality&pbk=q83vEjRWeJCrze8SNFZ4kA", reality, "pbk=«q83vEjRWeJCrze8SNFZ4kA»",
     Refusal::Check, "invalid public_key", [](VlessLink& link) { link.pbk = "q83vEjRWeJCrze8SNFZ4kA"; }},
    {"KeyOf33Bytes", reality + "A", reality, "pbk=«{key}A»", Refusal::Check, "invalid public_key",
     [](VlessLink& link) { link.pbk += "A"; }},
    {"KeyPadded", reality + "%3D", reality, "pbk=«{key}=»", Refusal::Check,
     "decode public_key: illegal base64 data", [](VlessLink& link) { link.pbk += "="; }},
    {"KeyInStandardBase64", "security=reality&pbk=%2B{key}", reality, "pbk=«+{key}»", Refusal::Check,
     "decode public_key: illegal base64 data", [](VlessLink& link) { link.pbk.insert(0, "+"); }},
    {"ShortIdOfOddLength", reality + "&sid=abc", reality, "sid=«abc»", Refusal::Check,
     "decode short_id: encoding/hex: odd length hex string", [](VlessLink& link) { link.sid = "abc"; }},
    {"ShortIdNotHex", reality + "&sid=zz", reality, "sid=«zz»", Refusal::Check,
     "decode short_id: encoding/hex: invalid byte", [](VlessLink& link) { link.sid = "zz"; }},
    {"ShortIdTooLong", reality + "&sid=0123456789abcdef01", reality, "sid=«0123456789abcdef01»",
     Refusal::Crash, "panic: runtime error: index out of range [8] with length 8",
     [](VlessLink& link) { link.sid = "0123456789abcdef01"; }},
    {"QuicWithoutTls", "type=quic&security=none", "security=none", "security=«none»", Refusal::Check,
     "quic: TLS required", [](VlessLink& link) { link.type = "quic"; }},
    {"QuicWithReality", "type=quic&" + reality, reality, "security=«reality»", Refusal::Dial,
     "unsupported usage for reality", [](VlessLink& link) { link.type = "quic"; }},
    {"QuicWithUtls", "type=quic&security=tls&fp=chrome", "security=tls&fp=chrome", "fp=«chrome»",
     Refusal::Dial, "unsupported usage for uTLS", [](VlessLink& link) { link.type = "quic"; }},
    {"XhttpTransport", "type=xhttp&" + reality, reality, "транспорт «xhttp»", Refusal::Check,
     "unknown transport type: xhttp", [](VlessLink& link) { link.type = "xhttp"; }},
    {"VlessEncryption", reality + "&encryption=mlkem768x25519plus.native.0rtt.AAAA", reality,
     "encryption=«mlkem768x25519plus.native.0rtt.AAAA»", Refusal::UnknownMember,
     "unknown field \"encryption\"", [](VlessLink&) {},
     Json{{"encryption", "mlkem768x25519plus.native.0rtt.AAAA"}}},
};

class RefusedByBoth : public RealCoreTest, public ::testing::WithParamInterface<RefusedValue> {};

TEST_P(RefusedByBoth, TheParserFirstAndTheCoreToo) {
    const auto& value = GetParam();
    const std::string key = random_key();
    // The address is loopback, so that a dial meets no one and leaves nothing.
    const std::string text = link_to("127.0.0.1:9", with_key(value.query, key));
    auto parsed = parse_vless_link(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_THAT(parsed.error().message, HasSubstr(with_key(value.named, key)));
    auto stored = check_vless_link_values(text);
    ASSERT_FALSE(stored.has_value()) << text;
    EXPECT_EQ(stored.error().message, parsed.error().message);

    auto accepted = parse_vless_link(link_to("127.0.0.1:9", with_key(value.accepted, key)));
    ASSERT_TRUE(accepted.has_value()) << value.accepted << ": " << accepted.error().message;
    VlessLink link = *accepted;
    value.bypass(link);
    Json document = build_singbox_config(link, site_routing({}, {}),
                                         {std::nullopt, std::string(backend_image), std::nullopt});
    if (value.refusal == Refusal::UnknownMember) {
        auto& outbound = document.at("outbounds")[0];
        ASSERT_EQ(outbound.at("tag"), "proxy");
        outbound.update(value.member);
    }
    const auto path = write_document(document);
    for (const auto& core : real_cores) {
        auto checked = check(core, path);
        const std::string shown = "sing-box " + std::string(core.version) + "\n" + encode_pretty(document) +
                                  "\n" + checked.err + checked.out;
        switch (value.refusal) {
        case Refusal::Check:
        case Refusal::UnknownMember:
            EXPECT_EQ(checked.exit_code, 1) << shown;
            EXPECT_THAT(checked.err, HasSubstr("FATAL")) << shown;
            EXPECT_THAT(checked.err, HasSubstr(value.reason)) << shown;
            break;
        case Refusal::Crash:
            EXPECT_NE(checked.exit_code, 0) << shown;
            EXPECT_THAT(checked.err, HasSubstr(value.reason)) << shown;
            EXPECT_THAT(checked.err, HasSubstr("goroutine ")) << shown;
            break;
        case Refusal::Dial: {
            EXPECT_EQ(checked.exit_code, 0) << shown;
            auto dialled = dial(core, path);
            EXPECT_EQ(dialled.exit_code, 1) << shown << dialled.err;
            EXPECT_THAT(dialled.err, HasSubstr("connect to server: " + value.reason)) << shown << dialled.err;
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, RefusedByBoth, ::testing::ValuesIn(refused_values),
                         [](const auto& test_case) { return test_case.param.name; });

} // namespace
} // namespace quorvel::testing
