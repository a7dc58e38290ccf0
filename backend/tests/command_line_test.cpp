// The one-shot command line, through the real program.

#include "backend_process.h"
#include "temp_home.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

struct OneShotCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string expected_line;
    int expected_exit;
};

class OneShot : public ::testing::TestWithParam<OneShotCase> {};

TEST_P(OneShot, PrintsOneReplyLineAndExitsWithItsStatus) {
    TempHome home;
    const auto& param = GetParam();
    auto output = run_backend(param.arguments, home.environment());
    EXPECT_EQ(output.out, param.expected_line + "\n");
    EXPECT_EQ(output.exit_code, param.expected_exit);
    EXPECT_EQ(output.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OneShot,
    ::testing::Values(
        OneShotCase{"Ping", {"ping"}, pong_reply(), 0},
        OneShotCase{"PingIgnoresArguments", {"ping", "a", "", "b"}, pong_reply(), 0},
        OneShotCase{"UnknownName", {"nope"}, R"({"error":"unknown command: nope","ok":false})", 1},
        OneShotCase{"NamesAreCaseSensitive", {"PING"}, R"({"error":"unknown command: PING","ok":false})", 1},
        OneShotCase{"NamesAreNotTrimmed", {"ping "}, R"({"error":"unknown command: ping ","ok":false})", 1},
        OneShotCase{"EmptyName", {""}, R"({"error":"unknown command: ","ok":false})", 1},
        OneShotCase{
            "ServeInOtherCaseIsUnknown", {"Serve"}, R"({"error":"unknown command: Serve","ok":false})", 1},
        OneShotCase{
            "NonAsciiNameWrittenAsItself", {"пинг"}, R"({"error":"unknown command: пинг","ok":false})", 1}),
    [](const auto& test) { return test.param.name; });

TEST(OneShot, NoArgumentsRunsStatus) {
    TempHome home;
    auto bare = run_backend({}, home.environment());
    auto status = run_backend({"status"}, home.environment());
    auto with_extra = run_backend({"status", "extra"}, home.environment());
    EXPECT_EQ(bare.out, status.out);
    EXPECT_EQ(bare.exit_code, status.exit_code);
    EXPECT_EQ(with_extra.out, status.out);
}

TEST(OneShot, QuotesAndControlCharactersInNamesAreEscapedOnOneLine) {
    TempHome home;
    auto output = run_backend({"a\"b\\c\nd"}, home.environment());
    EXPECT_EQ(output.out, "{\"error\":\"unknown command: a\\\"b\\\\c\\nd\",\"ok\":false}\n");
}

} // namespace
} // namespace quorvel::testing
