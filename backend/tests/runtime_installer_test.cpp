// The core installer: asset choice, unpacking of archives built here, and the whole command
// against the loopback world's release API.

#include "backend_process.h"
#include "core_process.h"
#include "core_version.h"
#include "endpoints.h"
#include "json_text.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "runtime_installer.h"
#include "runtime_state.h"
#include "temp_home.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <zip.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Expected messages below quote this address, so it is taken from the same endpoint constant that
// also supplies the host and path rules; changing the endpoint moves the expectations along with
// it.
const std::string metadata_url = endpoints::core_release_metadata.url();
const std::string release_host(endpoints::core_release_metadata.host);
// These constants build on one another and are initialised in the order they are declared: the
// host and this path must stay above download_url, and download_url above core_missing_message.
// The path is used twice, as the loopback rule that serves the archive and as the request target
// that tests expect to see.
const std::string download_path =
    "/SagerNet/sing-box/releases/download/v1.11.0/sing-box-1.11.0-windows-amd64.zip";
const std::string download_url = "https://" + release_host + download_path;
// Compared word for word wherever an archive lacks the core. It names the download address because
// unpack_required_files is handed that address and puts it into its message.
const std::string core_missing_message =
    "archive from " + download_url + " does not contain required file: sing-box.exe";

// ---- Archives built for the tests -------------------------------------------------------------

struct Member {
    // Written into the archive as it stands, so it may hold backslashes or bytes that are not
    // UTF-8; several unpacking cases depend on that.
    std::string name;
    // libzip reads these bytes straight from this string when the archive is closed, so a member
    // has to outlive the whole of make_zip's work on it.
    std::string content;
    bool deflate = false;
    // A folder entry ignores content and deflate. The callers end its name with a slash.
    bool folder = false;
};

Member stored(std::string name, std::string content) {
    return {std::move(name), std::move(content), false, false};
}
Member deflated(std::string name, std::string content) {
    return {std::move(name), std::move(content), true, false};
}
Member folder(std::string name) {
    return {std::move(name), {}, false, true};
}

// The bytes of a ZIP archive holding the members in this order, names stored as given.
std::string make_zip(const std::vector<Member>& members, const fs::path& scratch) {
    // An empty member list gets a hand-made archive: the 4 signature bytes and 18 zero bytes make
    // up the 22 bytes of a ZIP end record that counts no entries. The EmptyArchive case needs this
    // to be a readable archive, so that it fails for the missing core and not for being
    // unreadable.
    if (members.empty()) {
        return std::string("PK\x05\x06", 4) + std::string(18, '\0'); // libzip writes no empty archive
    }
    auto path = scratch / "archive.zip";
    fs::create_directories(scratch);
    // A test may build several archives in the same scratch folder, as a second serve_latest does,
    // so the previous file goes first and no old entry can end up in the new archive.
    fs::remove(path);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        throw std::runtime_error("cannot create a test archive");
    }
    for (const auto& member : members) {
        zip_int64_t index = -1;
        if (member.folder) {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The last argument, 0, leaves ownership of the buffer with the caller: libzip keeps a
            // pointer and copies nothing here. The loop therefore has to walk the members by
            // reference; a copy per turn would be gone before zip_close reads it.
            zip_source_t* source =
                zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_RAW);
            // A failed add returns a negative index, which the cast below would turn into a huge
            // entry number. Compression is set only for a real index, and the check after both
            // branches reports the failure for files and folders alike.
            if (index >= 0) {
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                         member.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
            }
        }
        if (index < 0) {
            throw std::runtime_error("cannot add " + member.name + " to a test archive");
        }
    }
    // The entries are compressed and the file is written at this point, not while they are added.
    // Reading the archive back has to wait until this call has succeeded.
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write a test archive");
    }
    return read_bytes(path);
}

// The members of the core's Windows release archive of `version`, as its releases lay them out:
// one folder named after the release, holding the core, its licence and, from 1.13, the library
// of the naive outbound.
std::vector<Member> release_layout(const std::string& version, const std::string& core,
                                   const std::string& license = "licence text") {
    // The name ends with a slash because it serves both as the folder entry and as the prefix of
    // the files in it.
    const std::string folder_name = "sing-box-" + version + "-windows-amd64/";
    std::vector<Member> members = {folder(folder_name), deflated(folder_name + "sing-box.exe", core),
                                   deflated(folder_name + "LICENSE", license)};
    // With "1.12.25" the layout has three members, with "1.14.1" a fourth, the library. That extra
    // file lets tests show that unpacking leaves behind what it does not look for.
    if (parse_release_tag(version) >= CoreVersion{1, 13, 0}) {
        members.push_back(deflated(folder_name + "libcronet.dll", "cronet " + version));
    }
    return members;
}

// A core of some size, compressible and recognisable.
std::string core_bytes(const std::string& version) {
    // The text depends on the version alone, so a test can call this again to get the expected
    // content instead of keeping a copy.
    std::string bytes = "MZ core " + version + "\n";
    // Each line carries the length reached so far, so no two lines are equal, and the loop ends at
    // the first line that brings the text to 200000 bytes or more. The corrupt entry test needs
    // that much data for its damage to land inside the compressed bytes.
    while (bytes.size() < 200000) {
        bytes += "sing-box " + version + " " + std::to_string(bytes.size()) + "\n";
    }
    return bytes;
}

// ---- Asset choice -----------------------------------------------------------------------------

struct AssetCase {
    // Becomes the last part of the test's name, so it has to be unique within the suite and made
    // of letters and digits without spaces. The other case tables follow the same rule.
    const char* label;
    Json metadata;
    std::string expected_name; // empty when the choice fails
    std::string expected_error;
};

// The address defaults to the one the loopback rules serve, so cases about names need not give
// one. No digest is set; tests that need one add it to the returned object.
Json asset(const std::string& name, const std::string& url = download_url) {
    return Json{{"name", name}, {"browser_download_url", url}};
}

class AssetChoice : public ::testing::TestWithParam<AssetCase> {};

