// The platform layer's functions that are the same on every system: paths turned into UTF-8
// text and back (for names outside any ANSI code page) and SHA-256; and on POSIX the trust test
// of files under folders other accounts can write to (its Windows form is tested in
// win32/folders_and_files_test.cpp).

#include "platform.h"

#include <functional>
#include <gtest/gtest.h>

#ifndef _WIN32
#include "temp_home.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

// The same name as char8_t text, which every system's path turns into its own form itself.
fs::path path_of(std::u8string_view text) {
    // Builds the path without path_from_utf8, so it can serve as an independent reference for the
    // functions under test. The standard library reads char8_t text as UTF-8 on every system,
    // while plain char text on Windows would go through the code page.
    return fs::path(std::u8string(text));
}

// The same name written twice, as plain and as char8_t text. Both must be edited together, because
// the test expects them to hold the same bytes.
struct NamedPath {
    std::string_view text;
    std::u8string_view same_text;
};

// The last pair is empty: an empty path and an empty text must turn into each other without an
// error.
constexpr NamedPath named_paths[] = {
    {"core.log", u8"core.log"},           {"Тестовый_Пользователь", u8"Тестовый_Пользователь"},
    {"Рабочий стол", u8"Рабочий стол"},   {"日本語 ünïcödé", u8"日本語 ünïcödé"},
    {"sing-box.json", u8"sing-box.json"}, {"", u8""},
};

TEST(PathText, NamesOutsideAnyCodePageConvertBothWays) {
    for (const auto& [text, same_text] : named_paths) {
        SCOPED_TRACE(text);
        // Each direction is first compared with the independent path. The round trip alone would
        // not be enough, since two opposite mistakes could cancel out and still return the
        // original text.
        EXPECT_EQ(path_to_utf8(path_of(same_text)), text);
        EXPECT_EQ(path_from_utf8(text), path_of(same_text));
        EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    }
}

TEST(PathText, JoinedFoldersKeepEveryPart) {
    fs::path desktop = path_from_utf8("OneDrive") / path_from_utf8("Рабочий стол");
    EXPECT_EQ(path_to_utf8(desktop.filename()), "Рабочий стол");
    EXPECT_EQ(path_to_utf8(desktop.parent_path()), "OneDrive");
    // The separator differs between systems and is a wide character on Windows, so it is narrowed
    // to char here. This keeps the expected text right for both kinds of slash.
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(path_to_utf8(desktop), "OneDrive" + separator + "Рабочий стол");
}

TEST(PathText, ExtensionAndStemOfACyrillicName) {
    fs::path config = path_from_utf8("Конфигурация.json");
    EXPECT_EQ(path_to_utf8(config.stem()), "Конфигурация");
    EXPECT_EQ(path_to_utf8(config.extension()), ".json");
}

// The input is an owning string because the longest one is built at run time; the name serves only
// to label a failure.
struct DigestCase {
    std::string_view name;
    std::string input;
    std::string_view hex;
};

// The inputs are chosen around the 64-byte block. The "two blocks" text has 56 bytes, and the
// padding needs at least 9 more, which makes 65 and forces a second block. The million letters
// exercise many full blocks.
const DigestCase digest_cases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    // 4099 is 64 * 64 + 3, so each full piece moves the position within a block by 3 bytes. The
    // million-byte input takes 244 pieces, the last of 3943 bytes, enough for pieces to begin at
    // every offset in a block. The short inputs fit in one piece.
    constexpr std::size_t piece_size = 4099; // not a multiple of the block size
    for (const auto& [name, input, hex] : digest_cases) {
        SCOPED_TRACE(name);
        platform::Sha256 whole;
        whole.update(input);
        EXPECT_EQ(whole.finish(), hex);

        platform::Sha256 pieces;
        // Empty input never enters this loop, so that case also checks finish() on an object that
        // was never updated.
        for (std::size_t offset = 0; offset < input.size(); offset += piece_size) {
            pieces.update(std::string_view(input).substr(offset, piece_size));
        }
        EXPECT_EQ(pieces.finish(), hex);
    }
}

