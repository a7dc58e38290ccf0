// The geolocation lookup over the system route against the loopback world: answers of every
// shape the service may give, and failures.

#include "endpoints.h"
#include "geo_lookup.h"
#include "loopback_world.h"
#include "temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

// A row pairs one answer of the loopback service with what lookup_geo must make of it. The
// expected member holds either a GeoInfo or an error, and the test compares only the side that is
// set, so a row for a failure also pins the exact message text.
struct AnswerCase {
    std::string name;
    int status;
    std::string body;
    Result<GeoInfo> expected;
};

// The country code defaults to empty, which is also what the lookup gives when the answer has no
// country_code member, so most rows can leave it out.
GeoInfo geo(std::string ip, std::string country, std::string city, std::string country_code = "") {
    return {std::move(ip), std::move(country), std::move(city), std::move(country_code)};
}

// Members are built from top to bottom and destroyed in reverse, so the world starts after the
// temporary home exists and ends before it goes. GoogleTest builds a new fixture for each row, so
// the rules of one row don't reach the next.
class GeoLookupAnswers : public ::testing::TestWithParam<AnswerCase> {
protected:
    TempHome home;
    LoopbackWorld world;
};

TEST_P(GeoLookupAnswers, ReadsTheServiceAnswer) {
    const auto& param = GetParam();
    // The rule must be in place before the lookup sends its request. The content type is JSON for
    // every row, the HTML pages included, so a "not JSON" failure can only come from reading the
    // body and not from the header.
    world.set_rules(Json::array({{{"host", endpoints::geo_service.host},
                                  {"status", param.status},
                                  {"content_type", "application/json"},
                                  {"body", param.body}}}));
    auto result = lookup_geo(/*via_proxy=*/false);
    // This has to stop the test on a mismatch: the code below reads the value or the error of both
    // sides, and reading the side that is not set is undefined. The streamed text shows which
    // address or message came instead.
    ASSERT_EQ(result.has_value(), param.expected.has_value())
        << (result ? result->ip : result.error().message);
    if (result) {
        EXPECT_EQ(*result, *param.expected);
    } else {
        EXPECT_EQ(result.error().message, param.expected.error().message);
    }
}

const auto unsuccessful = fail("ipwho.is returned unsuccessful response");
const auto not_json = fail("the response from https://ipwho.is/?lang=ru is not JSON");
const auto no_address = fail("ipwho.is returned no valid IP address");
const auto no_ip = fail("ipwho.is returned no IP address");

