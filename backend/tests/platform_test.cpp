// Paths turned into UTF-8 text and back, for names outside any ANSI code page.

#include "platform.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

// The same name as char8_t text, which every system's path turns into its own form itself.
fs::path path_of(std::u8string_view text) {
    return fs::path(std::u8string(text));
}

struct NamedPath {
    std::string_view text;
    std::u8string_view same_text;
};

constexpr NamedPath named_paths[] = {
    {"core.log", u8"core.log"},           {"Тестовый_Пользователь", u8"Тестовый_Пользователь"},
    {"Рабочий стол", u8"Рабочий стол"},   {"日本語 ünïcödé", u8"日本語 ünïcödé"},
    {"sing-box.json", u8"sing-box.json"}, {"", u8""},
};

TEST(PathText, NamesOutsideAnyCodePageConvertBothWays) {
    for (const auto& [text, same_text] : named_paths) {
        SCOPED_TRACE(text);
        EXPECT_EQ(path_to_utf8(path_of(same_text)), text);
        EXPECT_EQ(path_from_utf8(text), path_of(same_text));
        EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    }
}

TEST(PathText, JoinedFoldersKeepEveryPart) {
    fs::path desktop = path_from_utf8("OneDrive") / path_from_utf8("Рабочий стол");
    EXPECT_EQ(path_to_utf8(desktop.filename()), "Рабочий стол");
    EXPECT_EQ(path_to_utf8(desktop.parent_path()), "OneDrive");
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(path_to_utf8(desktop), "OneDrive" + separator + "Рабочий стол");
}

TEST(PathText, ExtensionAndStemOfACyrillicName) {
    fs::path config = path_from_utf8("Конфигурация.json");
    EXPECT_EQ(path_to_utf8(config.stem()), "Конфигурация");
    EXPECT_EQ(path_to_utf8(config.extension()), ".json");
}

} // namespace
} // namespace quorvel::testing