TEST_P(AssetChoice, PicksTheFirstPlainWindowsArchive) {
    const auto& test_case = GetParam();
    auto chosen = choose_release_asset(test_case.metadata, metadata_url);
    // An empty expected name selects the failing branch, where the message is compared in full. In
    // the other branch the ASSERT has to come before the asset is read, since a failed result
    // holds no asset.
    if (test_case.expected_name.empty()) {
        ASSERT_FALSE(chosen.has_value());
        EXPECT_EQ(chosen.error().message, test_case.expected_error);
    } else {
        ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
        EXPECT_EQ(chosen->name, test_case.expected_name);
    }
}

// Release metadata with these assets.
Json release(const std::vector<Json>& assets) {
    // Holds assets and no tag_name, which is enough for choosing an asset. Tests of update-runtime
    // add the tag themselves.
    Json metadata = Json::object();
    metadata["assets"] = Json(assets);
    return metadata;
}

// A name qualifies by ending in windows-amd64.zip, in either case, so
// "...-windows-amd64-with-service.zip" drops out although it contains the platform. Entries that
// are no object, or whose name is missing or not a string, are passed over without an error. The
// choice is made by name before the address is looked at: in ChosenAssetWithoutUrl the x asset
// qualifies first and fails for its missing address, and the usable y asset after it is not tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssetChoice,
    ::testing::Values(
        AssetCase{"PlainArchiveBeatsWithService",
                  release({asset("sing-box-1.11.0-windows-amd64-with-service.zip"),
                           asset("sing-box-1.11.0-linux-amd64.tar.gz"),
                           asset("sing-box-1.11.0-windows-amd64.zip")}),
                  "sing-box-1.11.0-windows-amd64.zip", ""},
        AssetCase{"FirstOfSeveralQualifyingWins",
                  release({asset("a-windows-amd64.zip"), asset("b-windows-amd64.zip")}),
                  "a-windows-amd64.zip", ""},
        AssetCase{"UpperCaseSuffixQualifies", release({asset("SING-BOX-1.11.0-WINDOWS-AMD64.ZIP")}),
                  "SING-BOX-1.11.0-WINDOWS-AMD64.ZIP", ""},
        AssetCase{"SuffixAloneQualifies", release({asset("windows-amd64.zip")}), "windows-amd64.zip", ""},
        AssetCase{"AssetsWithoutStringNamesAreSkipped",
                  release({Json{{"browser_download_url", download_url}}, Json{{"name", 7}}, Json("x"),
                           asset("ok-windows-amd64.zip")}),
                  "ok-windows-amd64.zip", ""},
        AssetCase{
            "NoQualifyingAsset",
            release({asset("sing-box-windows-amd64-with-service.zip"), asset("sing-box-windows-arm64.zip")}),
            "", "required asset not found in latest release metadata: " + metadata_url},
        AssetCase{"AssetsNotAnArray", Json{{"assets", Json::object()}}, "",
                  "release metadata has no assets array"},
        AssetCase{"AssetsMissing", Json{{"name", "v1.11.0"}}, "", "release metadata has no assets array"},
        AssetCase{"MetadataNotAnObject", Json::array(), "", "release metadata has no assets array"},
        AssetCase{"ChosenAssetWithoutUrl",
                  release({Json{{"name", "x-windows-amd64.zip"}}, asset("y-windows-amd64.zip")}), "",
                  "asset has no browser_download_url"}),
    [](const auto& test_case) { return test_case.param.label; });

struct DigestCase {
    const char* label;
    Json digest; // null: no digest key
    std::string expected;
};

class AssetDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(AssetDigest, IsReadOnlyFromAWellFormedSha256Digest) {
    auto entry = asset("x-windows-amd64.zip");
    // A null in the case leaves the key out altogether, which is how the Missing case differs from
    // NotAString, where the key is there with a number in it.
    if (!GetParam().digest.is_null()) {
        entry["digest"] = GetParam().digest;
    }
    auto chosen = choose_release_asset(release({entry}), metadata_url);
    ASSERT_TRUE(chosen.has_value());
    // A missing or malformed digest does not fail the choice; it comes back as an empty string.
    // Refusing such a release is left to the install command, which the DigestMissing case further
    // down checks.
    EXPECT_EQ(chosen->sha256, GetParam().expected);
}

// The SHA-256 of the text "test", as the test below confirms. Elsewhere it serves as a digest that
// is well formed but belongs to none of the archives served here.
const std::string hex64 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Each rejected value breaks one condition: the sha512 prefix names another algorithm although its
// 64 digits are fine, "9f86d0" has 6 digits instead of 64, and 64 times "g" has the right length
// but is not hexadecimal. The accepted digest is returned without its prefix and in lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssetDigest,
    ::testing::Values(
        DigestCase{"Missing", nullptr, ""}, DigestCase{"Sha256", "sha256:" + hex64, hex64},
        DigestCase{"UpperCaseIsLowered",
                   "SHA256:9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", hex64},
        DigestCase{"OtherAlgorithm", "sha512:" + hex64, ""}, DigestCase{"TooShort", "sha256:9f86d0", ""},
        DigestCase{"NotHex", "sha256:" + std::string(64, 'g'), ""}, DigestCase{"NotAString", 42, ""}),
    [](const auto& test_case) { return test_case.param.label; });

TEST(Sha256, MatchesTheKnownDigestOfTest) {
    EXPECT_EQ(sha256_hex("test"), hex64);
}

// ---- Unpacking --------------------------------------------------------------------------------

struct UnpackCase {
    const char* label;
    std::vector<Member> members;
    std::string expected_error;                                      // empty for success
    // Has to be listed in byte order of the names, because the test sorts what it finds before
    // comparing. Capitals come before small letters, so LICENSE-sing-box stands ahead of
    // sing-box.exe.
    std::vector<std::pair<std::string, std::string>> expected_files; // name -> content
};