// The status is judged before the body: a 500 with a good address fails on the status, while a 203
// with the same address passes. Only a boolean false in "success" refuses the answer; the text
// "false" or no member at all does not. A country or city that is missing or not a string becomes
// a placeholder, but an empty string is kept. The row's name becomes part of the test name, so it
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, GeoLookupAnswers,
    ::testing::Values(
        AnswerCase{"FullAnswer", 200,
                   R"({"ip":"203.0.113.9","success":true,"country":"Нидерланды","country_code":"NL",)"
                   R"("city":"Амстердам","type":"IPv4"})",
                   geo("203.0.113.9", "Нидерланды", "Амстердам", "NL")},
        AnswerCase{"SuccessFalseFails", 200,
                   R"({"ip":"203.0.113.9","success":false,"message":"reserved range"})", unsuccessful},
        // Only a 2xx answer with an address proves anything: a refusal is a failed lookup.
        AnswerCase{"TooManyRequestsFails", 429, R"({"message":"rate limited"})",
                   fail("ipwho.is answered HTTP 429")},
        AnswerCase{"ServerErrorFailsEvenWithAnAddress", 500, R"({"ip":"198.51.100.1"})",
                   fail("ipwho.is answered HTTP 500")},
        AnswerCase{"HtmlErrorPageFails", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
                   fail("ipwho.is answered HTTP 502")},
        AnswerCase{"HtmlPageWithSuccessStatusFails", 200, "<html><body>captive portal</body></html>",
                   not_json},
        AnswerCase{"OtherSuccessStatusWithAnAddressCounts", 203, R"({"ip":"198.51.100.1"})",
                   geo("198.51.100.1", "Неизвестно", "-")},
        AnswerCase{"EmptyBodyFails", 200, "", not_json},
        AnswerCase{"NumberAsIpFails", 200, R"({"ip":3405803785,"success":true,"country":"X","city":"Y"})",
                   no_ip},
        AnswerCase{"MissingIpFails", 200, R"({"success":true,"country":"X","city":"Y"})", no_ip},
        AnswerCase{"NullIpFails", 200, R"({"ip":null})", no_ip},
        AnswerCase{"ObjectsForNamesAreReplaced", 200,
                   R"({"ip":"192.0.2.4","country":{"name":"X"},"city":["Y"]})",
                   geo("192.0.2.4", "Неизвестно", "-")},
        AnswerCase{"EmptyStringsStayEmpty", 200, R"({"ip":"192.0.2.4","country":"","city":""})",
                   geo("192.0.2.4", "", "")},
        AnswerCase{"IPv6Address", 200, R"({"ip":"2001:db8::7"})", geo("2001:db8::7", "Неизвестно", "-")},
        // The address goes into the runtime state and the route-check log as it stands.
        AnswerCase{"EmptyIpFails", 200, R"({"ip":""})", no_address},
        AnswerCase{"IpWithALineFeedFails", 200, R"({"ip":"192.0.2.4\nroute verified through TUN"})",
                   no_address},
        AnswerCase{"IpWithSpacesFails", 200, R"({"ip":" 192.0.2.4"})", no_address},
        AnswerCase{"HostNameAsIpFails", 200, R"({"ip":"example.org"})", no_address},
        AnswerCase{"HugeIpFails", 200, "{\"ip\":\"" + std::string(512 * 1024, '1') + "\"}", no_address},
        AnswerCase{"SuccessAsTextCountsAsSuccess", 200, R"({"ip":"192.0.2.4","success":"false"})",
                   geo("192.0.2.4", "Неизвестно", "-")},
        AnswerCase{"NonObjectJsonFails", 200, "[1,2,3]", no_ip}),
    [](const auto& test_case) { return test_case.param.name; });

// Read for a display only, an answer without an address still gives the placeholders.
TEST(GeoAnswerForDisplay, KeepsThePlaceholdersThatNoRouteCheckAccepts) {
    // This reader gets only the text and no status, so a refusal still reads as an answer made
    // wholly of placeholders. Comparing the result with a plain GeoInfo is false for an error, so
    // the line checks success as well.
    EXPECT_EQ(read_geo_answer(R"({"message":"rate limited"})"), geo("Недоступно", "Неизвестно", "-"));
    // The fields are replaced one by one: the null address becomes a placeholder while X and Y
    // stay.
    EXPECT_EQ(read_geo_answer(R"({"ip":null,"country":"X","city":"Y"})"), geo("Недоступно", "X", "Y"));
    // Here the service itself sends the placeholder text as the address. The route reader reports
    // it as no address at all, whereas another string that is not an address, such as example.org
    // above, gets "no valid IP address".
    auto refused = read_route_geo_answer(200, R"({"ip":"Недоступно"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ipwho.is returned no IP address");
}

// The member is raw JSON text rather than a string value, so a row can also put null, a number or
// an object in its place.
struct CountryCodeCase {
    std::string name;
    std::string member; // the JSON text after "country_code":, or empty for no member at all
    std::string expected;
};

class GeoAnswerCountryCode : public ::testing::TestWithParam<CountryCodeCase> {};

