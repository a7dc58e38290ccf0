// The platform layer's functions that are the same on every system: paths turned into UTF-8
// text and back (for names outside any ANSI code page) and SHA-256.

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

struct DigestCase {
    std::string_view name;
    std::string input;
    std::string_view hex;
};

const DigestCase digest_cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    constexpr std::size_t piece_size = 4099; // not a multiple of the block size
    for (const auto& [name, input, hex] : digest_cases) {
        SCOPED_TRACE(name);
        platform::Sha256 whole;
        whole.update(input);
        EXPECT_EQ(whole.finish(), hex);

        platform::Sha256 pieces;
        for (std::size_t offset = 0; offset < input.size(); offset += piece_size) {
            pieces.update(std::string_view(input).substr(offset, piece_size));
        }
        EXPECT_EQ(pieces.finish(), hex);
    }
}

} // namespace
} // namespace quorvel::testing