class Unpacking : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(Unpacking, WritesOnlyTheCoreAndItsLicenceByTheirLastComponent) {
    TempHome home;
    auto folder = home.root() / "runtime";
    fs::create_directories(folder);
    // The archive is built in a folder beside the target, not in it, so that the listing below
    // sees nothing but what unpacking wrote.
    auto archive = make_zip(GetParam().members, home.root() / "scratch");
    auto unpacked = unpack_required_files(archive, folder, download_url);
    // A non-fatal check on success lets the test go on to compare the files, which shows what was
    // written when a case goes wrong.
    if (GetParam().expected_error.empty()) {
        EXPECT_TRUE(unpacked.has_value()) << unpacked.error().message;
    } else {
        ASSERT_FALSE(unpacked.has_value());
        EXPECT_EQ(unpacked.error().message, GetParam().expected_error);
    }
    std::vector<std::pair<std::string, std::string>> files;
    // The whole folder is listed instead of looking up expected names, so an extra file, such as
    // the naive library or a leftover temporary, fails the case too. The listing is compared after
    // a failed unpacking as well.
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.emplace_back(platform::path_to_utf8(entry.path().filename()), read_bytes(entry.path()));
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, GetParam().expected_files);
}

// Both slash and backslash separate components, and the last one decides:
// "sing-box-1.11.0\bin\sing-box.exe" gives sing-box.exe. A name that ends in a separator counts as
// a folder, even when it was added as a file, as with "x\sing-box.exe\". The core is matched in
// any case and keeps the archive's spelling, while the licence must be called exactly LICENSE,
// apart from case, and is written as LICENSE-sing-box. Of two cores the later wins: "a/" gives
// "first", then "b/" replaces it with "second".
INSTANTIATE_TEST_SUITE_P(
    Cases, Unpacking,
    ::testing::Values(
        UnpackCase{
            "StoredEntry", {stored("sing-box.exe", "stored core")}, "", {{"sing-box.exe", "stored core"}}},
        UnpackCase{"ReleaseBefore113",
                   release_layout("1.12.25", core_bytes("1.12.25")),
                   "",
                   {{"LICENSE-sing-box", "licence text"}, {"sing-box.exe", core_bytes("1.12.25")}}},
        UnpackCase{"ReleaseWithTheNaiveLibrary",
                   release_layout("1.14.1", core_bytes("1.14.1")),
                   "",
                   {{"LICENSE-sing-box", "licence text"}, {"sing-box.exe", core_bytes("1.14.1")}}},
        UnpackCase{"LicenceInOtherCaseAndStored",
                   {stored("sing-box-1.14.1-windows-amd64/sing-box.exe", "core"),
                    stored("sing-box-1.14.1-windows-amd64/License", "stored licence")},
                   "",
                   {{"LICENSE-sing-box", "stored licence"}, {"sing-box.exe", "core"}}},
        UnpackCase{"LicenceIsOptional",
                   {stored("sing-box-1.14.1-windows-amd64/sing-box.exe", "core")},
                   "",
                   {{"sing-box.exe", "core"}}},
        UnpackCase{"OtherLicenceFilesAreNotTheCoresLicence",
                   {stored("sing-box.exe", "core"), stored("LICENSE.txt", "x"),
                    stored("LICENSE-sing-box", "y"), stored("COPYING", "z")},
                   "",
                   {{"sing-box.exe", "core"}}},
        UnpackCase{"FolderNamedLikeTheLicenceIsSkipped",
                   {stored("sing-box.exe", "core"), folder("LICENSE/")},
                   "",
                   {{"sing-box.exe", "core"}}},
        UnpackCase{"BackslashSeparatesFolders",
                   {stored("sing-box-1.11.0\\bin\\sing-box.exe", "backslash core")},
                   "",
                   {{"sing-box.exe", "backslash core"}}},
        UnpackCase{"UpperCaseNameKeepsItsCase",
                   {stored("dist/SING-BOX.EXE", "upper core")},
                   "",
                   {{"SING-BOX.EXE", "upper core"}}},
        UnpackCase{"LaterEntryOverwritesEarlier",
                   {stored("a/sing-box.exe", "first"), deflated("b/sing-box.exe", "second")},
                   "",
                   {{"sing-box.exe", "second"}}},
        UnpackCase{"FolderNamedLikeTheCoreIsSkipped",
                   {folder("sing-box.exe/"), stored("x\\sing-box.exe\\", "")},
                   core_missing_message,
                   {}},
        UnpackCase{
            "NameNotUtf8IsSkipped", {stored("dir\xff/sing-box.exe\xff", "bad")}, core_missing_message, {}},
        UnpackCase{
            "ArchiveWithoutTheCore",
            {stored("sing-box-1.11.0/README.md", "readme"), stored("sing-box-1.11.0/sing-box", "linux")},
            core_missing_message,
            {}},
        // The licence is written as it comes, but the missing core still fails the archive.
        UnpackCase{"LicenceWithoutTheCore",
                   {stored("sing-box-1.14.1-windows-amd64/LICENSE", "licence")},
                   core_missing_message,
                   {{"LICENSE-sing-box", "licence"}}},
        UnpackCase{"EmptyArchive", {}, core_missing_message, {}}),
    [](const auto& test_case) { return test_case.param.label; });