#ifndef _WIN32

// ---- Trusted paths (POSIX) -------------------------------------------------------------------------

// A tree like the fixed folders under the system drive: <drive>/VPN/Client/state.json, folders
// 0755 and the file 0644, owned by whoever runs the test. Each case spoils one thing.
struct TrustCase {
    // Also decides whether the case needs root: the test looks for "Stranger" in it. A new case
    // that changes an owner must carry that word, or it fails for ordinary users where it should
    // be skipped.
    std::string name;
    std::function<void(const fs::path& drive)> spoil;
    std::string reason; // the end of the refusal's message; empty: trusted
};

// GoogleTest finds this function by the argument's type and prints the case's name with it.
// Otherwise it would print the raw bytes of the struct.
void PrintTo(const TrustCase& trust_case, std::ostream* stream) {
    *stream << trust_case.name;
}

// The number is repeated as text in the expected "(uid 4242)" endings. It must differ from the
// account that runs the tests, or the changed owner would not be a stranger.
constexpr uid_t stranger_uid = 4242;
constexpr mode_t folder_mode = 0755;
constexpr mode_t file_mode = 0644;

// chmod sets exactly these bits, whereas the modes of newly created files and folders are first
// reduced by the process's umask.
void set_mode(const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// lchown changes a link itself and not its target, and a group of -1 leaves the group as it was.
void give_to_stranger(const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), stranger_uid, static_cast<gid_t>(-1)), 0) << path;
}

// Replaces `path` with a link to a copy of it in a folder anyone may write to.
void move_behind_link(const fs::path& path, const fs::path& drive) {
    // The open folder lies beside the drive, outside the tree being checked. The original is moved
    // there, so its owner and mode stay good, and the link left in its place is what the check has
    // to refuse. For the Client folder, the path through the link still reaches state.json.
    auto open_place = drive.parent_path() / "open";
    fs::create_directories(open_place);
    set_mode(open_place, 0777);
    auto target = open_place / path.filename();
    fs::rename(path, target);
    fs::create_symlink(target, path);
}

// Builds a tree that passes the check before each case, so whatever a case spoils is the only
// reason for a refusal.
class PathTrust : public ::testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override {
        fs::create_directories(file().parent_path());
        write_bytes(file(), "{}");
        // The modes are set explicitly on each level, the drive included. With a loose umask the
        // new folders could be group-writable, and then even the unspoiled tree would be refused.
        for (const auto& entry : {drive(), drive() / "VPN", folder()}) {
            set_mode(entry, folder_mode);
        }
        set_mode(file(), file_mode);
    }

    fs::path drive() const { return home_.system_drive(); }
    fs::path folder() const { return drive() / "VPN" / "Client"; }
    fs::path file() const { return folder() / "state.json"; }

    TempHome home_;
};

