/*
 * Runs the text and JSON helpers on literal inputs and compares the exact results. Trimming and
 * strict parsing are table driven: each row goes through the one assertion of its suite, so a new
 * case is a new row. Lowercasing and the two encoders have plain tests that compare whole strings,
 * which pins key order and spacing as well as content. No state is shared, so the cases may run in
 * any order.
 */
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
    ::testing::Values(TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{" a b ", "a b"}, TrimCase{"\t\r\n\v\fa\r\n", "a"},
                      TrimCase{"\u00A0a\u3000", "a"}, TrimCase{"\u2028\u2029a\u200A", "a"},
                      TrimCase{"\u200Ba", "\u200Ba"},    // zero-width space is not white space
                      TrimCase{"Нидерланды ", "Нидерланды"}, TrimCase{"a\xff ", "a\xff"},
                      TrimCase{"\xe3\x80", "\xe3\x80"}, // a cut sequence stays as it is
                      TrimCase{"😀 ", "😀"}));

TEST(AsciiLowercase, ChangesOnlyAsciiLetters) { EXPECT_EQ(ascii_lowercase("ABC.Exe ЯНДЕКС"), "abc.exe ЯНДЕКС"); }

struct StrictJsonCase {
    std::string text;
    bool accepted;
};

class StrictJson : public ::testing::TestWithParam<StrictJsonCase> {};

TEST_P(StrictJson, AcceptsOneValueWithUniqueKeys) {
    EXPECT_EQ(parse_strict_json(GetParam().text).has_value(), GetParam().accepted) << GetParam().text;
}

// Uniqueness holds per object: "b" may recur in two array elements or at two depths. The explicit
// lengths 4 and 9 keep the NUL byte, at which a plain literal would end.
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
    // Upper case sorts first by byte value: "Z" is 0x5A, "c" is 0x63.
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