TEST(Unpacking, OnlyTheCoreIsMarkedToRun) {
    TempHome home;
    auto folder = home.root() / "runtime";
    fs::create_directories(folder);
    auto archive = make_zip(release_layout("1.14.1", "core"), home.root() / "scratch");
    ASSERT_TRUE(unpack_required_files(archive, folder, download_url).has_value());
    // The owner's execute bit alone is tested; the bits for group and others do not matter to the
    // outcome.
    auto runs = [](const fs::path& file) {
        return (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    EXPECT_TRUE(runs(folder / "sing-box.exe"));
    EXPECT_FALSE(runs(folder / "LICENSE-sing-box"));
}

TEST(Unpacking, BytesThatAreNotAZipArchiveFail) {
    TempHome home;
    std::string not_zip = "<html>rate limited</html>";
    // The target folder exists here, so the bytes themselves are the one reason left for the
    // failure.
    auto unpacked = unpack_required_files(not_zip, home.root(), download_url);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().message, "cannot open zip archive");
}

TEST(Unpacking, AFolderInTheWayFailsWithoutTouchingIt) {
    TempHome home;
    auto folder = home.root() / "runtime";
    // The inner folder makes the obstacle non-empty, so neither opening it as a file nor renaming
    // a file over it can succeed. The single entry counted at the end is this folder itself.
    fs::create_directories(folder / "sing-box.exe" / "inside");
    auto archive = make_zip({stored("sing-box.exe", "core")}, home.root() / "scratch");
    auto unpacked = unpack_required_files(archive, folder, download_url);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().message, "cannot write " + platform::path_to_utf8(folder / "sing-box.exe"));
    EXPECT_TRUE(fs::is_directory(folder / "sing-box.exe" / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // no leftovers
}

// Unpacking expects its target folder to exist and does not make it. The message says "cannot
// create" here, whereas a core that cannot be completed or put in place gives "cannot write".
TEST(Unpacking, AMissingFolderFailsToCreate) {
    TempHome home;
    auto folder = home.root() / "missing";
    auto archive = make_zip({stored("sing-box.exe", "core")}, home.root() / "scratch");
    auto unpacked = unpack_required_files(archive, folder, download_url);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().message, "cannot create " + platform::path_to_utf8(folder / "sing-box.exe"));
}

TEST(Unpacking, ACorruptEntryLeavesThePreviousCoreAsItWas) {
    TempHome home;
    auto folder = home.root() / "runtime";
    write_bytes(folder / "sing-box.exe", "previous core");
    // The long core keeps the compressed data large next to the ZIP headers, so a point one third
    // into the archive falls within the data. A short one could put the damage into a header and
    // fail as an unreadable archive instead.
    auto archive = make_zip({deflated("sing-box.exe", core_bytes("2.0"))}, home.root() / "scratch");
    // Damage the compressed data in the middle of the entry: its check fails while it is copied.
    archive[archive.size() / 3] = static_cast<char>(archive[archive.size() / 3] ^ 0x55);
    // XOR with a non-zero value changes a byte whatever it was, so both bytes are sure to differ
    // from the originals.
    archive[archive.size() / 3 + 1] = static_cast<char>(archive[archive.size() / 3 + 1] ^ 0x55);
    auto unpacked = unpack_required_files(archive, folder, download_url);
    ASSERT_FALSE(unpacked.has_value());
    EXPECT_EQ(unpacked.error().message, "cannot write " + platform::path_to_utf8(folder / "sing-box.exe"));
    // The damage shows only after copying has begun, so the old core can survive only if the new
    // bytes go somewhere else first and take its name once they have passed. Writing straight into
    // sing-box.exe would fail this check.
    EXPECT_EQ(read_bytes(folder / "sing-box.exe"), "previous core");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1); // no leftovers
}

// ---- The whole command against the loopback release API ----------------------------------------

class InstallRuntime : public ::testing::Test {
protected:
    // Declared before the loopback world and so destroyed after it: the rules given to the world
    // name body files below this home. Each test gets a fresh pair.
    TempHome home;
    LoopbackWorld world;

    // Where the command looks first and where it puts what it finds or downloads.
    fs::path runtime() const { return home.data_dir() / "runtime"; }
    static std::string release_metadata_path() { return std::string(endpoints::core_release_metadata.path); }
    // One of the two fixed folders on the system drive that are searched before anything is
    // downloaded. The tests place the driver here and the core in the other one, which shows that
    // each file is looked for separately.
    fs::path legacy_runtime() const {
        return home.system_drive() / "VPN" / "QuorvelWindowsClient" / "runtime";
    }
    fs::path development_assets() const {
        return home.system_drive() / "VPN" / "QuorvelUnified" / "runtime_assets" / "sing-box";
    }

    // Serves a release whose one Windows archive holds these members, with the archive's true
    // digest unless another is given.
    void serve_release(const std::vector<Member>& members, std::optional<std::string> digest = std::nullopt,
                       Json extra_rules = Json::array()) {
        auto archive = make_zip(members, home.root() / "scratch");
        // Written before the rules that point to it are set. Tests that add a rule of their own
        // for the archive, or change it after serving, build this same path again, so it must stay
        // the same in all of them.
        auto archive_file = home.root() / "served" / "release.zip";
        write_bytes(archive_file, archive);
        auto entry = asset("sing-box-1.11.0-windows-amd64.zip");
        // Three choices meet here: no digest given means the archive's true one, a text is passed
        // on as it is, and an empty text is set and then removed again below, so that the asset
        // has no digest key at all.
        entry["digest"] = digest.value_or("sha256:" + sha256_hex(archive));
        if (digest && digest->empty()) {
            entry.erase("digest");
        }
        // The with-service asset comes first and has an address of its own ending in ".bad". Were
        // it chosen by mistake, the request would go to another path and not reach the archive.
        serve_metadata(
            release({asset("sing-box-1.11.0-windows-amd64-with-service.zip", download_url + ".bad"), entry}),
            extra_rules, archive_file);
    }

    void serve_metadata(const Json& metadata, Json rules = Json::array(),
                        std::optional<fs::path> archive_file = std::nullopt) {
        // The general rules are appended after the caller's, and earlier rules are tried first. A
        // case can thus override the metadata or the download with a rule of its own and leave the
        // other as it is. The rules are taken by value because they are extended here.
        rules.push_back(Json{{"host", release_host},
                             {"path", std::string(endpoints::core_release_metadata.path)},
                             {"json", metadata}});
        if (archive_file) {
            rules.push_back(Json{{"host", release_host},
                                 {"path", download_path},
                                 {"body_file", platform::path_to_utf8(*archive_file)}});
        }
        world.set_rules(rules);
    }

