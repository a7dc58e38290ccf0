// The URL parser for non-special schemes and the form decoding of queries. Expected values are
// what the WHATWG URL Standard's parser gives for each input.

#include "url.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

void PrintTo(const Url& url, std::ostream* out) {
    auto optional = [](const auto& value) {
        return value ? "\"" + std::string(*value) + "\"" : std::string("(none)");
    };
    *out << "{scheme \"" << url.scheme << "\", username \"" << url.username << "\", password \""
         << url.password << "\", host " << optional(url.host) << ", port "
         << (url.port ? std::to_string(*url.port) : "(none)") << ", path \"" << url.path << "\", query "
         << optional(url.query) << ", fragment " << optional(url.fragment) << "}";
}

namespace {

using namespace std::string_view_literals;

struct ParsedCase {
    std::string name;
    std::string_view input;
    Url expected;
};

class ParsesTo : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(ParsesTo, GivesTheStandardsComponents) {
    const auto& param = GetParam();
    auto url = parse_url(param.input);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(*url, param.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ParsesTo,
    ::testing::Values(
        // Clean-up before parsing
        ParsedCase{"SurroundingControlsAndSpacesDropped",
                   "\x01 \t vless://h \x1F\n",
                   {.scheme = "vless", .host = "h"}},
        ParsedCase{"TabsAndNewlinesInsideRemoved",
                   "vl\tess://us\ner@ho\r\nst:4\t43/pa\tth?q\n=1#fr\tag",
                   {.scheme = "vless",
                    .username = "user",
                    .host = "host",
                    .port = 443,
                    .path = "/path",
                    .query = "q=1",
                    .fragment = "frag"}},
        ParsedCase{"DelIsNotTrimmed", "vless:a\x7F", {.scheme = "vless", .path = "a%7F"}},
        // Scheme
        ParsedCase{"SchemeLowerCased", "VLess+X.y-1://h", {.scheme = "vless+x.y-1", .host = "h"}},
        // User info
        ParsedCase{"UserAndPassword",
                   "vless://user:pass@h",
                   {.scheme = "vless", .username = "user", .password = "pass", .host = "h"}},
        ParsedCase{"UserInfoRunsToTheLastAt",
                   "vless://a@b:c@d@host",
                   {.scheme = "vless", .username = "a%40b", .password = "c%40d", .host = "host"}},
        ParsedCase{"EmptyPassword", "vless://user:@h", {.scheme = "vless", .username = "user", .host = "h"}},
        ParsedCase{
            "EmptyUserWithPassword", "vless://:pass@h", {.scheme = "vless", .password = "pass", .host = "h"}},
        ParsedCase{"EmptyUserInfo", "vless://@h", {.scheme = "vless", .host = "h"}},
        ParsedCase{"UserInfoNonAsciiAndSpaceEncoded",
                   "vless://\xC3\xBC ser:p;\"x@h",
                   {.scheme = "vless", .username = "%C3%BC%20ser", .password = "p%3B%22x", .host = "h"}},
        ParsedCase{"UserInfoEncodeSet",
                   "vless://a[]^|=`{}<>\\:b:c@h",
                   {.scheme = "vless",
                    .username = "a%5B%5D%5E%7C%3D%60%7B%7D%3C%3E%5C",
                    .password = "b%3Ac",
                    .host = "h"}},
        ParsedCase{"UserInfoKeepsEscapesAndSubDelimiters",
                   "vless://a%2B!$&'()*+,~@h",
                   {.scheme = "vless", .username = "a%2B!$&'()*+,~", .host = "h"}},
        // Opaque hosts
        ParsedCase{"HostCaseKeptAndNonAsciiEncoded",
                   "vless://Ex\xC3\xA4mple.COM",
                   {.scheme = "vless", .host = "Ex%C3%A4mple.COM"}},
        ParsedCase{"HostControlsAndDelEncoded",
                   "vless://a\x01"
                   "b\x7F"
                   "c",
                   {.scheme = "vless", .host = "a%01b%7Fc"}},
        ParsedCase{"HostKeepsPercentAsItIs", "vless://a%zz%41", {.scheme = "vless", .host = "a%zz%41"}},
        ParsedCase{"EmptyHost", "vless://", {.scheme = "vless", .host = ""}},
        ParsedCase{"EmptyHostWithPathAndQuery",
                   "vless:///p?q",
                   {.scheme = "vless", .host = "", .path = "/p", .query = "q"}},
        // IPv6 hosts
        ParsedCase{"Ipv6Compressed", "vless://[0:0:0:0:0:0:0:1]", {.scheme = "vless", .host = "[::1]"}},
        ParsedCase{"Ipv6FirstLongestZeroRunLowerCase",
                   "vless://[2001:DB8:0:0:1:0:0:1]:8443",
                   {.scheme = "vless", .host = "[2001:db8::1:0:0:1]", .port = 8443}},
        ParsedCase{"Ipv6LongerLaterRunWins",
                   "vless://[1:0:1:0:0:0:1:0]",
                   {.scheme = "vless", .host = "[1:0:1::1:0]"}},
        ParsedCase{"Ipv6SingleZeroNotCompressed",
                   "vless://[1:0:1:0:1:0:1:0]",
                   {.scheme = "vless", .host = "[1:0:1:0:1:0:1:0]"}},
        ParsedCase{"Ipv6AllZero", "vless://[::]", {.scheme = "vless", .host = "[::]"}},
        ParsedCase{"Ipv6TrailingRun", "vless://[0001:0:0:0:0:0:0:0]", {.scheme = "vless", .host = "[1::]"}},
        ParsedCase{"Ipv6EmbeddedIpv4",
                   "vless://[::ffff:192.168.0.1]",
                   {.scheme = "vless", .host = "[::ffff:c0a8:1]"}},
        // Ports
        ParsedCase{"PortZero", "vless://h:0", {.scheme = "vless", .host = "h", .port = 0}},
        ParsedCase{"PortHighest", "vless://h:65535", {.scheme = "vless", .host = "h", .port = 65535}},
        ParsedCase{"PortLeadingZeros", "vless://h:00443", {.scheme = "vless", .host = "h", .port = 443}},
        ParsedCase{"EmptyPortIsNoPort", "vless://h:", {.scheme = "vless", .host = "h"}},
        ParsedCase{"PortBeforePath",
                   "vless://h:8443/p",
                   {.scheme = "vless", .host = "h", .port = 8443, .path = "/p"}},
        // Paths
        ParsedCase{"NoSlashesGiveAnOpaquePath",
                   "vless:uuid@host:443?x=1#f",
                   {.scheme = "vless", .path = "uuid@host:443", .query = "x=1", .fragment = "f"}},
        ParsedCase{"OpaquePathEncodesOnlyControlsAndNonAscii",
                   "vless:a\"<\xC3\xA4",
                   {.scheme = "vless", .path = "a\"<%C3%A4"}},
        ParsedCase{"OpaquePathSpaceBeforeQueryEncoded",
                   "vless:a b ?q",
                   {.scheme = "vless", .path = "a b%20", .query = "q"}},
        ParsedCase{"EmptyOpaquePath", "vless:", {.scheme = "vless"}},
        ParsedCase{
            "OneSlashGivesAPathWithoutHost", "vless:/uuid@host", {.scheme = "vless", .path = "/uuid@host"}},
        ParsedCase{"DotSegmentsResolved",
                   "vless://h/a/./b/../c%2e/%2E%2e/d",
                   {.scheme = "vless", .host = "h", .path = "/a/d"}},
        ParsedCase{
            "TrailingDoubleDotLeavesSlash", "vless://h/a/..", {.scheme = "vless", .host = "h", .path = "/"}},
        ParsedCase{
            "TrailingDotLeavesSlash", "vless://h/a/.", {.scheme = "vless", .host = "h", .path = "/a/"}},
        ParsedCase{"PathEncodeSet",
                   "vless://h/a b{}^`\"'",
                   {.scheme = "vless", .host = "h", .path = "/a%20b%7B%7D%5E%60%22'"}},
        // Query and fragment
        ParsedCase{"QueryEncodeSet",
                   "vless://h?a=\xC3\xBC b\"<>'`{}#x",
                   {.scheme = "vless", .host = "h", .query = "a=%C3%BC%20b%22%3C%3E'`{}", .fragment = "x"}},
        ParsedCase{
            "QueryKeepsQuestionMarks", "vless://h??a", {.scheme = "vless", .host = "h", .query = "?a"}},
        ParsedCase{"EmptyQueryAndFragmentPresent",
                   "vless://h?#",
                   {.scheme = "vless", .host = "h", .query = "", .fragment = ""}},
        ParsedCase{"FragmentEncodeSet",
                   "vless://h#a b<>`\"#\xC3\xBC",
                   {.scheme = "vless", .host = "h", .fragment = "a%20b%3C%3E%60%22#%C3%BC"}}),
    [](const auto& test_case) { return test_case.param.name; });

struct RejectedCase {
    std::string name;
    std::string_view input;
};

class Rejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(Rejects, AsTheStandardsParserFails) {
    auto url = parse_url(GetParam().input);
    EXPECT_FALSE(url.has_value()) << "parsed, host " << url.value_or(Url{}).host.value_or("(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Rejects,
    ::testing::Values(
        RejectedCase{"Empty", ""}, RejectedCase{"OnlySpaces", " \t\n "},
        RejectedCase{"SchemeStartsWithDigit", "1vless://h"}, RejectedCase{"NoScheme", "://h"},
        RejectedCase{"NoColon", "vless"}, RejectedCase{"UnderscoreInScheme", "vl_ess://h"},
        RejectedCase{"UserInfoWithoutHost", "vless://user@"},
        RejectedCase{"UserInfoWithoutHostBeforePath", "vless://user@/p"},
        RejectedCase{"EmptyHostBeforePort", "vless://@:443"}, RejectedCase{"PortWithoutHost", "vless://:443"},
        RejectedCase{"PortAboveRange", "vless://h:65536"},
        RejectedCase{"PortFarAboveRange", "vless://h:99999999999999999999"},
        RejectedCase{"PortWithLetter", "vless://h:44a"}, RejectedCase{"NegativePort", "vless://h:-1"},
        RejectedCase{"TwoPorts", "vless://h:1:2"}, RejectedCase{"SpaceInHost", "vless://a b"},
        RejectedCase{"NullInHost", "vless://a\0b"sv}, RejectedCase{"LessThanInHost", "vless://a<b"},
        RejectedCase{"GreaterThanInHost", "vless://a>b"}, RejectedCase{"CaretInHost", "vless://a^b"},
        RejectedCase{"BarInHost", "vless://a|b"}, RejectedCase{"BackslashInHost", "vless://a\\b"},
        RejectedCase{"OpeningBracketInsideHost", "vless://a[b"},
        RejectedCase{"ClosingBracketInHost", "vless://a]b"}, RejectedCase{"Ipv6Unclosed", "vless://[::1"},
        RejectedCase{"Ipv6TextAfterBracket", "vless://[::1]x"}, RejectedCase{"Ipv6Empty", "vless://[]"},
        RejectedCase{"Ipv6NinePieces", "vless://[1:2:3:4:5:6:7:8:9]"},
        RejectedCase{"Ipv6SevenPieces", "vless://[1:2:3:4:5:6:7]"},
        RejectedCase{"Ipv6TwoCompressions", "vless://[1::2::3]"},
        RejectedCase{"Ipv6LeadingSingleColon", "vless://[:1]"},
        RejectedCase{"Ipv6TrailingSingleColon", "vless://[1:]"},
        RejectedCase{"Ipv6FiveHexDigits", "vless://[12345::]"}, RejectedCase{"Ipv6Name", "vless://[example]"},
        RejectedCase{"Ipv6ShortIpv4", "vless://[::1.2.3]"},
        RejectedCase{"Ipv6Ipv4LeadingZero", "vless://[::1.2.3.04]"},
        RejectedCase{"Ipv6Ipv4PartAbove255", "vless://[::256.0.0.1]"},
        RejectedCase{"Ipv6Ipv4TooLate", "vless://[1:2:3:4:5:6:7:1.2.3.4]"}),
    [](const auto& test_case) { return test_case.param.name; });

struct FormCase {
    std::string name;
    std::string_view input;
    std::vector<std::pair<std::string, std::string>> expected;
};

class FormDecoding : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormDecoding, GivesPairsInOrder) {
    EXPECT_EQ(parse_form_urlencoded(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FormDecoding,
    ::testing::Values(
        FormCase{"Empty", "", {}},
        FormCase{"PairsInOrder", "b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
        FormCase{"EmptyPiecesSkipped", "&&a&=b&c=&", {{"a", ""}, {"", "b"}, {"c", ""}}},
        FormCase{"SplitAtFirstEquals", "a=b=c", {{"a", "b=c"}}},
        FormCase{"PlusIsSpaceEscapedPlusIsPlus", "a+b=c+d%2B", {{"a b", "c d+"}}},
        FormCase{"BrokenEscapesStayLiteral", "x=%zz%4", {{"x", "%zz%4"}}},
        FormCase{"EscapesDecodedToUtf8", "%F0%9F%98%80=%C3%A4", {{"\xF0\x9F\x98\x80", "\xC3\xA4"}}},
        FormCase{"InvalidByteReplaced",
                 "x=%FFa",
                 {{"x", "\xEF\xBF\xBD"
                        "a"}}},
        FormCase{"TruncatedSequenceReplacedOnce",
                 "x=%E2%82a",
                 {{"x", "\xEF\xBF\xBD"
                        "a"}}},
        FormCase{"TruncatedAtEndReplaced", "x=%C3", {{"x", "\xEF\xBF\xBD"}}},
        FormCase{"SurrogateReplacedBytewise", "x=%ED%A0%80", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        FormCase{"OverlongReplaced", "x=%C0%AF", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        FormCase{"ByteOrderMarkKept", "x=%EF%BB%BF", {{"x", "\xEF\xBB\xBF"}}}),
    [](const auto& test_case) { return test_case.param.name; });

} // namespace
} // namespace quorvel
