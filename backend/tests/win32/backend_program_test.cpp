// The shipped program itself, quorvel_backend.exe: its application manifest and its one-shot
// replies, which are UTF-8 whatever the system's ANSI code page.

#include "backend_process.h"
#include "endpoints.h"
#include "loopback_world.h"
#include "platform.h"
#include "temp_home.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <windows.h>

namespace quorvel::testing {
namespace {

// Builds the path from the folder of the running test executable, so the current directory doesn't
// matter. The join is normalised as text only: a folder `C:\b\tests` with a relative part
// `..\app\x.exe` would give `C:\b\app\x.exe`.
std::filesystem::path backend_program() {
    auto tests = platform::executable_path()->parent_path();
    return (tests / platform::path_from_utf8(QUORVEL_BACKEND_FROM_TESTS)).lexically_normal();
}

// The text of the program's application manifest (resource 1 of type RT_MANIFEST), or nothing.
std::optional<std::string> manifest_of(const std::filesystem::path& program) {
    // Mapped as data only: none of the program's code runs and its imports are not resolved, yet
    // its resources can be read.
    HMODULE module = ::LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
        HGLOBAL loaded = ::LoadResource(module, resource);
        const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
        if (bytes != nullptr) {
            // The resource bytes have no terminating null, so the length comes from
            // SizeofResource. They lie inside the mapped module, so they must be copied before
            // FreeLibrary unmaps it.
            text.emplace(static_cast<const char*>(bytes), ::SizeofResource(module, resource));
        }
    }
    ::FreeLibrary(module);
    return text;
}

TEST(BackendProgram, ManifestMakesUtf8TheActiveCodePage) {
    auto manifest = manifest_of(backend_program());
    ASSERT_TRUE(manifest) << "no application manifest in " << platform::path_to_utf8(backend_program());
    // The search text starts at the `>` that ends the opening tag, so attributes such as a
    // namespace on that element don't matter; white space around the value would fail the test.
    EXPECT_NE(manifest->find(">UTF-8</activeCodePage>"), std::string::npos) << *manifest;
}

// `name` becomes the suffix of the generated test's name, so it must be unique in its suite and
// hold only letters, digits and underscores.
struct OneShot {
    std::string name;
    std::vector<std::string> arguments;
    std::string reply;
};

class BackendOneShot : public ::testing::TestWithParam<OneShot> {};

TEST_P(BackendOneShot, WritesItsReplyAsUtf8) {
    auto run = platform::run_and_wait(backend_program(), GetParam().arguments);
    ASSERT_TRUE(run) << run.error().message;
    // Compares the whole output byte for byte, so key order, spacing and the final newline count
    // too.
    EXPECT_EQ(run->standard_output, GetParam().reply);
}

// The Cyrillic command crosses the process boundary twice, as an argument and inside the reply, so
// a lossy conversion either way changes the expected text.
INSTANTIATE_TEST_SUITE_P(Commands, BackendOneShot,
                         ::testing::Values(OneShot{"Ping", {"ping"}, pong_reply() + "\n"},
                                           OneShot{"UnknownCyrillicCommand",
                                                   {"пинг"},
                                                   "{\"error\":\"unknown command: пинг\",\"ok\":false}\n"}),
                         [](const auto& param_info) { return param_info.param.name; });

struct AddressCase {
    std::string name;
    Json rules;
    std::string reply;
};

class BackendDirectAddress : public ::testing::TestWithParam<AddressCase> {};

// The address before connecting, from the shipped program against the world: the service's
// Russian names, or the country named from its code by the list built into the program.
TEST_P(BackendDirectAddress, AnswersWithRussianCountryNames) {
    if (!running_under_wine()) {
        GTEST_SKIP() << "needs the loopback world of the test run under Wine";
    }
    TempHome home;
    LoopbackWorld world;
    // The rules must be in place before the program starts, since they shape the answers it gets
    // while running.
    world.set_rules(GetParam().rules);
    auto run = platform::run_and_wait(backend_program(), {"direct-address"});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->standard_output, GetParam().reply);
}

// The country's wording shows which source was used: with no rules it is "Россия", while
// `ignore_lang` leaves the city as "Moscow" and the code RU yields "Российская Федерация". The
// newline stands outside the raw literals, where `\n` would stay two characters.
INSTANTIATE_TEST_SUITE_P(
    Answers, BackendDirectAddress,
    ::testing::Values(
        AddressCase{"NamedInRussianByTheService", Json::array(),
                    R"({"city":"Москва","country":"Россия","country_code":"RU","ip":")" + world_home_address +
                        R"(","ok":true})"
                        "\n"},
        AddressCase{"NamedFromTheCode",
                    Json::array({{{"host", endpoints::geo_service.host}, {"ignore_lang", true}}}),
                    R"({"city":"Moscow","country":"Российская Федерация","country_code":"RU","ip":")" +
                        world_home_address +
                        R"(","ok":true})"
                        "\n"}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace quorvel::testing