    // Targets in the order the requests arrived, so comparing the list also checks that the
    // metadata is asked for before the archive.
    std::vector<std::string> requested_paths() const {
        std::vector<std::string> paths;
        for (const auto& request : world.requests()) {
            paths.push_back(request["target"].get<std::string>());
        }
        return paths;
    }
};

// Compared as compact text in most tests, so the order of the keys counts. Both flags are expected
// to be true as soon as the core is in place, also in the tests where no other file lies beside
// it.
const std::string installed_reply = R"({"runtime":{"sing_box_installed":true,"xray_installed":true}})";

TEST_F(InstallRuntime, CompleteRuntimeFolderNeedsNoRequestAtAll) {
    write_bytes(runtime() / "sing-box.exe", "present core");
    write_bytes(runtime() / "wintun.dll", "driver");
    // No rules have been set, so the empty request list is what shows that a complete folder keeps
    // the command off the network.
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(encode_compact(*reply), installed_reply);
    EXPECT_TRUE(world.requests().empty());
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), "present core");
}

TEST_F(InstallRuntime, FilesFromTheFallbackFoldersNeedNoRequestAtAll) {
    write_bytes(development_assets() / "sing-box.exe", "fallback core");
    write_bytes(legacy_runtime() / "wintun.dll", "legacy driver");
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(encode_compact(*reply), installed_reply);
    EXPECT_TRUE(world.requests().empty());
    // The files found in the fallback folders are expected in the runtime folder afterwards, not
    // merely reported as present.
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), "fallback core");
    EXPECT_EQ(read_bytes(runtime() / "wintun.dll"), "legacy driver");
}

TEST_F(InstallRuntime, FilesOthersCouldHavePlantedInTheFixedFoldersAreIgnored) {
    write_bytes(development_assets() / "sing-box.exe", "planted core");
    write_bytes(legacy_runtime() / "wintun.dll", "planted driver");
    // The two files are disqualified in different ways: the core because others may write to its
    // folder, the driver because others may write to the file itself. chmod is called explicitly
    // since the mode of a newly made file or folder depends on the umask.
    ASSERT_EQ(::chmod(development_assets().c_str(), 0777), 0);
    ASSERT_EQ(::chmod((legacy_runtime() / "wintun.dll").c_str(), 0666), 0);
    serve_release({stored("sing-box.exe", core_bytes("1.11.0"))});
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(encode_compact(*reply), installed_reply);
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core_bytes("1.11.0"));
    // The ignored driver is not replaced from anywhere and the command still succeeds, because a
    // missing driver does not make the runtime incomplete. The ignored core is what leads to the
    // download.
    EXPECT_FALSE(fs::exists(runtime() / "wintun.dll"));
    auto log = read_bytes(home.data_dir() / "logs" / "backend.log");
    EXPECT_NE(log.find("ignored untrusted " + platform::path_to_utf8(development_assets() / "sing-box.exe")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ignored untrusted " + platform::path_to_utf8(legacy_runtime() / "wintun.dll")),
              std::string::npos)
        << log;
}

TEST_F(InstallRuntime, DownloadsTheCoreAndTakesTheDriverFromTheFallbackFolders) {
    write_bytes(legacy_runtime() / "wintun.dll", "legacy driver");
    serve_release(release_layout("1.14.1", core_bytes("1.14.1"), "the core's licence"));
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(encode_compact(*reply), installed_reply);
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core_bytes("1.14.1"));
    // The licence under the runtime folder's name for it; nothing else of the archive.
    EXPECT_EQ(read_bytes(runtime() / "LICENSE-sing-box"), "the core's licence");
    EXPECT_FALSE(fs::exists(runtime() / "LICENSE"));
    EXPECT_FALSE(fs::exists(runtime() / "libcronet.dll"));
    EXPECT_EQ(read_bytes(runtime() / "wintun.dll"), "legacy driver");
    // The exact list shows that one metadata request and one download suffice, with no extra
    // request for the driver.
    EXPECT_EQ(requested_paths(),
              (std::vector<std::string>{std::string(endpoints::core_release_metadata.path), download_path}));
}

TEST_F(InstallRuntime, ADisconnectDoesNotWaitForTheDownload) {
    // The tunnel lock is taken only to stop the core and replace its files, not while the
    // archive arrives.
    write_bytes(legacy_runtime() / "wintun.dll", "legacy driver");
    // The extra rule answers the same path as the usual one but holds the archive back for 4000
    // ms, and it wins because it is tried first. That delay is the window in which the disconnect
    // has to finish.
    serve_release({stored("sing-box.exe", core_bytes("1.11.0"))}, std::nullopt,
                  Json::array({{{"host", release_host},
                                {"path", download_path},
                                {"body_file", platform::path_to_utf8(home.root() / "served" / "release.zip")},
                                {"delay_ms", 4000}}}));
    std::atomic<bool> installed{false};
    std::thread installer([&] {
        EXPECT_TRUE(install_runtime_command({}).has_value());
        installed = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Seeing the request for the archive proves that the installer is past the metadata and
    // waiting for the body. Disconnecting earlier would not test anything about the download.
    auto download_requested = [&] { return std::ranges::count(requested_paths(), download_path) > 0; };
    // The deadline keeps the test from hanging if the request never comes; the checks below then
    // decide the outcome.
    while (!download_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto disconnected = disconnect_command({});
    // Has to be read before the join: afterwards the installer has finished and the flag no longer
    // tells which came first. The checks come after the join, since leaving the test with the
    // thread still joinable would end the program.
    bool disconnect_came_first = !installed;
    installer.join();
    EXPECT_TRUE(disconnected.has_value()) << disconnected.error().message;
    EXPECT_TRUE(disconnect_came_first);
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core_bytes("1.11.0"));
}

TEST_F(InstallRuntime, SendsTheHeadersOfEachRequest) {
    write_bytes(runtime() / "wintun.dll", "driver");
    serve_release({stored("sing-box.exe", "core")});
    ASSERT_TRUE(install_runtime_command({}).has_value());
    auto requests = world.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Request 0 is the metadata and request 1 the archive. They share the user agent but ask for
    // different content types, so the Accept header has to be set per request.
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Quorvel-VPN/0.1");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/vnd.github+json");
    EXPECT_EQ(requests[1]["headers"]["user-agent"], "Quorvel-VPN/0.1");
    EXPECT_EQ(requests[1]["headers"]["accept"], "application/octet-stream");
}

TEST_F(InstallRuntime, TheBackendProgramAnswersTheCommand) {
    write_bytes(runtime() / "wintun.dll", "driver");
    serve_release({deflated("sing-box-1.11.0-windows-amd64/sing-box.exe", "program core")});
    auto output = run_backend({"install-runtime"});
    // The program prints the command's reply as one line with "ok" added. The comparison is by
    // text, so the order of the keys and the newline at the end count as well.
    EXPECT_EQ(output.out, R"({"ok":true,"runtime":{"sing_box_installed":true,"xray_installed":true}})"
                          "\n");
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), "program core");
}

