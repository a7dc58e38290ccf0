// The server link parser: which record or which of its messages each link gives, and the check of
// the values alone that "save-config" runs.

#include "vless_link.h"

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvel {

void PrintTo(const VlessLink& link, std::ostream* out) {
    *out << "{uuid \"" << link.uuid << "\", host \"" << link.host << "\", port " << link.port << ", type \""
         << link.type << "\", security \"" << link.security << "\", sni \"" << link.sni << "\", pbk \""
         << link.pbk << "\", sid \"" << link.sid << "\", fp \"" << link.fp << "\", flow \"" << link.flow
         << "\", path \"" << link.path << "\", host_header \"" << link.host_header << "\", service_name \""
         << link.service_name << "\", alpn \"" << link.alpn << "\"}";
}

namespace {

const std::string not_a_url = "не удалось разобрать VLESS-ссылку";
const std::string wrong_scheme = "ссылка должна начинаться с vless://";
const std::string no_host = "в ссылке нет адреса сервера";
const std::string incomplete = "в VLESS-ссылке не хватает UUID, host или pbk";

std::string unsupported_transport(const std::string& name) {
    return "в VLESS-ссылке транспорт «" + name +
           "», а sing-box умеет только tcp (raw), ws, grpc, httpupgrade, "
           "http и quic";
}

std::string value_refused(const std::string& name, const std::string& value, const std::string& reason) {
    return "в VLESS-ссылке " + name + "=«" + value + "»: " + reason;
}

std::string unknown_fingerprint(const std::string& value) {
    return value_refused(
        "fp", value,
        "sing-box знает только chrome, chrome_psk, chrome_psk_shuffle, "
        "chrome_padding_psk_shuffle, chrome_pq, chrome_pq_psk, firefox, edge, safari, 360, qq, "
        "ios, android, random и randomized (или пустое fp без uTLS)");
}

std::string unknown_flow(const std::string& value) {
    return value_refused("flow", value, "sing-box знает только flow xtls-rprx-vision (или без flow)");
}

std::string bad_key(const std::string& value) {
    return value_refused("pbk", value,
                         "открытый ключ REALITY должен быть 32 байтами в base64url без «=» (43 символа)");
}

std::string bad_short_id(const std::string& value) {
    return value_refused(
        "sid", value,
        "короткий идентификатор REALITY должен быть чётным числом шестнадцатеричных цифр, не больше 16");
}

std::string quic_security(const std::string& value) {
    return value_refused("type=quic с security", value,
                         "QUIC в sing-box работает только с обычным TLS (security=tls)");
}

std::string quic_fingerprint(const std::string& value) {
    return value_refused("type=quic с fp", value,
                         "QUIC в sing-box работает только с обычным TLS без uTLS, уберите fp из ссылки");
}

std::string vless_encryption(const std::string& value) {
    return value_refused("encryption", value,
                         "sing-box не умеет шифрование VLESS, он подключается только с encryption=none");
}

const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// A REALITY public key as servers give it: 32 bytes in unpadded base64url, "-" and "_" included.
const std::string key = "eZ6cdiewNdvi_CETmjF9JLMUuMquYA-xy8cMX7-LnmU";
const std::string full_query = "type=grpc&security=reality&sni=www.example.org&pbk=" + key +
                               "&sid=ab12&fp=firefox&flow=xtls-rprx-vision";
const std::string full_link = "vless://" + uuid + "@example.com:8443?" + full_query;

// What `full_link` parses to.
VlessLink full_record() {
    VlessLink link;
    link.uuid = uuid;
    link.host = "example.com";
    link.port = 8443;
    link.type = "grpc";
    link.security = "reality";
    link.sni = "www.example.org";
    link.pbk = key;
    link.sid = "ab12";
    link.fp = "firefox";
    link.flow = "xtls-rprx-vision";
    return link;
}

// The record of a minimal link "vless://<uuid>@h?pbk=<key>": defaults everywhere else.
VlessLink minimal_record() {
    VlessLink link;
    link.uuid = uuid;
    link.host = "h";
    link.port = 443;
    link.type = "tcp";
    link.security = "reality";
    link.pbk = key;
    link.fp = "chrome";
    return link;
}

std::string minimal_link(std::string_view extra_query = "") {
    return "vless://" + uuid + "@h?pbk=" + key + std::string(extra_query);
}

VlessLink with(VlessLink link, const std::function<void(VlessLink&)>& change) {
    change(link);
    return link;
}

struct ParsedCase {
    std::string name;
    std::string link;
    VlessLink expected;
};

class ParsesTo : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(ParsesTo, GivesTheRecord) {
    auto link = parse_vless_link(GetParam().link);
    ASSERT_TRUE(link.has_value()) << link.error().message;
    EXPECT_EQ(*link, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Links, ParsesTo,
    ::testing::Values(
        ParsedCase{"FullLink", full_link, full_record()},
        ParsedCase{"SchemeInCapitals", "VLESS://" + uuid + "@example.com:8443?" + full_query, full_record()},
        ParsedCase{"LeadingSpaceAndTrailingLineBreak", " " + full_link + "\r\n", full_record()},
        ParsedCase{"FragmentIgnored", full_link + "#My%20server", full_record()},
        ParsedCase{"DefaultsWhenOnlyPbkGiven", minimal_link(), minimal_record()},
        ParsedCase{"EmptyPortGives443", "vless://" + uuid + "@h:?pbk=" + key, minimal_record()},
        ParsedCase{"Port8443", "vless://" + uuid + "@h:8443?pbk=" + key,
                   with(minimal_record(), [](auto& l) { l.port = 8443; })},
        ParsedCase{"EscapedPlusIsPlusLiteralPlusIsSpace", minimal_link("&sni=a%2Bb+c"),
                   with(minimal_record(), [](auto& l) { l.sni = "a+b c"; })},
        ParsedCase{"SecondSniWins", minimal_link("&sni=first.example&sni=second.example"),
                   with(minimal_record(), [](auto& l) { l.sni = "second.example"; })},
        ParsedCase{"EmptyFpOverridesDefault", minimal_link("&fp="),
                   with(minimal_record(), [](auto& l) { l.fp = ""; })},
        ParsedCase{"FpWithoutEqualsIsEmpty", minimal_link("&fp"),
                   with(minimal_record(), [](auto& l) { l.fp = ""; })},
        ParsedCase{"LaterEmptyValueOverridesEarlier", minimal_link("&sid=ab&sid="), minimal_record()},
        ParsedCase{"NamesInOtherCaseIgnored", minimal_link("&Security=tls&PBK=other&Type=ws"),
                   minimal_record()},
        ParsedCase{"UnknownNamesIgnored", minimal_link("&headerType=none&mode=gun&spx=%2F"),
                   minimal_record()},
        ParsedCase{"NoVlessEncryption", minimal_link("&encryption=none"), minimal_record()},
        ParsedCase{"EmptyVlessEncryption", minimal_link("&encryption="), minimal_record()},
        ParsedCase{"WebSocketPathAndHost", minimal_link("&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example"),
                   with(minimal_record(),
                        [](auto& l) {
                            l.type = "ws";
                            l.path = "/ws?ed=2048";
                            l.host_header = "cdn.example";
                        })},
        ParsedCase{"GrpcServiceName", minimal_link("&type=grpc&serviceName=tun%20svc"),
                   with(minimal_record(),
                        [](auto& l) {
                            l.type = "grpc";
                            l.service_name = "tun svc";
                        })},
        ParsedCase{"AlpnKeptAsWritten", minimal_link("&alpn=h2%2Chttp%2F1.1"),
                   with(minimal_record(), [](auto& l) { l.alpn = "h2,http/1.1"; })},
        ParsedCase{"ServiceNameInOtherCaseIgnored", minimal_link("&type=grpc&servicename=x"),
                   with(minimal_record(), [](auto& l) { l.type = "grpc"; })},
        ParsedCase{"RawIsAcceptedAsWritten", minimal_link("&type=raw"),
                   with(minimal_record(), [](auto& l) { l.type = "raw"; })},
        ParsedCase{"EmptyTypeIsThePlainStream", minimal_link("&type="),
                   with(minimal_record(), [](auto& l) { l.type = ""; })},
        ParsedCase{"TlsLinkNeedsNoPbk", "vless://" + uuid + "@h?security=tls&sni=h",
                   with(minimal_record(),
                        [](auto& l) {
                            l.security = "tls";
                            l.sni = "h";
                            l.pbk = "";
                        })},
        ParsedCase{"PlainLinkNeedsNoPbk", "vless://" + uuid + "@h?security=none&type=ws",
                   with(minimal_record(),
                        [](auto& l) {
                            l.security = "none";
                            l.type = "ws";
                            l.pbk = "";
                        })},
        ParsedCase{"ValuesPercentDecoded", minimal_link("&sni=%D0%BF%D1%80.example&path=a%20b"),
                   with(minimal_record(),
                        [](auto& l) {
                            l.sni = "\xD0\xBF\xD1\x80.example";
                            l.path = "a b";
                        })},
        ParsedCase{"InvalidUtf8InValueReplaced", minimal_link("&sni=%FF"),
                   with(minimal_record(), [](auto& l) { l.sni = "\xEF\xBF\xBD"; })},
        ParsedCase{"EscapesInUserNameKept", "vless://ab%2Dcd%40@h?pbk=" + key,
                   with(minimal_record(), [](auto& l) { l.uuid = "ab%2Dcd%40"; })},
        ParsedCase{"SpaceInUserNameEncoded", "vless://a b@h?pbk=" + key,
                   with(minimal_record(), [](auto& l) { l.uuid = "a%20b"; })},
        ParsedCase{"PasswordIgnored", "vless://" + uuid + ":secret@h?pbk=" + key, minimal_record()},
        ParsedCase{"HostCaseKept", "vless://" + uuid + "@Example.COM?pbk=" + key,
                   with(minimal_record(), [](auto& l) { l.host = "Example.COM"; })},
        ParsedCase{"NonAsciiHostPercentEncoded", "vless://" + uuid + "@\xD0\xBF.example?pbk=" + key,
                   with(minimal_record(), [](auto& l) { l.host = "%D0%BF.example"; })},
        ParsedCase{"Ipv6HostKeepsBrackets", "vless://" + uuid + "@[2001:DB8:0:0::1]:8443?pbk=" + key,
                   with(minimal_record(),
                        [](auto& l) {
                            l.host = "[2001:db8::1]";
                            l.port = 8443;
                        })},
        ParsedCase{"TabInsideHostRemoved", "vless://" + uuid + "@exa\tmple.com?pbk=" + key,
                   with(minimal_record(), [](auto& l) { l.host = "example.com"; })},
        ParsedCase{"TlsSecurityWithPbk", minimal_link("&security=tls"),
                   with(minimal_record(), [](auto& l) { l.security = "tls"; })},
        ParsedCase{"UuidAndSecurityNotCheckedForForm", "vless://not-a-uuid@h?pbk=K&security=anything",
                   with(minimal_record(),
                        [](auto& l) {
                            l.uuid = "not-a-uuid";
                            l.security = "anything";
                            l.pbk = "K";
                        })},
        // Values that only the core's TLS reads go unchecked without TLS, as the core ignores them.
        ParsedCase{"NoTlsLeavesFingerprintAndRealityUnread",
                   "vless://" + uuid + "@h?security=none&fp=whatever&pbk=K&sid=xyz",
                   with(minimal_record(),
                        [](auto& l) {
                            l.security = "none";
                            l.fp = "whatever";
                            l.pbk = "K";
                            l.sid = "xyz";
                        })},
        ParsedCase{"TlsLeavesRealityUnread", "vless://" + uuid + "@h?security=tls&pbk=K&sid=xyz",
                   with(minimal_record(),
                        [](auto& l) {
                            l.security = "tls";
                            l.pbk = "K";
                            l.sid = "xyz";
                        })},
        ParsedCase{"VisionFlow", minimal_link("&flow=xtls-rprx-vision"),
                   with(minimal_record(), [](auto& l) { l.flow = "xtls-rprx-vision"; })},
        ParsedCase{"LongestShortIdInCapitals", minimal_link("&sid=0123456789ABCDEF"),
                   with(minimal_record(), [](auto& l) { l.sid = "0123456789ABCDEF"; })},
        ParsedCase{
            "KeyWithoutTheUrlSafeCharacters",
            minimal_link("&pbk=6MBTh2TvaPmSp7dPWaF2E8fzOULgpiQEKRGpeyuUxC8"),
            with(minimal_record(), [](auto& l) { l.pbk = "6MBTh2TvaPmSp7dPWaF2E8fzOULgpiQEKRGpeyuUxC8"; })},
        // The core takes QUIC over plain TLS only: a link without "fp" gets no fingerprint there.
        ParsedCase{"QuicOverTlsWithoutFingerprint", "vless://" + uuid + "@h?type=quic&security=tls",
                   with(minimal_record(),
                        [](auto& l) {
                            l.type = "quic";
                            l.security = "tls";
                            l.pbk = "";
                            l.fp = "";
                        })},
        ParsedCase{"QuicOverTlsWithFingerprintOff", "vless://" + uuid + "@h?type=quic&security=tls&fp=",
                   with(minimal_record(),
                        [](auto& l) {
                            l.type = "quic";
                            l.security = "tls";
                            l.pbk = "";
                            l.fp = "";
                        })},
        ParsedCase{"OtherTransportsKeepTheDefaultFingerprint", "vless://" + uuid + "@h?type=ws&security=tls",
                   with(minimal_record(),
                        [](auto& l) {
                            l.type = "ws";
                            l.security = "tls";
                            l.pbk = "";
                        })}),
    [](const auto& test_case) { return test_case.param.name; });

struct RejectedCase {
    std::string name;
    std::string link;
    std::string message;
};

class Rejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(Rejects, WithExactlyOneMessage) {
    auto link = parse_vless_link(GetParam().link);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Links, Rejects,
    ::testing::Values(
        // Not a URL at all
        RejectedCase{"Empty", "", not_a_url}, RejectedCase{"NoScheme", uuid + "@h?pbk=K", not_a_url},
        RejectedCase{"Port70000", "vless://" + uuid + "@h:70000?pbk=K", not_a_url},
        RejectedCase{"MalformedIpv6", "vless://" + uuid + "@[2001:db8::1::2]?pbk=K", not_a_url},
        RejectedCase{"ForbiddenCharacterInHost", "vless://" + uuid + "@ex ample.com?pbk=K", not_a_url},
        RejectedCase{"UserButNoHost", "vless://" + uuid + "@?pbk=K", not_a_url},
        RejectedCase{"PortButNoHost", "vless://" + uuid + "@:443?pbk=K", not_a_url},
        RejectedCase{"ParseFailureBeforeWrongScheme", "https://example.com:70000/", not_a_url},
        // Other schemes
        RejectedCase{"WebAddress", "https://example.com/", wrong_scheme},
        RejectedCase{"SimilarScheme", "vmess://" + uuid + "@h?pbk=K", wrong_scheme},
        RejectedCase{"SchemeWithSuffix", "vless2://" + uuid + "@h?pbk=K", wrong_scheme},
        // No host
        RejectedCase{"NoSlashes", "vless:" + uuid + "@h:443?pbk=K", no_host},
        RejectedCase{"OneSlash", "vless:/" + uuid + "@h?pbk=K", no_host},
        RejectedCase{"SchemeOnly", "vless:", no_host},
        // Incomplete record
        RejectedCase{"NoQuery", "vless://" + uuid + "@h:443", incomplete},
        RejectedCase{"EmptyPbk", minimal_link("&pbk="), incomplete},
        RejectedCase{"PbkInOtherCase", "vless://" + uuid + "@h?PBK=K", incomplete},
        RejectedCase{"EmptyUserName", "vless://@h?pbk=K", incomplete},
        RejectedCase{"NoUserInfo", "vless://h?pbk=K", incomplete},
        RejectedCase{"EmptyHost", "vless:///?pbk=K", incomplete},
        RejectedCase{"RealityStillNeedsPbk", "vless://" + uuid + "@h?security=reality&sni=h", incomplete},
        RejectedCase{"TlsLinkStillNeedsUuid", "vless://@h?security=tls", incomplete},
        // Transports the core does not have, named in the message
        RejectedCase{"Xhttp", minimal_link("&type=xhttp"), unsupported_transport("xhttp")},
        RejectedCase{"SplitHttp", minimal_link("&type=splithttp"), unsupported_transport("splithttp")},
        RejectedCase{"Kcp", minimal_link("&type=kcp"), unsupported_transport("kcp")},
        RejectedCase{"TransportNamesMatchedExactly", minimal_link("&type=WS"), unsupported_transport("WS")},
        RejectedCase{"IncompleteBeforeTransport", "vless://" + uuid + "@h?type=xhttp", incomplete},
        // Values the core refuses or cannot carry, each named in the message
        RejectedCase{"VlessEncryption", minimal_link("&encryption=mlkem768x25519plus.native.0rtt.AbC"),
                     vless_encryption("mlkem768x25519plus.native.0rtt.AbC")},
        RejectedCase{"VlessEncryptionInCapitals", minimal_link("&encryption=NONE"), vless_encryption("NONE")},
        RejectedCase{"OtherFlow", minimal_link("&flow=xtls-rprx-direct"), unknown_flow("xtls-rprx-direct")},
        RejectedCase{"VisionForUdp443", minimal_link("&flow=xtls-rprx-vision-udp443"),
                     unknown_flow("xtls-rprx-vision-udp443")},
        RejectedCase{"FlowWithoutTls", "vless://" + uuid + "@h?security=none&flow=whatever",
                     unknown_flow("whatever")},
        RejectedCase{"UnknownFingerprint", minimal_link("&fp=xyz"), unknown_fingerprint("xyz")},
        RejectedCase{"FingerprintNamesMatchedExactly", minimal_link("&fp=Chrome"),
                     unknown_fingerprint("Chrome")},
        RejectedCase{"UnknownFingerprintOverTls", "vless://" + uuid + "@h?security=tls&fp=chrome_120",
                     unknown_fingerprint("chrome_120")},
        RejectedCase{"KeyTooShort", minimal_link("&pbk=K"), bad_key("K")},
        RejectedCase{"KeyPadded", minimal_link("&pbk=" + key + "%3D"), bad_key(key + "=")},
        RejectedCase{"KeyTooLong", minimal_link("&pbk=" + key + "A"), bad_key(key + "A")},
        RejectedCase{"KeyInStandardBase64",
                     minimal_link("&pbk=eZ6cdiewNdvi%2FCETmjF9JLMUuMquYA%2Bxy8cMX7%2BLnmU"),
                     bad_key("eZ6cdiewNdvi/CETmjF9JLMUuMquYA+xy8cMX7+LnmU")},
        RejectedCase{"ShortIdOfOddLength", minimal_link("&sid=abc"), bad_short_id("abc")},
        RejectedCase{"ShortIdTooLong", minimal_link("&sid=0123456789abcdef01"),
                     bad_short_id("0123456789abcdef01")},
        RejectedCase{"ShortIdNotHex", minimal_link("&sid=zz"), bad_short_id("zz")},
        RejectedCase{"ShortIdWithSpace", minimal_link("&sid=a%20b"), bad_short_id("a b")},
        RejectedCase{"QuicWithoutTls", "vless://" + uuid + "@h?type=quic&security=none",
                     quic_security("none")},
        RejectedCase{"QuicWithReality", minimal_link("&type=quic"), quic_security("reality")},
        RejectedCase{"QuicWithUtls", "vless://" + uuid + "@h?type=quic&security=tls&fp=chrome",
                     quic_fingerprint("chrome")},
        // The order of the checks
        RejectedCase{"IncompleteBeforeValues", "vless://" + uuid + "@h?fp=xyz&sid=abc", incomplete},
        RejectedCase{"TransportBeforeValues", minimal_link("&type=xhttp&encryption=x&fp=xyz"),
                     unsupported_transport("xhttp")},
        RejectedCase{"EncryptionBeforeFlow", minimal_link("&flow=x&encryption=x"), vless_encryption("x")},
        RejectedCase{"FlowBeforeFingerprint", minimal_link("&fp=xyz&flow=x"), unknown_flow("x")},
        RejectedCase{"FingerprintBeforeKey", minimal_link("&fp=xyz&pbk=K"), unknown_fingerprint("xyz")},
        RejectedCase{"KeyBeforeShortId", minimal_link("&sid=abc&pbk=K"), bad_key("K")},
        RejectedCase{"ShortIdBeforeQuic", minimal_link("&type=quic&sid=abc"), bad_short_id("abc")}),
    [](const auto& test_case) { return test_case.param.name; });

bool is_value_message(const std::string& message) {
    return message != not_a_url && message != wrong_scheme && message != no_host && message != incomplete;
}

// "save-config" refuses exactly the links whose values a connect would refuse, with the same
// message; a link that is malformed or incomplete is stored, and refused only when used.
TEST_P(Rejects, CheckOfTheValuesAloneAgrees) {
    auto checked = check_vless_link_values(GetParam().link);
    if (is_value_message(GetParam().message)) {
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().message, GetParam().message);
    } else {
        EXPECT_TRUE(checked.has_value()) << checked.error().message;
    }
}

TEST_P(ParsesTo, PassesTheCheckOfTheValuesAlone) {
    auto checked = check_vless_link_values(GetParam().link);
    EXPECT_TRUE(checked.has_value()) << checked.error().message;
}

// The list the core's source gives (common/tls/utls_client.go, the same in 1.12 and 1.14).
TEST(Fingerprints, EveryOneTheCoreKnowsIsAccepted) {
    for (std::string fingerprint :
         {"chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq",
          "chrome_pq_psk", "firefox", "edge", "safari", "360", "qq", "ios", "android", "random",
          "randomized"}) {
        auto link = parse_vless_link(minimal_link("&fp=" + fingerprint));
        ASSERT_TRUE(link.has_value()) << fingerprint << ": " << link.error().message;
        EXPECT_EQ(link->fp, fingerprint);
    }
}

} // namespace
} // namespace quorvel