TEST_P(PathTrust, RefusesWhatAnotherAccountCouldHaveWritten) {
    const auto& c = GetParam();
    // Only root may give a file to another account, so these cases are skipped, not failed, for an
    // ordinary user.
    if (c.name.find("Stranger") != std::string::npos && ::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    c.spoil(drive());
    auto trusted = platform::check_path_trusted(file(), drive());
    if (c.reason.empty()) {
        EXPECT_TRUE(trusted) << trusted.error().message;
        return;
    }
    ASSERT_FALSE(trusted);
    // Only the end is compared, because the message contains the path of the temporary home, which
    // is not known in advance.
    EXPECT_TRUE(trusted.error().message.ends_with(c.reason)) << trusted.error().message;
}

// Write bits are judged for the group first and for others second. Mode 0757 has none for the
// group and is reported for others, while 01777 has both and is reported for the group; the sticky
// bit excuses nothing below the root. The same 01777 on the drive itself passes. A missing file is
// refused with the system's error 2, not treated as trusted.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathTrust,
    ::testing::Values(
        TrustCase{"OwnTree", [](const fs::path&) {}, ""},
        // The drive's root is where anyone may make folders; it is not judged itself.
        TrustCase{"OpenDriveRootItself", [](const fs::path& d) { set_mode(d, 01777); }, ""},
        TrustCase{"RootOwnedReadOnlyFile",
                  [](const fs::path& d) { set_mode(d / "VPN/Client/state.json", 0444); }, ""},
        TrustCase{"GroupWritableTopFolder", [](const fs::path& d) { set_mode(d / "VPN", 0775); },
                  "/VPN is writable by its group"},
        TrustCase{"OtherWritableFolder", [](const fs::path& d) { set_mode(d / "VPN/Client", 0757); },
                  "/VPN/Client is writable by other users"},
        TrustCase{"StickyOpenFolder", [](const fs::path& d) { set_mode(d / "VPN/Client", 01777); },
                  "/VPN/Client is writable by its group"},
        TrustCase{"GroupWritableFile", [](const fs::path& d) { set_mode(d / "VPN/Client/state.json", 0664); },
                  "/state.json is writable by its group"},
        TrustCase{"OtherWritableFile", [](const fs::path& d) { set_mode(d / "VPN/Client/state.json", 0646); },
                  "/state.json is writable by other users"},
        TrustCase{"StrangerOwnsTheTopFolder", [](const fs::path& d) { give_to_stranger(d / "VPN"); },
                  "/VPN belongs to another user (uid 4242)"},
        TrustCase{"StrangerOwnsTheFile",
                  [](const fs::path& d) { give_to_stranger(d / "VPN/Client/state.json"); },
                  "/state.json belongs to another user (uid 4242)"},
        TrustCase{"FolderLinkedIntoAnOpenPlace",
                  [](const fs::path& d) { move_behind_link(d / "VPN/Client", d); },
                  "/VPN/Client is a symbolic link"},
        TrustCase{"FileLinkedIntoAnOpenPlace",
                  [](const fs::path& d) { move_behind_link(d / "VPN/Client/state.json", d); },
                  "/state.json is a symbolic link"},
        TrustCase{"MissingFile", [](const fs::path& d) { fs::remove(d / "VPN/Client/state.json"); },
                  "(os error 2)"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(PathTrustBounds, APathOutsideTheRootIsRefused) {
    TempHome home;
    write_bytes(home.root() / "elsewhere" / "state.json", "{}");
    // Three ways of not being below the root: a folder beside it, a path that begins with the root
    // but leaves it through "..", and the root itself. The file in the first two exists, so they
    // are not refused merely for being missing.
    for (const auto& path : {home.root() / "elsewhere" / "state.json",
                             home.system_drive() / ".." / "elsewhere" / "state.json", home.system_drive()}) {
        SCOPED_TRACE(platform::path_to_utf8(path));
        auto trusted = platform::check_path_trusted(path, home.system_drive());
        ASSERT_FALSE(trusted);
        EXPECT_NE(trusted.error().message.find("does not lie below"), std::string::npos)
            << trusted.error().message;
    }
}

#endif

#ifndef _WIN32
// ---- Who listens, interfaces, asking a process to stop (POSIX) --------------------------------

// A child that sleeps until it is ended; SIGTERM ends it as a process that does not handle it.
struct SleepingChild {
    // The fork happens while this member is initialized, so both processes go on into the
    // constructor. The child sees 0 and stays there until a signal ends it, never returning into
    // the test's code; the parent keeps the child's id.
    pid_t pid = ::fork();
    SleepingChild() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    // A copy would hold the same id, and the second destructor would signal and wait for a process
    // already gone.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;
    ~SleepingChild() {
        // The guard matters for -1, which means a failed fork or a child already reaped: kill with
        // -1 would signal every process this user may signal. The wait after the kill leaves no
        // zombie behind.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(LoopbackListener, IsTheListeningProcesssOwnAndNoOtherProcesss) {
    SleepingChild other; // first, so that it inherits no socket
    // Port 0 lets the system choose a free port, so the test cannot collide with a port in use;
    // the chosen number is read back below.
    auto listener = platform::listen_on_loopback(0, 1);
    ASSERT_TRUE(listener) << listener.error().message;
    auto port = platform::local_port(*listener);
    ASSERT_TRUE(port);
    EXPECT_EQ(platform::process_listens_on_loopback(platform::current_process_id(), *port), true);
    EXPECT_EQ(platform::process_listens_on_loopback(static_cast<std::uint32_t>(other.pid), *port), false);
    *listener = platform::Socket(); // closes the listener
    // The same process and port now give false, so the answer follows the sockets open at the
    // moment of the call.
    EXPECT_EQ(platform::process_listens_on_loopback(platform::current_process_id(), *port), false);
}

struct InterfaceCase {
    const char* name;
    const char* interface;
    const char* hook;
    bool exists;
};

class NetworkInterface : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(NetworkInterface, ExistsWhenTheSystemOrATestBuildsHookNamesIt) {
    ScopedVariable hook("QUORVEL_TEST_INTERFACES", GetParam().hook);
    EXPECT_EQ(platform::network_interface_exists(GetParam().interface), GetParam().exists);
}

// The hook is a comma-separated list whose entries must match in full: "QuorvelNo,Such" names two
// other interfaces, not QuorvelNoSuch. The last name has 22 characters, above the 15 that Linux
// allows, and must give false without being cut to fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkInterface,
    ::testing::Values(InterfaceCase{"Loopback", "lo", nullptr, true},
                      InterfaceCase{"Absent", "QuorvelNoSuch", nullptr, false},
                      InterfaceCase{"NamedByTheHook", "QuorvelNoSuch", "other,QuorvelNoSuch", true},
                      InterfaceCase{"NotAmongTheHooksNames", "QuorvelNoSuch", "QuorvelNo,Such", false},
                      InterfaceCase{"TooLongForTheSystem", "AnInterfaceNameTooLong", nullptr, false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The hook is null where the real routing table has to decide. The destination is text and must be
// a numeric address.
struct RouteCase {
    const char* name;
    const char* interface;
    const char* destination;
    const char* hook;
    bool routed;
};

class RouteThroughInterface : public ::testing::TestWithParam<RouteCase> {};

// The tests run in a namespace that has only loopback: its own addresses go through "lo", and an
// outside address has no route at all.
TEST_P(RouteThroughInterface, FollowsTheRoutingTableOrATestBuildsHook) {
    ScopedVariable hook("QUORVEL_TEST_INTERFACES", GetParam().hook);
    EXPECT_EQ(platform::routes_through_interface(GetParam().interface, GetParam().destination),
              GetParam().routed);
}

// An interface that exists is not enough: "lo" carries the loopback address but not an outside
// one. The name "localhost" gives false because it is not resolved. The hook overrides the table,
// so an absent interface counts as carrying an address that has no route here.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteThroughInterface,
    ::testing::Values(RouteCase{"LoopbackAddressThroughLoopback", "lo", "127.0.0.1", nullptr, true},
                      RouteCase{"AnExistingInterfaceThatCarriesNothingOutside", "lo", "1.1.1.1", nullptr,
                                false},
                      RouteCase{"AbsentInterface", "QuorvelNoSuch", "127.0.0.1", nullptr, false},
                      RouteCase{"NotAnAddress", "lo", "localhost", nullptr, false},
                      RouteCase{"NamedByTheHook", "QuorvelNoSuch", "1.1.1.1", "QuorvelNoSuch", true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(AskToStop, DeliversTheStopSignalAndTheProcessEnds) {
    SleepingChild child;
    ASSERT_TRUE(platform::ask_process_to_stop(static_cast<std::uint32_t>(child.pid)));
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    // The child does not handle SIGTERM, so it must end by that very signal. A normal exit, or
    // SIGKILL, would mean that something other than the polite request ended it.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The child has been reaped above, so its id may be given to a new process. Clearing it keeps
    // the destructor from killing that one.
    child.pid = -1;
    // To kill, process 0 means the caller's whole process group, so the request must be refused;
    // otherwise the test would stop itself.
    EXPECT_FALSE(platform::ask_process_to_stop(0));
}
#endif

} // namespace
} // namespace quorvel::testing