TEST_F(InstallRuntime, TheBackendProgramReportsAFailure) {
    // The rule with status 403 is tried before the one serve_metadata adds for the same path, so
    // the empty metadata object given here is never sent. The failure is expected on standard
    // output, in the same one-line form as a success.
    serve_metadata(Json::object(),
                   Json::array({Json{{"path", release_metadata_path()}, {"status", 403}, {"body", ""}}}));
    auto output = run_backend({"install-runtime"});
    EXPECT_EQ(output.out, R"({"error":"bad HTTP status for metadata: )" + metadata_url +
                              R"(","ok":false})"
                              "\n");
}

TEST_F(InstallRuntime, FollowsARedirectOfTheDownload) {
    write_bytes(runtime() / "wintun.dll", "driver");
    auto archive = make_zip({stored("sing-box.exe", "redirected core")}, home.root() / "scratch");
    write_bytes(home.root() / "served.zip", archive);
    // The asset points to /moved.zip, which answers 302 with the address where the archive really
    // lies. The digest is that of the archive, so it has to be checked against the body at the end
    // of the redirect and not against the empty first answer.
    auto entry = asset("sing-box-windows-amd64.zip", "https://" + release_host + "/moved.zip");
    entry["digest"] = "sha256:" + sha256_hex(archive);
    serve_metadata(release({entry}),
                   Json::array({Json{
                       {"path", "/moved.zip"}, {"status", 302}, {"body", ""}, {"location", download_url}}}),
                   home.root() / "served.zip");
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), "redirected core");
}

TEST_F(InstallRuntime, CoreAloneNeedsNoDriverAndNoRequest) {
    // The core carries its own TUN driver library: a folder without one is complete.
    write_bytes(runtime() / "sing-box.exe", "present core");
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(encode_compact(*reply), installed_reply);
    EXPECT_TRUE(world.requests().empty());
    EXPECT_FALSE(fs::exists(runtime() / "wintun.dll"));
}

TEST_F(InstallRuntime, DownloadWithoutADriverAnywhereSucceeds) {
    serve_release({stored("sing-box.exe", "new core")});
    auto reply = install_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(encode_compact(*reply), installed_reply);
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), "new core");
    EXPECT_FALSE(fs::exists(runtime() / "wintun.dll"));
    EXPECT_EQ(requested_paths().size(), 2u);
}

struct FailureCase {
    const char* label;
    std::vector<Member> members;
    std::optional<std::string> digest; // nothing: the true one; empty: none at all
    Json rules;                        // tried before the release's own
    std::string expected_error;
    // Tells how far the command got: 1 means it gave up on the metadata, 2 that it asked for the
    // archive as well.
    std::size_t expected_requests;
};

// InstallRuntime is already a test fixture, so only the parameter interface is added.
// TestWithParam would bring in a second Test base class.
class InstallRuntimeFailure : public InstallRuntime, public ::testing::WithParamInterface<FailureCase> {};

// A present core makes the runtime complete, so only a folder without one downloads; a failed
// download leaves no core file, whole or partial, behind.
TEST_P(InstallRuntimeFailure, FailsWithItsMessageAndLeavesNoCore) {
    const auto& test_case = GetParam();
    serve_release(test_case.members, test_case.digest, test_case.rules);
    auto reply = install_runtime_command({});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, test_case.expected_error);
    EXPECT_FALSE(fs::exists(runtime() / "sing-box.exe"));
    EXPECT_EQ(requested_paths().size(), test_case.expected_requests);
}

// Repeats what release_metadata_path() returns, because that function is a protected member and
// the case table below stands outside the class.
const std::string metadata_path(endpoints::core_release_metadata.path);
const std::vector<Member> good_archive = {stored("sing-box.exe", "new core")};

