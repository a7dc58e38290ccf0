// The installed core's version: read from its "version" command once per installed file, and
// what the configuration leaves out or refuses because of it.

#include "core_version.h"
#include "singbox_config.h"
#include "temp_home.h"

#include <compare>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace quorvel {

// GoogleTest finds this by the namespace of its argument, so it has to stand in the namespace of
// CoreVersion and outside the unnamed one below. Failures then show "1.14.0-beta.1" instead of raw
// bytes.
void PrintTo(const CoreVersion& version, std::ostream* out) {
    *out << version_text(version);
}

namespace {

// A version with a pre-release part, as the core and its tags write it.
CoreVersion pre_release(int major, int minor, int patch, std::string_view part) {
    // `value()` throws when the part is not a valid pre-release, so a mistyped expectation cannot
    // pass quietly as a plain release.
    return CoreVersion{major, minor, patch, PreRelease::from(part).value()};
}

struct VersionCase {
    const char* name;
    std::string output;
    std::optional<CoreVersion> expected;
};

struct TagsCase {
    const char* name;
    std::string output;
    std::vector<std::string> expected;
};

class ParseCoreTags : public ::testing::TestWithParam<TagsCase> {};

TEST_P(ParseCoreTags, ReadsTheTagsLine) {
    EXPECT_EQ(parse_core_tags(GetParam().output), GetParam().expected);
}

// The carriage return of a Windows line must not stick to the last tag, and an empty tags line
// gives an empty list, not a list of one empty tag. In the last case "Tags: " stands inside a
// line, where a plain text search would wrongly find it.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseCoreTags,
    ::testing::Values(
        TagsCase{"ReleaseBuild",
                 "sing-box version 1.12.25\n\nEnvironment: go1.26.8 linux/amd64\n"
                 "Tags: with_gvisor,with_quic,with_utls,with_clash_api,badlinkname,tfogo_checklinkname0\n"
                 "CGO: disabled\n",
                 {"with_gvisor", "with_quic", "with_utls", "with_clash_api", "badlinkname",
                  "tfogo_checklinkname0"}},
        TagsCase{"WindowsLineEnds",
                 "sing-box version 1.14.1\r\nTags: with_clash_api\r\nCGO: disabled\r\n",
                 {"with_clash_api"}},
        TagsCase{"NoTagsLine", "sing-box version 1.12.0\n\nEnvironment: go1.24.5 linux/amd64\n", {}},
        TagsCase{"EmptyTagsLine", "sing-box version 1.12.0\nTags: \n", {}},
        TagsCase{"TagsOnlyAtALineStart", "sing-box version 1.12.0\nNot Tags: with_clash_api\n", {}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

class ParseCoreVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ParseCoreVersion, ReadsTheFirstLine) {
    EXPECT_EQ(parse_core_version(GetParam().output), GetParam().expected);
}

// Build metadata after "+" is dropped, so 1.13.2+gabc123 equals 1.13.2, but a dash must be
// followed by a well-formed part: "-", "beta..1" and "beta." refuse the whole version. A part one
// character over the capacity is refused and not cut short. "1.12.-3" guards against a number
// parser that accepts a sign. The version has to be on the first line, even if a later one would
// match.
INSTANTIATE_TEST_SUITE_P(
    Outputs, ParseCoreVersion,
    ::testing::Values(
        VersionCase{"Release", "sing-box version 1.12.4\n\nEnvironment: go1.24.5 windows/amd64\n",
                    CoreVersion{1, 12, 4}},
        VersionCase{"PreRelease", "sing-box version 1.15.0-beta.3\n", pre_release(1, 15, 0, "beta.3")},
        VersionCase{"PreReleaseWithWindowsLineEnd", "sing-box version 1.14.0-rc.1\r\n",
                    pre_release(1, 14, 0, "rc.1")},
        VersionCase{"BuildMetadataIgnored", "sing-box version 1.13.2+gabc123\n", CoreVersion{1, 13, 2}},
        VersionCase{"PreReleaseBeforeBuildMetadata", "sing-box version 1.13.0-alpha.10+x\n",
                    pre_release(1, 13, 0, "alpha.10")},
        VersionCase{"EmptyPreRelease", "sing-box version 1.13.0-\n", std::nullopt},
        VersionCase{"EmptyPreReleaseIdentifier", "sing-box version 1.13.0-beta..1\n", std::nullopt},
        VersionCase{"PreReleaseEndingInADot", "sing-box version 1.13.0-beta.\n", std::nullopt},
        VersionCase{"PreReleaseTooLong",
                    "sing-box version 1.13.0-" + std::string(PreRelease::capacity + 1, 'a') + "\n",
                    std::nullopt},
        VersionCase{"NegativeNumber", "sing-box version 1.12.-3\n", std::nullopt},
        VersionCase{"DashForADot", "sing-box version 1.12-3\n", std::nullopt},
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
    // Printing must undo the parsing apart from the optional "v": "v1.14.0-beta.1" is compared
    // from its second character, "1.13.2" from its first.
    if (version) {
        // Printed back as the tag writes it, pre-release part included.
        EXPECT_EQ(version_text(*version), GetParam().tag.substr(GetParam().tag.starts_with('v') ? 1 : 0));
    }
}

// Only the first dash ends the patch number; later ones belong to the pre-release, so
// "v1.15.0-rc-2.x-y" has the part "rc-2.x-y".
INSTANTIATE_TEST_SUITE_P(
    Tags, ParseReleaseTag,
    ::testing::Values(TagCase{"WithV", "v1.13.2", CoreVersion{1, 13, 2}},
                      TagCase{"WithoutV", "1.13.2", CoreVersion{1, 13, 2}},
                      TagCase{"PreRelease", "v1.14.0-beta.1", pre_release(1, 14, 0, "beta.1")},
                      TagCase{"PreReleaseWithDashes", "v1.15.0-rc-2.x-y", pre_release(1, 15, 0, "rc-2.x-y")},
                      TagCase{"NoPatch", "v1.13", std::nullopt}, TagCase{"Word", "latest", std::nullopt},
                      TagCase{"Empty", "", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Semantic versioning's precedence (semver.org, item 11), each version below the next.
TEST(VersionOrder, FollowsSemanticVersioning) {
    // Several neighbours are picked because comparing them as text would order them wrongly:
    // beta.2 is below beta.11, and 1.14.0-alpha.2 below 1.14.0-alpha.10. Others fix the mixed
    // cases: a number is below a word (alpha.1, alpha.beta), a shorter part is below the longer
    // one it begins, and "A" is below "a". A new entry must go in at its place, since the position
    // is the expected order.
    const std::vector<std::string> ascending = {
        "1.0.0-alpha",    "1.0.0-alpha.1",   "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2",   "1.0.0-beta.11",   "1.0.0-rc.1",       "1.0.0",
        "1.0.1-alpha",    "1.0.1",           "1.12.0",           "1.13.9",
        "1.14.0-alpha.2", "1.14.0-alpha.10", "1.14.0-beta.1",    "1.14.0-rc.1",
        "1.14.0",         "1.14.1",          "2.0.0-0",          "2.0.0-1",
        "2.0.0-9",        "2.0.0-10",        "2.0.0-A",          "2.0.0-a",
        "2.0.0"};
    std::vector<CoreVersion> versions;
    for (const auto& text : ascending) {
        auto version = parse_release_tag(text);
        ASSERT_TRUE(version.has_value()) << text;
        versions.push_back(*version);
    }
    // Each version is compared with each, itself included and both ways round: 25 entries make 625
    // pairs. The comparison of the two positions is the expected answer, so a rule that holds
    // between neighbours but not across the list is caught as well.
    for (std::size_t lower = 0; lower < versions.size(); ++lower) {
        for (std::size_t higher = 0; higher < versions.size(); ++higher) {
            EXPECT_EQ(versions[lower] <=> versions[higher], lower <=> higher)
                << ascending[lower] << " against " << ascending[higher];
            // Equality is checked apart from the ordering, so that the two cannot disagree.
            EXPECT_EQ(versions[lower] == versions[higher], lower == higher);
        }
    }
}

TEST(VersionOrder, APreReleaseIsBelowItsReleaseAndAboveThePreviousOne) {
    EXPECT_LT(*parse_release_tag("v1.14.0-beta.1"), *parse_release_tag("v1.14.0"));
    // However high the patch of the previous minor version is, here 99, a pre-release of the next
    // minor stays above it.
    EXPECT_GT(*parse_release_tag("v1.14.0-beta.1"), *parse_release_tag("v1.13.99"));
    EXPECT_NE(*parse_release_tag("v1.14.0-beta.1"), *parse_release_tag("v1.14.0"));
}

TEST(VersionOrder, NumbersOfTheSameValueWithLeadingZerosStillOrder) {
    auto plain = *parse_release_tag("1.0.0-rc.1");
    auto padded = *parse_release_tag("1.0.0-rc.01");
    EXPECT_NE(plain, padded);
    // rc.1 and rc.01 have the same number but are different texts. As `==` tells them apart, the
    // ordering must not call them equal; which of the two comes first is left open. The checks
    // below hold the padded one between rc.0 and rc.2, as its value demands.
    EXPECT_NE(plain <=> padded, std::strong_ordering::equal);
    EXPECT_LT(padded, *parse_release_tag("1.0.0-rc.2"));
    EXPECT_GT(padded, *parse_release_tag("1.0.0-rc.0"));
}

TEST(VersionText, PrintsThePreReleasePart) {
    EXPECT_EQ(version_text(CoreVersion{1, 13, 2}), "1.13.2");
    EXPECT_EQ(version_text(pre_release(1, 14, 0, "beta.1")), "1.14.0-beta.1");
}

// A core stand-in that prints the version in `version.txt` beside it and counts its runs in
// `runs.txt`.
class InstalledCoreVersion : public ::testing::Test {
protected:
    testing::TempHome home;
    // Built from `home`, and `core` from this, so the three must keep their order of declaration.
    // Some tests point both at the runtime folder later; changing `folder` alone would leave
    // `core` at the old place.
    std::filesystem::path folder = home.root() / "core";
    std::filesystem::path core = folder / "sing-box.exe";

    // The version lies in a file of its own, so the script has the same bytes for any version
    // unless `script_tail` changes its size. Each run is counted before the argument is checked,
    // so a call with a wrong command counts too. The version text may go on over several lines,
    // which lets a test add the tags line.
    void install(const std::string& version, const std::string& script_tail = "") {
        testing::write_bytes(folder / "version.txt", version);
        testing::write_bytes(core, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs.txt\"\n"
                                   "[ \"$1\" = version ] || exit 2\n"
                                   "echo \"sing-box version $(cat \"$(dirname \"$0\")/version.txt\")\"\n" +
                                       script_tail);
        std::filesystem::permissions(core, std::filesystem::perms::owner_all);
    }

    // Each run adds one line, so the line ends are the number of runs.
    std::size_t runs() const {
        std::string text = testing::read_bytes(folder / "runs.txt");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(InstalledCoreVersion, KeepsTheBuildTagsWithTheVersion) {
    // The text after the version becomes the rest of the command's output, with the tags on a line
    // of their own.
    install("1.14.1\n\nEnvironment: go1.26.8 linux/amd64\nTags: with_gvisor,with_clash_api\nCGO: disabled");
    auto build = installed_core_build(core);
    ASSERT_TRUE(build);
    EXPECT_EQ(build->version, (CoreVersion{1, 14, 1}));
    EXPECT_TRUE(build->has_tag(core_control_api_tag));
    EXPECT_FALSE(build->has_tag("with_quic"));
    // The second answer has to carry the tags as well as the version, and the run count of 1 shows
    // that it came without asking the core again.
    EXPECT_EQ(installed_core_build(core), build);
    EXPECT_EQ(runs(), 1U);
}

TEST_F(InstalledCoreVersion, AsksTheCoreOnceWhileItsFileIsUnchanged) {
    install("1.13.2");
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    EXPECT_EQ(runs(), 1U);
}

TEST_F(InstalledCoreVersion, AsksAgainAfterTheFileChanged) {
    install("1.13.2");
    ASSERT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    // A reinstalled core: another size and another modification time.
    install("1.15.1", "# reinstalled\n");
    // Two writes in quick succession may get the same time on a file system with coarse times.
    // Five seconds ahead makes the difference certain.
    std::filesystem::last_write_time(core, std::filesystem::last_write_time(core) + std::chrono::seconds(5));
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 15, 1}));
    // One run for each installed file: the answer kept for the first one is not used for the
    // second.
    EXPECT_EQ(runs(), 2U);
}

TEST_F(InstalledCoreVersion, KeepsThePreReleasePart) {
    install("1.14.0-beta.1");
    EXPECT_EQ(installed_core_version(core), pre_release(1, 14, 0, "beta.1"));
}

// The core's colour codes stay out of what it prints: its persistent flag is on the command line.
TEST_F(InstalledCoreVersion, AsksWithoutColour) {
    install("1.13.2");
    // Takes the place of the script just installed, which has not run yet, so no answer is kept
    // for it. The new one records its arguments instead of checking them.
    testing::write_bytes(core, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/arguments.txt\"\n"
                               "echo \"sing-box version 1.13.2\"\n");
    EXPECT_EQ(installed_core_version(core), (CoreVersion{1, 13, 2}));
    EXPECT_EQ(testing::read_bytes(folder / "arguments.txt"), "version --disable-color\n");
}

TEST_F(InstalledCoreVersion, MissingOrSilentCoreHasNoVersion) {
    // Nothing is installed at this point, so there is no file to start; that gives no version
    // instead of an error.
    EXPECT_EQ(installed_core_version(core), std::nullopt);
    install("garbage");
    EXPECT_EQ(installed_core_version(core), std::nullopt);
    // Not kept: a core that gave no version is asked again.
    EXPECT_EQ(installed_core_version(core), std::nullopt);
    // Both asks after "garbage" ran the script. The ask before the install adds nothing, as there
    // was no script to count it.
    EXPECT_EQ(runs(), 2U);
}

// No connection is made with this link; it just has to be complete enough for a document to be
// built from it.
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

// The selected-apps mode is what puts a TUN in the document. The tests below read it as the second
// inbound.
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
    // The version is handed in directly, so no core needs to be installed. The inbound is copied
    // out, as the document it comes from is gone at the end of the statement.
    const Json tun = build_singbox_config(any_link(), app_routing(), {GetParam().version, "", std::nullopt})
                         .at("inbounds")[1];
    // Without this check a change in the order of the inbounds would let the cases without a stack
    // pass on an inbound that has none anyway.
    ASSERT_EQ(tun.at("type"), "tun");
    if (GetParam().has_stack) {
        EXPECT_EQ(tun.at("stack"), "gvisor");
    } else {
        EXPECT_FALSE(tun.contains("stack")) << tun.dump();
    }
}

// The edge lies at 1.15.0: 1.14.9 gets the member, 1.15.0 does not, and 1.15.0-beta.2 still does
// because it orders below its release. An unknown version is treated like a new core and the
// member is left out.
INSTANTIATE_TEST_SUITE_P(Versions, TunStackByVersion,
                         ::testing::Values(StackCase{"Unknown", std::nullopt, false},
                                           StackCase{"Oldest", CoreVersion{1, 12, 0}, true},
                                           StackCase{"LastBeforeDeprecation", CoreVersion{1, 14, 9}, true},
                                           // It only warns there, so a pre-release may still get it.
                                           StackCase{"PreReleaseOfTheDeprecating",
                                                     pre_release(1, 15, 0, "beta.2"), true},
                                           StackCase{"Deprecated", CoreVersion{1, 15, 0}, false},
                                           StackCase{"Removed", CoreVersion{1, 17, 0}, false},
                                           StackCase{"NextMajor", CoreVersion{2, 0, 0}, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(InstalledCoreVersion, DocumentForTheRuntimeCoreFollowsItsVersion) {
    // The writer asks the core in the runtime folder, so both paths are moved there before
    // `install` puts the script in place.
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
    install("1.11.15");
    auto path = write_singbox_config(any_link(), app_routing());
    ASSERT_FALSE(path);
    // The message gives the version found and the oldest one accepted, so the user can see why the
    // runtime has to be reinstalled.
    EXPECT_EQ(path.error().message,
              "Установлен sing-box 1.11.15, а нужен 1.12 или новее. Переустановите runtime.");
    // The refusal comes before anything is written, so no document is left for a core that could
    // not read it.
    EXPECT_FALSE(std::filesystem::exists(folder / "sing-box.json"));
}

TEST_F(InstalledCoreVersion, APreReleaseOfTheOldestSupportedIsRefused) {
    folder = home.data_dir() / "runtime";
    core = folder / "sing-box.exe";
    // The numbers alone would pass as 1.12; it is refused because 1.12.0-beta.3 orders below
    // 1.12.0. The message keeps the "-beta.3", without which it would seem to refuse the very
    // version it asks for.
    install("1.12.0-beta.3");
    auto path = write_singbox_config(any_link(), app_routing());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message,
              "Установлен sing-box 1.12.0-beta.3, а нужен 1.12 или новее. Переустановите runtime.");
}

} // namespace
} // namespace quorvel
