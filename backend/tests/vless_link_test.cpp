// The server link parser: which record or which of its four messages each link gives.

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

const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string full_query = "type=grpc&security=reality&sni=www.example.org&pbk=PUBKEY-base64_&sid=ab12&"
                               "fp=firefox&flow=xtls-rprx-vision";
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
    link.pbk = "PUBKEY-base64_";
    link.sid = "ab12";
    link.fp = "firefox";
    link.flow = "xtls-rprx-vision";
    return link;
}

// The record of a minimal link "vless://<uuid>@h?pbk=K": defaults everywhere else.
VlessLink minimal_record() {
    VlessLink link;
    link.uuid = uuid;
    link.host = "h";
    link.port = 443;
    link.type = "tcp";
    link.security = "reality";
    link.pbk = "K";
    link.fp = "chrome";
    return link;
}

std::string minimal_link(std::string_view extra_query = "") {
    return "vless://" + uuid + "@h?pbk=K" + std::string(extra_query);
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
        ParsedCase{"EmptyPortGives443", "vless://" + uuid + "@h:?pbk=K", minimal_record()},
        ParsedCase{"Port8443", "vless://" + uuid + "@h:8443?pbk=K",
                   with(minimal_record(), [](auto& l) { l.port = 8443; })},
        ParsedCase{"EscapedPlusIsPlusLiteralPlusIsSpace", "vless://" + uuid + "@h?pbk=a%2Bb+c",
                   with(minimal_record(), [](auto& l) { l.pbk = "a+b c"; })},
        ParsedCase{"SecondSniWins", minimal_link("&sni=first.example&sni=second.example"),
                   with(minimal_record(), [](auto& l) { l.sni = "second.example"; })},
        ParsedCase{"EmptyFpOverridesDefault", minimal_link("&fp="),
                   with(minimal_record(), [](auto& l) { l.fp = ""; })},
        ParsedCase{"FpWithoutEqualsIsEmpty", minimal_link("&fp"),
                   with(minimal_record(), [](auto& l) { l.fp = ""; })},
        ParsedCase{"LaterEmptyValueOverridesEarlier", minimal_link("&sid=ab&sid="), minimal_record()},
        ParsedCase{"NamesInOtherCaseIgnored", minimal_link("&Security=tls&PBK=other&Type=ws"),
                   minimal_record()},
        ParsedCase{"UnknownNamesIgnored", minimal_link("&encryption=none&headerType=none&mode=gun"),
                   minimal_record()},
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
        ParsedCase{"ValuesPercentDecoded", minimal_link("&sni=%D0%BF%D1%80.example&sid=a%20b"),
                   with(minimal_record(),
                        [](auto& l) {
                            l.sni = "\xD0\xBF\xD1\x80.example";
                            l.sid = "a b";
                        })},
        ParsedCase{"InvalidUtf8InValueReplaced", minimal_link("&sid=%FF"),
                   with(minimal_record(), [](auto& l) { l.sid = "\xEF\xBF\xBD"; })},
        ParsedCase{"EscapesInUserNameKept", "vless://ab%2Dcd%40@h?pbk=K",
                   with(minimal_record(), [](auto& l) { l.uuid = "ab%2Dcd%40"; })},
        ParsedCase{"SpaceInUserNameEncoded", "vless://a b@h?pbk=K",
                   with(minimal_record(), [](auto& l) { l.uuid = "a%20b"; })},
        ParsedCase{"PasswordIgnored", "vless://" + uuid + ":secret@h?pbk=K", minimal_record()},
        ParsedCase{"HostCaseKept", "vless://" + uuid + "@Example.COM?pbk=K",
                   with(minimal_record(), [](auto& l) { l.host = "Example.COM"; })},
        ParsedCase{"NonAsciiHostPercentEncoded", "vless://" + uuid + "@\xD0\xBF.example?pbk=K",
                   with(minimal_record(), [](auto& l) { l.host = "%D0%BF.example"; })},
        ParsedCase{"Ipv6HostKeepsBrackets", "vless://" + uuid + "@[2001:DB8:0:0::1]:8443?pbk=K",
                   with(minimal_record(),
                        [](auto& l) {
                            l.host = "[2001:db8::1]";
                            l.port = 8443;
                        })},
        ParsedCase{"TabInsideHostRemoved", "vless://" + uuid + "@exa\tmple.com?pbk=K",
                   with(minimal_record(), [](auto& l) { l.host = "example.com"; })},
        ParsedCase{"TlsSecurityWithPbk", minimal_link("&security=tls"),
                   with(minimal_record(), [](auto& l) { l.security = "tls"; })},
        ParsedCase{"ValuesNotCheckedForForm", "vless://not-a-uuid@h?pbk=K&security=anything&flow=whatever",
                   with(minimal_record(),
                        [](auto& l) {
                            l.uuid = "not-a-uuid";
                            l.security = "anything";
                            l.flow = "whatever";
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
        RejectedCase{"IncompleteBeforeTransport", "vless://" + uuid + "@h?type=xhttp", incomplete}),
    [](const auto& test_case) { return test_case.param.name; });

} // namespace
} // namespace quorvel