// Cases without rules of their own get the normal release, so the members or the digest cause the
// failure. A missing digest stops the command after 1 request, before any download, while a wrong
// one can show only after the archive has arrived, hence 2. In DownloadCutShort the answer
// announces 100000 bytes and breaks off after 1000, which must be reported as a failed read and
// not reach the digest check. ArchiveWithoutTheCore carries its true digest and so fails in
// unpacking.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallRuntimeFailure,
    ::testing::Values(
        FailureCase{"MetadataRateLimited", good_archive, std::nullopt,
                    Json::array({Json{{"path", metadata_path}, {"status", 403}, {"body", "rate limited"}}}),
                    "bad HTTP status for metadata: " + metadata_url, 1},
        FailureCase{"MetadataNotJson", good_archive, std::nullopt,
                    Json::array({Json{{"path", metadata_path}, {"body", "<html>"}}}),
                    "cannot decode release metadata json", 1},
        FailureCase{"MetadataWithoutAssets", good_archive, std::nullopt,
                    Json::array({Json{{"path", metadata_path}, {"json", Json{{"tag_name", "v1"}}}}}),
                    "release metadata has no assets array", 1},
        FailureCase{"NoQualifyingAsset", good_archive, std::nullopt,
                    Json::array({Json{{"path", metadata_path},
                                      {"json", release({asset("sing-box-windows-arm64.zip")})}}}),
                    "required asset not found in latest release metadata: " + metadata_url, 1},
        FailureCase{"DownloadNotFound", good_archive, std::nullopt,
                    Json::array({Json{{"path", download_path}, {"status", 404}, {"body", "missing"}}}),
                    "bad HTTP status for: " + download_url, 2},
        FailureCase{"DownloadCutShort", good_archive, std::nullopt,
                    Json::array({Json{{"path", download_path},
                                      {"body_bytes", 100000},
                                      {"stall_after_bytes", 1000},
                                      {"stall_ms", 0}}}),
                    "cannot read download response", 2},
        FailureCase{
            "DigestMismatch", good_archive, "sha256:" + hex64, Json::array(),
            "Контрольная сумма SHA-256 загруженного архива не совпадает с опубликованной, архив отклонён: " +
                download_url,
            2},
        FailureCase{
            "DigestMissing", good_archive, "", Json::array(),
            "В данных выпуска нет контрольной суммы SHA-256 архива, загрузка отменена: " + download_url, 1},
        FailureCase{"ArchiveWithoutTheCore",
                    {stored("sing-box-1.11.0/README.md", "readme")},
                    std::nullopt,
                    Json::array(),
                    core_missing_message,
                    2}),
    [](const auto& test_case) { return test_case.param.label; });

TEST_F(InstallRuntime, AnArchiveThatIsNotZipIsRefusedEvenWithAMatchingDigest) {
    write_bytes(home.root() / "served.bin", "not a zip");
    auto entry = asset("sing-box-windows-amd64.zip");
    // The digest is right for these bytes, so the command gets past that check and the refusal
    // comes from opening the archive. A matching digest says nothing about the format.
    entry["digest"] = "sha256:" + sha256_hex("not a zip");
    serve_metadata(release({entry}), Json::array(), home.root() / "served.bin");
    auto reply = install_runtime_command({});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "cannot open zip archive");
    EXPECT_FALSE(fs::exists(runtime() / "sing-box.exe"));
}

TEST_F(InstallRuntime, APlainHttpDownloadAddressIsRefusedWithoutARequest) {
    auto entry = asset("sing-box-windows-amd64.zip", "http://" + release_host + download_path);
    // A well-formed digest is given so that the missing https is the one reason left to refuse.
    // The single request counted below is the metadata; the archive's address is rejected before
    // it is contacted.
    entry["digest"] = "sha256:" + hex64;
    serve_metadata(release({entry}));
    auto reply = install_runtime_command({});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message,
              "Адрес загрузки архива не защищён (нужен https), загрузка отменена: http://" + release_host +
                  download_path);
    EXPECT_EQ(requested_paths().size(), 1u);
}

TEST_F(InstallRuntime, TheProxyEnvironmentVariablesAreHonoured) {
    // Both spellings of the exception list are cleared, since an entry in the surrounding
    // environment could exempt the release host and let the request bypass the proxy.
    ScopedVariable no_proxy_upper("NO_PROXY", nullptr);
    ScopedVariable no_proxy_lower("no_proxy", nullptr);
    // A free port has nobody listening, so a client that uses the proxy fails to connect. The
    // empty request list then also shows that it did not fall back to a direct connection.
    auto dead_proxy = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    ScopedVariable proxy("HTTPS_PROXY", dead_proxy.c_str());
    serve_release(good_archive);
    auto reply = install_runtime_command({});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "cannot fetch release metadata: " + metadata_url);
    EXPECT_TRUE(world.requests().empty());
}

// ---- update-runtime --------------------------------------------------------------------------

// A core that answers "version" with the given one, as the real core does.
std::string core_reporting(const std::string& version) {
    // A shell script, so the update command can really run it and read the version from its
    // output. A call with another first argument, or with none, exits with status 2.
    return "#!/bin/sh\n[ \"$1\" = version ] || exit 2\necho \"sing-box version " + version + "\"\n";
}

class UpdateRuntime : public InstallRuntime {
protected:
    void install_core(const std::string& version) {
        write_bytes(runtime() / "sing-box.exe", core_reporting(version));
        // The update command has to start this file to learn its version, so it needs the execute
        // bit, which writing the bytes does not ensure.
        fs::permissions(runtime() / "sing-box.exe", fs::perms::owner_all);
    }

    // The latest release is `tag`, its archive laid out as the core's releases are, holding a core
    // that reports `version` and the licence of that version.
    void serve_latest(const std::string& tag, const std::string& version) {
        // The tag and the version are separate because a tag may start with "v", while the folder
        // names and the core's own answer do not. The licence text names the version, so a test
        // can tell which release a licence came from.
        auto archive = make_zip(release_layout(version, core_reporting(version), "licence of " + version),
                                home.root() / "scratch");
        auto archive_file = home.root() / "served" / "release.zip";
        write_bytes(archive_file, archive);
        // The asset's name holds no version, so the release's version can come only from tag_name.
        auto entry = asset("sing-box-windows-amd64.zip");
        entry["digest"] = "sha256:" + sha256_hex(archive);
        auto metadata = release({entry});
        metadata["tag_name"] = tag;
        serve_metadata(metadata, Json::array(), archive_file);
    }

    // A tunnel recorded as up, which only a swap may stop.
    static BackendRuntimeState tunnel_up() {
        // Saved before an update and compared afterwards: an unchanged state means the tunnel was
        // left alone, a default one that it was stopped.
        BackendRuntimeState state;
        state.connected = true;
        state.pid = state.sing_box_pid = 4242;
        return state;
    }
};

struct UpdateCase {
    const char* name;
    std::optional<std::string> installed; // the version the installed core reports; none: no core
    std::string tag;                      // the latest release's tag_name
    // The version expected to be installed in the end: the release's after a swap, the installed
    // core's otherwise.
    std::string version;                  // the reply's version
    bool updated;
};

class UpdateOutcome : public UpdateRuntime, public ::testing::WithParamInterface<UpdateCase> {};