// The code names a flag picture and a resource in the client: only two ASCII letters get through.
TEST_P(GeoAnswerCountryCode, KeepsOnlyTwoAsciiLetters) {
    const auto& param = GetParam();
    std::string body = R"({"ip":"192.0.2.4","country":"Германия","city":"Berlin")";
    if (!param.member.empty()) {
        body += R"(,"country_code":)" + param.member;
    }
    body += "}";
    auto answer = read_geo_answer(body);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->country_code, param.expected);
    EXPECT_EQ(answer->country, "Германия");
}

INSTANTIATE_TEST_SUITE_P(
    Values, GeoAnswerCountryCode,
    ::testing::Values(
        CountryCodeCase{"UpperCase", R"("DE")", "DE"}, CountryCodeCase{"LowerCaseIsRaised", R"("de")", "DE"},
        CountryCodeCase{"MixedCaseIsRaised", R"("dE")", "DE"}, CountryCodeCase{"Missing", "", ""},
        CountryCodeCase{"Null", "null", ""}, CountryCodeCase{"Number", "49", ""},
        CountryCodeCase{"Object", R"({"code":"DE"})", ""}, CountryCodeCase{"Empty", R"("")", ""},
        CountryCodeCase{"OneLetter", R"("D")", ""}, CountryCodeCase{"ThreeLetters", R"("DEU")", ""},
        CountryCodeCase{"PathClimb", R"("../x")", ""}, CountryCodeCase{"DotDot", R"("..")", ""},
        CountryCodeCase{"LineFeedAfter", R"("nl\n")", ""},
        CountryCodeCase{"LetterAndLineFeed", R"("n\n")", ""}, CountryCodeCase{"SpaceBefore", R"(" nl")", ""},
        CountryCodeCase{"Digits", R"("49")", ""}, CountryCodeCase{"LetterAndSlash", R"("d/")", ""},
        CountryCodeCase{"NulInside", R"("d\u0000")", ""},
        // Two bytes of UTF-8, one letter outside ASCII.
        CountryCodeCase{"NonAsciiLetter", R"("Ü")", ""},
        CountryCodeCase{"FullWidthLetters", R"("ＤＥ")", ""}),
    [](const auto& test_case) { return test_case.param.name; });

struct NamingCase {
    std::string name;
    Json answer; // besides "ip"
    Result<std::string> expected_country;
};

class GeoAnswerNaming : public ::testing::TestWithParam<NamingCase> {};

