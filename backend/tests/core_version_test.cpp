// The installed core's version: read from its "version" command once per installed file, and
// what the configuration leaves out or refuses because of it.

#include "core_version.h"
#include "singbox_config.h"
#include "temp_home.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace quorvel {
namespace {

// These tests follow a core version from raw text to the configuration that depends on it. Two
// tables check the parsers for the "version" output and for release tags, where an empty optional
// means the text was refused. The InstalledCoreVersion fixture then installs a shell script as the
// core, so that a test sees both the version returned and how often the script ran. The last tests
// build or write a sing-box document and check what the version changes in it: the TUN stack
// member, or a refusal to write at all.
struct VersionCase {
    const char* name;
    std::string output;
    std::optional<CoreVersion> expected;
};

class ParseCoreVersion : public ::testing::TestWithParam<VersionCase> {};

// Comparing the whole optional lets accepted and refused outputs share one assertion.
TEST_P(ParseCoreVersion, ReadsTheFirstLine) {
    EXPECT_EQ(parse_core_version(GetParam().output), GetParam().expected);
}

// Only the first line counts, so a correct version on the second line still gives none. All three
// numbers are required, while a suffix after them is dropped: "1.15.0-beta.3" reads as 1.15.0. The
// lambda turns each name into part of the test's name, so names must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseCoreVersion,
    ::testing::Values(VersionCase{"Release",
                                  "sing-box version 1.12.4\n\nEnvironment: go1.24.5 windows/amd64\n",
                                  CoreVersion{1, 12, 4}},
                      VersionCase{"PreRelease", "sing-box version 1.15.0-beta.3\n", CoreVersion{1, 15, 0}},
                      VersionCase{"WindowsLineEnd", "sing-box version 1.13.11\r\n", CoreVersion{1, 13, 11}},
                      VersionCase{"WithoutLineEnd", "sing-box version 2.0.1", CoreVersion{2, 0, 1}},
                      VersionCase{"OtherProgram", "xray 1.8.4\n", std::nullopt},
                      VersionCase{"VersionOnLaterLine", "warning\nsing-box version 1.12.4\n", std::nullopt},
                      VersionCase{"NoPatch", "sing-box version 1.12\n", std::nullopt},
                      VersionCase{"NotANumber", "sing-box version one.two.three\n", std::nullopt},
                      VersionCase{"Empty", "", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct TagCase {
    const char* name;
    std::string tag;
    std::optional<CoreVersion> expected;
};

class ParseReleaseTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(ParseReleaseTag, ReadsTheVersionItNames) {
    auto version = parse_release_tag(GetParam().tag);
    EXPECT_EQ(version, GetParam().expected);
    if (version) {
        // Rebuilds the expected text from the tag: skip one character for a leading "v", then take
        // six. "v1.14.0-beta.1" gives "1.14.0". The fixed length fits only versions of six
        // characters; a tag such as "v1.13.12" would be cut to "1.13.1" and fail here.
        EXPECT_EQ(version_text(*version), GetParam().tag.substr(GetParam().tag.starts_with('v') ? 1 : 0, 6));
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, ParseReleaseTag,
                         ::testing::Values(TagCase{"WithV", "v1.13.2", CoreVersion{1, 13, 2}},
                                           TagCase{"WithoutV", "1.13.2", CoreVersion{1, 13, 2}},
                                           TagCase{"PreRelease", "v1.14.0-beta.1", CoreVersion{1, 14, 0}},
                                           TagCase{"NoPatch", "v1.13", std::nullopt},
                                           TagCase{"Word", "latest", std::nullopt},
                                           TagCase{"Empty", "", std::nullopt}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A core stand-in that prints the version in `version.txt` beside it and counts its runs in
// `runs.txt`.
class InstalledCoreVersion : public ::testing::Test {
protected:
    testing::TempHome home;
    // Members are initialised in this order, so `folder` needs `home` above it and `core` needs
    // `folder`. A test that moves the folder must assign `core` again too, because it keeps the
    // old path.
    std::filesystem::path folder = home.root() / "core";
    std::filesystem::path core = folder / "sing-box.exe";

    // The version sits in its own file, so the script's bytes are the same for every version
    // unless `script_tail` adds some. The script records the run before it checks its argument, so
    // a call with a wrong argument is counted as well, and then exits with 2.
    void install(const std::string& version, const std::string& script_tail = "") {
        testing::write_bytes(folder / "version.txt", version);
        testing::write_bytes(core, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs.txt\"\n"
                                   "[ \"$1\" = version ] || exit 2\n"
                                   "echo \"sing-box version $(cat \"$(dirname \"$0\")/version.txt\")\"\n" +
                                       script_tail);
        // The script was written as plain data; without the execute permission it could not be
        // started.
        std::filesystem::permissions(core, std::filesystem::perms::owner_all);
    }

    // Each run appends one line, so the number of line feeds is the number of runs.
    std::size_t runs() const {
        std::string text = testing::read_bytes(folder / "runs.txt");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(InstalledCoreVersion, AsksTheCoreOnceWhileItsFileIsUnchanged) {
    install("1.13.2");
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    // The second answer must come from what the first call remembered: two calls, one run.
    EXPECT_EQ(runs(), 1U);
}

TEST_F(InstalledCoreVersion, AsksAgainAfterTheFileChanged) {
    install("1.13.2");
    ASSERT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    // A reinstalled core: another size and another modification time.
    install("1.15.1", "# reinstalled\n");
    // Done after the install, since writing the file sets its time again. Two installs in quick
    // succession could otherwise carry the same time on a file system with coarse timestamps.
    std::filesystem::last_write_time(core, std::filesystem::last_write_time(core) + std::chrono::seconds(5));
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 15, 1}));
    EXPECT_EQ(runs(), 2U);
}

TEST_F(InstalledCoreVersion, MissingOrSilentCoreHasNoVersion) {
    // Nothing is installed yet, so this call adds no run to the count checked at the end.
    EXPECT_EQ(installed_core_version(core), std::nullopt);
    // The script now prints "sing-box version garbage": it runs normally, but its output holds no
    // version.
    install("garbage");
    EXPECT_EQ(installed_core_version(core), std::nullopt);
    // Not kept: a core that gave no version is asked again.
    EXPECT_EQ(installed_core_version(core), std::nullopt);
    // One run for each of the two calls made after the install.
    EXPECT_EQ(runs(), 2U);
}

// The link is the same in every test, so a difference between documents comes from the core
// version alone.
VlessLink any_link() {
    VlessLink link;
    link.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    link.host = "vpn.example.net";
    link.port = 443;
    link.type = "tcp";
    link.security = "reality";
    link.pbk = "KEY";
    link.fp = "chrome";
    return link;
}

AppConfig app_routing() {
    AppConfig config;
    config.routing_mode = routing_mode_selected_apps;
    config.mode_all_vpn_except_direct_apps = true;
    return config;
}

// The TUN "stack" member is deprecated from 1.15 and removed in 1.17:
// https://sing-box.sagernet.org/deprecated/ and https://sing-box.sagernet.org/migration/
// ("Migrate TUN stack"). It is written only for a core known to be older than 1.15.
struct StackCase {
    const char* name;
    std::optional<CoreVersion> version;
    bool has_stack;
};

class TunStackByVersion : public ::testing::TestWithParam<StackCase> {};

TEST_P(TunStackByVersion, WritesStackOnlyForOlderCores) {
    testing::TempHome home;
    const Json tun =
        build_singbox_config(any_link(), app_routing(), {GetParam().version, ""}).at("inbounds")[1];
    // Checked first because a missing "stack" proves nothing if the second inbound is not the TUN
    // one.
    ASSERT_EQ(tun.at("type"), "tun");
    if (GetParam().has_stack) {
        EXPECT_EQ(tun.at("stack"), "gvisor");
    } else {
        EXPECT_FALSE(tun.contains("stack")) << tun.dump();
    }
}

// The boundary lies between 1.14.9 and 1.15.0. The 2.0.0 case catches a comparison of minor
// numbers alone, in which 0 would count as older than 15. An unknown version is treated like a new
// core.
INSTANTIATE_TEST_SUITE_P(Versions, TunStackByVersion,
                         ::testing::Values(StackCase{"Unknown", std::nullopt, false},
                                           StackCase{"Oldest", CoreVersion{1, 12, 0}, true},
                                           StackCase{"LastBeforeDeprecation", CoreVersion{1, 14, 9}, true},
                                           StackCase{"Deprecated", CoreVersion{1, 15, 0}, false},
                                           StackCase{"Removed", CoreVersion{1, 17, 0}, false},
                                           StackCase{"NextMajor", CoreVersion{2, 0, 0}, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(InstalledCoreVersion, DocumentForTheRuntimeCoreFollowsItsVersion) {
    // No version is passed to write_singbox_config, so it has to find this core under the data
    // folder by itself. Both paths move together, before install() uses them.
    folder = home.data_dir() / "runtime";
    core = folder / "sing-box.exe";
    install("1.14.0");
    auto path = write_singbox_config(any_link(), app_routing());
    ASSERT_TRUE(path) << path.error().message;
    auto written = parse_strict_json(testing::read_bytes(*path));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at("inbounds")[1].at("stack"), "gvisor");
}

TEST_F(InstalledCoreVersion, CoreOlderThanTheDocumentIsRefusedInRussian) {
    folder = home.data_dir() / "runtime";
    core = folder / "sing-box.exe";
    // The minor number decides here: 11 is below 12, however high the patch number is.
    install("1.11.15");
    auto path = write_singbox_config(any_link(), app_routing());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message,
              "Установлен sing-box 1.11.15, а нужен 1.12 или новее. Переустановите runtime.");
    // A refusal must not leave a document beside the core.
    EXPECT_FALSE(std::filesystem::exists(folder / "sing-box.json"));
}

} // namespace
} // namespace quorvel