// The core is swapped, and the tunnel stopped, only for a release newer than the installed core.
TEST_P(UpdateOutcome, SwapsOnlyForANewerRelease) {
    const auto& param = GetParam();
    if (param.installed) {
        install_core(*param.installed);
    }
    // Drops a leading "v" so that the served core reports a bare version: "v1.13.2" gives
    // "1.13.2", and "1.13.2" stays as it is.
    serve_latest(param.tag, param.tag.substr(param.tag.starts_with('v') ? 1 : 0));
    ASSERT_TRUE(save_runtime_state(tunnel_up()));
    auto reply = update_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    Json expected = Json::parse(installed_reply);
    expected["version"] = param.version;
    expected["updated"] = param.updated;
    // Compared as JSON values, so the order of the keys does not matter here, unlike in the text
    // comparisons above.
    EXPECT_EQ(*reply, expected);
    // One check covers both outcomes: without an update the expected version is the one installed
    // at the start, so this also shows that the old core is still there.
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core_reporting(param.version));
    EXPECT_EQ(load_runtime_state(), param.updated ? BackendRuntimeState{} : tunnel_up());
    if (!param.updated) {
        // Without an update the metadata is the only thing fetched; the versions are compared
        // before the archive is asked for.
        EXPECT_EQ(requested_paths(), (std::vector<std::string>{release_metadata_path()}));
    }
}

// Numbers within a pre-release compare as numbers: beta.10 is newer than beta.9, although as text
// "10" would come before "9". Words compare alphabetically, so rc.1 is above beta.2. A higher base
// version wins even as a beta, which is why 1.15.0-beta.1 stays in place when the latest release
// is 1.14.3.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateOutcome,
    ::testing::Values(
        UpdateCase{"Latest", "1.13.2", "v1.13.2", "1.13.2", false},
        UpdateCase{"NewerThanTheRelease", "1.14.1", "v1.13.2", "1.14.1", false},
        UpdateCase{"OlderThanTheRelease", "1.12.0", "v1.13.2", "1.13.2", true},
        UpdateCase{"NoCore", std::nullopt, "1.13.2", "1.13.2", true},
        // Pre-releases in semantic versioning's order: below their release.
        UpdateCase{"BetaOfTheRelease", "1.14.0-beta.1", "v1.14.0", "1.14.0", true},
        UpdateCase{"LaterPreRelease", "1.14.0-beta.9", "v1.14.0-beta.10", "1.14.0-beta.10", true},
        UpdateCase{"CandidateAfterTheBeta", "1.14.0-beta.2", "v1.14.0-rc.1", "1.14.0-rc.1", true},
        UpdateCase{"SamePreRelease", "1.14.0-beta.2", "v1.14.0-beta.2", "1.14.0-beta.2", false},
        UpdateCase{"ReleaseAboveItsBeta", "1.14.0", "v1.14.0-beta.1", "1.14.0", false},
        UpdateCase{"BetaOfALaterRelease", "1.15.0-beta.1", "v1.14.3", "1.15.0-beta.1", false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(UpdateRuntime, TheLicenceIsReplacedWithTheCoreAndOnlyThen) {
    install_core("1.12.25");
    write_bytes(runtime() / "LICENSE-sing-box", "the installed licence");
    // The release has the installed version but carries another licence text, so a licence
    // replaced without its core would show in the next check.
    serve_latest("v1.12.25", "1.12.25");
    ASSERT_TRUE(update_runtime_command({}).has_value());
    EXPECT_EQ(read_bytes(runtime() / "LICENSE-sing-box"), "the installed licence");

    // The second round offers a newer version, and now the licence has to change together with the
    // core. Its archive and rules take the place of the first ones.
    serve_latest("v1.14.1", "1.14.1");
    write_bytes(runtime() / "LICENSE-sing-box", "an older licence");
    auto reply = update_runtime_command({});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->at("version"), "1.14.1");
    EXPECT_EQ(read_bytes(runtime() / "LICENSE-sing-box"), "licence of 1.14.1");
    EXPECT_FALSE(fs::exists(runtime() / "LICENSE"));
}

TEST_F(UpdateRuntime, AReleaseWithoutAVersionChangesNothing) {
    install_core("1.12.0");
    // The null value stands for a release with no tag_name; it and the number 7 give the same
    // message. "nightly" is a string but no version, so it fails at a later step with the tag in
    // its message. The asset would qualify in all three rounds, which leaves the tag as the cause,
    // and no archive is served.
    for (const auto& [tag, message] : std::vector<std::pair<Json, std::string>>{
             {Json(), "release metadata has no tag_name"},
             {Json(7), "release metadata has no tag_name"},
             {Json("nightly"), "release metadata names no version: nightly"}}) {
        Json metadata = release({asset("sing-box-windows-amd64.zip")});
        if (!tag.is_null()) {
            metadata["tag_name"] = tag;
        }
        serve_metadata(metadata);
        auto reply = update_runtime_command({});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().message, message);
        EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core_reporting("1.12.0"));
    }
}

TEST_F(UpdateRuntime, ADownloadThatFailsItsDigestKeepsTheOldCoreAndTheTunnel) {
    install_core("1.12.0");
    serve_latest("v1.13.2", "1.13.2");
    auto archive_file = home.root() / "served" / "release.zip";
    // The extra bytes are added after serve_latest has put the digest of the original archive into
    // the metadata, so the two no longer agree. This relies on the loopback world reading the file
    // after its rules have been set.
    write_bytes(archive_file, read_bytes(archive_file) + "tampered");
    ASSERT_TRUE(save_runtime_state(tunnel_up()));
    auto reply = update_runtime_command({});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core_reporting("1.12.0"));
    // The recorded tunnel is still up, so stopping it has to come after the archive has passed its
    // digest check. Stopping it first would cut the connection for an update that then fails.
    EXPECT_EQ(load_runtime_state(), tunnel_up());
}

} // namespace
} // namespace quorvel::testing