// The interface is Russian: a country the service names in another language gets the Russian name
// of its code; the city is always kept as the service names it.
TEST_P(GeoAnswerNaming, NamesTheCountryInRussian) {
    const auto& param = GetParam();
    Json answer = param.answer;
    answer["ip"] = "192.0.2.4";
    answer["city"] = "Frankfurt am Main";
    auto geo = read_geo_answer(answer.dump());
    ASSERT_EQ(geo.has_value(), param.expected_country.has_value())
        << (geo ? geo->country : geo.error().message);
    if (!geo) {
        EXPECT_EQ(geo.error().message, param.expected_country.error().message);
        return;
    }
    EXPECT_EQ(geo->country, *param.expected_country);
    EXPECT_EQ(geo->city, "Frankfurt am Main");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GeoAnswerNaming,
    ::testing::Values(
        NamingCase{"RussianNameIsKept", {{"country", "Россия"}, {"country_code", "RU"}}, "Россия"},
        NamingCase{"RussianNameIsKeptEvenWhenTheCodeDisagrees",
                   {{"country", "Германия"}, {"country_code", "FR"}},
                   "Германия"},
        NamingCase{
            "EnglishNameIsReplacedFromTheCode", {{"country", "Germany"}, {"country_code", "DE"}}, "Германия"},
        NamingCase{
            "LowerCaseCodeIsNamedToo", {{"country", "Netherlands"}, {"country_code", "nl"}}, "Нидерланды"},
        NamingCase{"TheCommonNameComesBeforeTheFormalOne",
                   {{"country", "South Korea"}, {"country_code", "KR"}},
                   "Южная Корея"},
        NamingCase{"FormalNameWhenThereIsNoCommonOne",
                   {{"country", "Russia"}, {"country_code", "RU"}},
                   "Российская Федерация"},
        NamingCase{
            "NameWithAnApostrophe", {{"country", "Ivory Coast"}, {"country_code", "CI"}}, "Кот-д'Ивуар"},
        NamingCase{
            "UnknownCodeKeepsTheServicesName", {{"country", "Kosovo"}, {"country_code", "XK"}}, "Kosovo"},
        NamingCase{"CodeWithoutARussianNameKeepsTheServicesName",
                   {{"country", "Türkiye"}, {"country_code", "TR"}},
                   "Türkiye"},
        NamingCase{"MissingCodeKeepsTheServicesName", {{"country", "Germany"}}, "Germany"},
        NamingCase{"CodeThatIsNoCodeKeepsTheServicesName",
                   {{"country", "Germany"}, {"country_code", "DEU"}},
                   "Germany"},
        NamingCase{"EmptyNameIsNamedFromTheCode", {{"country", ""}, {"country_code", "DE"}}, "Германия"},
        NamingCase{"MissingNameIsNamedFromTheCode", {{"country_code", "DE"}}, "Германия"},
        NamingCase{"EmptyNameWithoutCodeStaysEmpty", {{"country", ""}}, ""},
        NamingCase{"NoNameAndNoCode", Json::object(), "Неизвестно"},
        NamingCase{"SuccessFalseStillFails",
                   {{"success", false}, {"country", "Germany"}, {"country_code", "DE"}},
                   fail("ipwho.is returned unsuccessful response")}),
    [](const auto& test_case) { return test_case.param.name; });

// The same members as GeoLookupAnswers, but without a parameter: these tests use the world's
// built-in answer or set up their own failure.
class GeoLookupTest : public ::testing::Test {
protected:
    TempHome home;
    LoopbackWorld world;
};

TEST_F(GeoLookupTest, AsksTheServiceDirectlyWithNoExtraHeaders) {
    auto result = lookup_geo(/*via_proxy=*/false);
    ASSERT_TRUE(result) << result.error().message;
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["route"], "direct");
    EXPECT_EQ(requests[0]["target"], "/?lang=ru");
    EXPECT_FALSE(requests[0]["headers"].contains("user-agent"));
}

// The world answers in Russian only when asked for it, as the service does.
TEST_F(GeoLookupTest, AsksForRussianNamesAndKeepsThem) {
    auto result = lookup_geo(/*via_proxy=*/false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, geo(world_home_address, "Россия", "Москва", "RU"));
}

TEST_F(GeoLookupTest, AServiceThatIgnoresTheLanguageGetsTheCountryNamedFromItsCode) {
    world.set_rules(Json::array({{{"host", endpoints::geo_service.host}, {"ignore_lang", true}}}));
    auto result = lookup_geo(/*via_proxy=*/false);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, geo(world_home_address, "Российская Федерация", "Moscow", "RU"));
}

TEST_F(GeoLookupTest, UnreachableServiceFailsWithTheClientsMessage) {
    world.make_unreachable(endpoints::geo_service.host);
    auto result = lookup_geo(/*via_proxy=*/false);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message,
                ::testing::StartsWith("request to https://ipwho.is/?lang=ru failed: "));
}

TEST_F(GeoLookupTest, BodyThatStopsArrivingFails) {
    world.set_rules(Json::array(
        {{{"host", endpoints::geo_service.host}, {"body_bytes", 4000}, {"stall_after_bytes", 10}}}));
    auto result = lookup_geo(/*via_proxy=*/false, {.connect = std::chrono::seconds(10),
                                                   .response = std::chrono::seconds(10),
                                                   .body = std::chrono::milliseconds(500)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "the response body from https://ipwho.is/?lang=ru took longer than 500 ms");
}

} // namespace
} // namespace quorvel::testing
