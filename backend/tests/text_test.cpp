#include <gtest/gtest.h>

#include "json_text.h"
#include "text.h"

namespace quorvel {
namespace {

struct TrimCase {
    std::string input;
    std::string expected;
};

class TrimWhitespace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhitespace, DropsUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_whitespace(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimWhitespace,
    ::testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" a b ", "a b"},
                      TrimCase{"\t\r\n\v\fa\r\n", "a"}, TrimCase{"\u00A0a\u3000", "a"},
                      TrimCase{"\u2028\u2029a\u200A", "a"},
                      TrimCase{"\u200Ba", "\u200Ba"}, // zero-width space is not white space
                      TrimCase{"Нидерланды ", "Нидерланды"}, TrimCase{"a\xff ", "a\xff"},
                      TrimCase{"\xe3\x80", "\xe3\x80"}, // a cut sequence stays as it is
                      TrimCase{"😀 ", "😀"},
                      TrimCase{"\xC0\xA0"
                               "a",
                               "\xC0\xA0"
                               "a"},                              // an overlong space is no space
                      TrimCase{"a\xE0\x80\xA0", "a\xE0\x80\xA0"}, // nor is its three-byte form
                      TrimCase{"a\xE1\x9A\x80", "a"}));           // U+1680 is

struct Utf8Case {
    std::string name;
    std::string bytes;
    bool valid;
    std::string lossy;
};

class Utf8Decoding : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, AcceptsOnlyWellFormedSequencesAndReplacesEachMaximalIllFormedPart) {
    EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid);
    EXPECT_EQ(lossy_utf8(GetParam().bytes), GetParam().lossy);
}

const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decoding,
    ::testing::Values(Utf8Case{"Empty", "", true, ""}, Utf8Case{"Ascii", "abc", true, "abc"},
                      Utf8Case{"Cyrillic", "Р", true, "Р"}, Utf8Case{"FourBytes", "😀", true, "😀"},
                      Utf8Case{"Overlong2", "\xC0\xAF", false, fffd + fffd},
                      Utf8Case{"Overlong3", "\xE0\x80\xAF", false, fffd + fffd + fffd},
                      Utf8Case{"Overlong4", "\xF0\x80\x80\xAF", false, fffd + fffd + fffd + fffd},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
                      Utf8Case{"PastMax", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
                      Utf8Case{"Truncated", "a\xE3\x80", false, "a" + fffd},
                      Utf8Case{"LoneContinuation",
                               "\x80"
                               "a",
                               false, fffd + "a"},
                      Utf8Case{"NeverALead", "\xFF", false, fffd}),
    [](const auto& test) { return test.param.name; });

TEST(Utf8Decoding, DecodesTheCodePointAtAnOffset) {
    auto decoded = decode_utf8_at("aР", 1);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, U'Р');
    EXPECT_EQ(decoded->length, 2u);
    EXPECT_FALSE(decode_utf8_at("a\xC0\xA0", 1));
    EXPECT_FALSE(decode_utf8_at("a", 1));
}

TEST(AsciiLowercase, ChangesOnlyAsciiLetters) { EXPECT_EQ(ascii_lowercase("ABC.Exe ЯНДЕКС"), "abc.exe ЯНДЕКС"); }

struct StrictJsonCase {
    std::string text;
    bool accepted;
};

class StrictJson : public ::testing::TestWithParam<StrictJsonCase> {};

TEST_P(StrictJson, AcceptsOneValueWithUniqueKeys) {
    EXPECT_EQ(parse_strict_json(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, StrictJson,
                         ::testing::Values(StrictJsonCase{R"( {"a":1} )", true}, StrictJsonCase{R"({"a":1,"a":1})", false},
                                           StrictJsonCase{R"({"a":{"b":1,"b":2}})", false},
                                           StrictJsonCase{R"([{"b":1},{"b":2}])", true},
                                           StrictJsonCase{R"({"a":{"b":1},"b":2})", true},
                                           StrictJsonCase{R"({"a":1} {})", false}, StrictJsonCase{"", false},
                                           StrictJsonCase{"{\"a\":\"\xff\"}", false},
                                           StrictJsonCase{std::string("{}\0x", 4), false},
                                           StrictJsonCase{std::string("{\"a\":\"\0\"}", 9), false}));

TEST(Encoding, CompactRepliesSortKeysByteWiseAndWriteNonAsciiAsItself) {
    Json value{{"ok", true}, {"config", {{"b", 1}, {"a", "Нидерланды"}}}, {"Z", 2}};
    EXPECT_EQ(encode_compact(value), R"({"Z":2,"config":{"a":"Нидерланды","b":1},"ok":true})");
}

TEST(Encoding, PrettyRecordsKeepInsertionOrderAndEndWithoutLineFeed) {
    OrderedJson value;
    value["b"] = Json::array();
    value["a"] = {"x"};
    EXPECT_EQ(encode_pretty(value), "{\n  \"b\": [],\n  \"a\": [\n    \"x\"\n  ]\n}");
}

} // namespace
} // namespace quorvel
