// Known folders, the data folder, files and locks of the Windows layer, with folder names outside
// the ANSI code page; and the trust test of files under folders other accounts can write to.

#include "locations.h"
#include "platform.h"
#include "stored_file.h"
#include "win32/path_trust_win32.h"
#include "win32_test_support.h"

// The socket declarations come before the rest of the system's.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <lmcons.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;

// Exercises the platform layer against the real system, then its trust check in two stages. The
// file tests work inside a folder with this Cyrillic name, so a path that passed through a
// narrower code page would show up as a failure. The trust check is first given descriptors built
// in memory from SDDL text, which gives the same input on Windows and Wine, and then real folders
// whose access list is changed. Tests that would touch the real user's data, or that rely on
// access lists Wine does not report, skip themselves.
constexpr std::string_view cyrillic_name = "Пользователь Тест";

// Converts through u8string, not through platform::path_to_utf8, so expected values do not depend
// on the function under test.
std::string utf8_of(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string user_name() {
    // UNLEN does not count the terminating null, hence the extra character.
    std::wstring name(UNLEN + 1, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::GetUserNameW(name.data(), &size)) {
        return {};
    }
    // On success GetUserNameW sets size to the length including the null: for "Ann" it is 4, and
    // the string is cut to 3.
    name.resize(size - 1);
    auto bytes = fs::path(name).u8string();
    return std::string(bytes.begin(), bytes.end());
}

TEST(KnownFolders, BothFoldersAreExistingAbsoluteFoldersWithTheDataFolderUnderTheProfile) {
    auto local = platform::known_folder(KnownFolder::LocalAppData);
    auto profile = platform::known_folder(KnownFolder::Profile);
    ASSERT_TRUE(local && profile);
    for (const auto& folder : {*local, *profile}) {
        EXPECT_TRUE(folder.is_absolute()) << utf8_of(folder);
        EXPECT_TRUE(fs::is_directory(folder)) << utf8_of(folder);
    }
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the local folder's path begins with the profile's.
    EXPECT_EQ(utf8_of(*local).rfind(utf8_of(*profile), 0), 0U) << utf8_of(*local);
}

TEST(KnownFolders, DataFolderIsMadeUnderTheUsersOwnNameWhateverItsAlphabet) {
    // The profile is named after the user only in a fresh Wine prefix; a real account's folder
    // may carry another name. The test run names the Wine user in Cyrillic.
    if (!running_under_wine()) {
        GTEST_SKIP() << "creates the data folder of the real user";
    }
    auto profile = platform::known_folder(KnownFolder::Profile);
    ASSERT_TRUE(profile);
    EXPECT_EQ(utf8_of(profile->filename()), user_name());
    auto data = data_dir();
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_TRUE(fs::is_directory(*data));
    EXPECT_EQ(utf8_of(*data).find(user_name()) != std::string::npos, true) << utf8_of(*data);
    auto runtime = runtime_dir();
    ASSERT_TRUE(runtime) << runtime.error().message;
    EXPECT_EQ(*runtime, *data / "runtime");
    append_log("backend.log", "запись журнала");
    auto log = platform::read_whole_file(*data / "logs" / "backend.log");
    ASSERT_TRUE(log) << log.error().message;
    // The searched text starts at the "] " that precedes the message and ends with the line break,
    // so the message must be whole and close its line, while what stands before the bracket may
    // vary.
    EXPECT_NE(log->find("] запись журнала\n"), std::string::npos);
}

TEST(KnownFolders, ExecutablePathNamesThisProgram) {
    auto path = platform::executable_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "folders_and_files_test.exe");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST(KnownFolders, SystemDriveIsFixedUnlessTheTestVariableNamesAnother) {
    // A null value removes the variable, so one inherited from the environment cannot disturb the
    // default case.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_SYSTEM_DRIVE", nullptr));
    EXPECT_EQ(platform::system_drive_root(), fs::path(L"C:\\"));
    ScratchFolder scratch;
    auto root = scratch.path() / utf8_path(cyrillic_name);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_SYSTEM_DRIVE", root.c_str()));
    EXPECT_EQ(platform::system_drive_root(), root);
    EXPECT_EQ(legacy_runtime_dir(), root / "VPN" / "QuorvelWindowsClient" / "runtime");
    ::SetEnvironmentVariableW(L"QUORVEL_SYSTEM_DRIVE", nullptr);
}

TEST(Environment, VariablesReadAsUtf8AndUnsetOnesAsNothing) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_TEST_VALUE", fs::path(u8"значение").c_str()));
    EXPECT_EQ(platform::environment_variable("QUORVEL_TEST_VALUE"), "значение");
    // An unset variable must come back as nullopt, which callers can tell apart from a variable
    // holding an empty string.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"QUORVEL_TEST_VALUE", nullptr));
    EXPECT_EQ(platform::environment_variable("QUORVEL_TEST_VALUE"), std::nullopt);
}

// GoogleTest builds a new fixture object for each test, so each gets its own ScratchFolder. The
// Cyrillic subfolder is created in SetUp, before the test body uses it.
class Files : public ::testing::Test {
protected:
    fs::path folder() const { return scratch_.path() / utf8_path(cyrillic_name); }
    void SetUp() override { fs::create_directories(folder()); }

    ScratchFolder scratch_;
};

TEST_F(Files, NewFilesAreWrittenOnceAndReadBackWhole) {
    auto file = folder() / utf8_path("данные.json");
    // The content is 200,012 bytes: 200,000 letters, five Cyrillic letters of two bytes each, and
    // CR LF. A read that stops after one small buffer, or a text mode that alters line ends, would
    // break the comparison below.
    std::string bytes(200'000, 'x');
    bytes += "конец\r\n";
    ASSERT_TRUE(platform::write_new_file(file, bytes, platform::FileAccess::Shared));
    EXPECT_EQ(platform::read_whole_file(file), bytes);
    auto again = platform::write_new_file(file, "other", platform::FileAccess::Shared);
    ASSERT_FALSE(again);
    // Code 80 is ERROR_FILE_EXISTS: a second write to the same name is refused, and the read that
    // follows shows that the first content survived.
    EXPECT_NE(again.error().message.find("(os error 80)"), std::string::npos) << again.error().message;
    EXPECT_EQ(platform::read_whole_file(file), bytes);
}

TEST_F(Files, MissingFileFailsWithTheSystemTextAndCode) {
    auto read = platform::read_whole_file(folder() / "absent.json");
    ASSERT_FALSE(read);
    // Code 2 is ERROR_FILE_NOT_FOUND. The folder itself exists, so only the file is missing.
    EXPECT_TRUE(read.error().message.ends_with(" (os error 2)")) << read.error().message;
}

TEST_F(Files, AppendsKeepWhatWasThereAndCreateMissingFiles) {
    auto log = folder() / "core.log";
    // The log does not exist yet, so this call has to create it; the next one has to add to it
    // without truncating.
    ASSERT_TRUE(platform::append_to_file(log, "первая\n"));
    ASSERT_TRUE(platform::append_to_file(log, "second\n"));
    EXPECT_EQ(read_bytes(log), "первая\nsecond\n");
}

TEST_F(Files, OwnerOnlyFileIsReadableByItsWriter) {
    auto file = folder() / "runtime_state.json";
    ASSERT_TRUE(platform::write_new_file(file, "{}", platform::FileAccess::OwnerOnly));
    EXPECT_EQ(platform::read_whole_file(file), "{}");
}

TEST_F(Files, ReplacementRenamesOverAnExistingFile) {
    auto state = folder() / "state.json";
    write_bytes(state, "old");
    // The target exists in both rounds: first as the file written above, then as the result of the
    // previous replacement.
    for (std::string_view bytes : {"new", "newer"}) {
        ASSERT_TRUE(replace_file(state, bytes, platform::FileAccess::Shared));
        EXPECT_EQ(read_bytes(state), bytes);
    }
    // Listing the folder shows that replacing leaves no temporary file beside the target.
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<fs::path>{"state.json"});
}

TEST_F(Files, ReplacingAFolderFailsWithTheRuntimesTextNotAnUnrelatedSystemOne) {
    // The standard library refuses this itself and reports a C runtime value (EISDIR); read as a
    // system code, 21 would say "the device is not ready".
    auto state = folder() / "state.json";
    fs::create_directories(state);
    auto replaced = replace_file(state, "{}", platform::FileAccess::Shared);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message,
              std::generic_category().message(EISDIR) + " (os error " + std::to_string(EISDIR) + ")");
}

TEST_F(Files, PathTextIsUtf8BothWays) {
    // The backend hands paths to programs and into JSON as text (the core's configuration and
    // log paths), which must be UTF-8 whatever the ANSI code page, and reads them back the same.
    auto path = folder() / "sing-box.json";
    auto utf8 = path.u8string();
    auto text = platform::path_to_utf8(path);
    EXPECT_EQ(text, std::string(utf8.begin(), utf8.end()));
    EXPECT_NE(text.find(cyrillic_name), std::string::npos);
    EXPECT_EQ(platform::path_from_utf8(text), path);
    // Beyond comparing equal, the converted path must open the same file: it is written through
    // the converted path and read back through the original.
    EXPECT_TRUE(platform::write_new_file(platform::path_from_utf8(text), "{}", platform::FileAccess::Shared));
    EXPECT_EQ(read_bytes(path), "{}");
}

TEST_F(Files, LockExcludesOtherHoldersUntilReleased) {
    auto path = folder() / "tunnel.lock";
    // The result has two layers: the outer one tells whether the attempt itself worked, the inner
    // one whether the lock was obtained. A lock held elsewhere is therefore a success with an
    // empty inner value, as the second attempt shows.
    auto first = platform::FileLock::acquire(path, false);
    ASSERT_TRUE(first && *first);
    auto second = platform::FileLock::acquire(path, false);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // The first holder must let go before the third attempt, which expects to obtain the lock.
    first->reset();
    auto third = platform::FileLock::acquire(path, true);
    ASSERT_TRUE(third && *third);
}

TEST(ErrorTexts, SystemTextIsFollowedByTheCodeOnOneLine) {
    // Wine words its texts differently from Windows, so only the form is checked.
    for (int code : {int{ERROR_FILE_NOT_FOUND}, int{ERROR_ACCESS_DENIED}, int{WSAECONNREFUSED}}) {
        auto text = platform::os_error_text(code);
        auto suffix = " (os error " + std::to_string(code) + ")";
        EXPECT_TRUE(text.ends_with(suffix)) << text;
        // Being longer than the suffix proves that some system text stands before the code.
        EXPECT_GT(text.size(), suffix.size()) << text;
        // System message texts commonly end in CR LF, which would split a log line if it were
        // kept.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

// ---- Trusted paths: the judgement on a security descriptor -----------------------------------------

struct LocalMemory {
    // The SID and SDDL conversions below return memory that must be released with LocalFree.
    // unique_ptr does not call the deleter for null, so a failed conversion simply becomes an
    // empty pointer.
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalPointer = std::unique_ptr<void, LocalMemory>;

// Gives the SID of the account this process runs as in its "S-1-..." form, or an empty string when
// the token cannot be opened or read.
std::wstring current_user_sid_text() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The call before this one passes no buffer and only learns the size needed. The TOKEN_USER
    // filled in next points to a SID inside this same buffer, so the buffer must live until the
    // SID has been converted.
    std::vector<unsigned char> buffer(size);
    LPWSTR text = nullptr;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    }
    ::CloseHandle(token);
    // A std::wstring cannot be built from a null pointer, so failure is mapped to empty text.
    // LocalFree accepts null, so both outcomes share the cleanup.
    std::wstring result = text != nullptr ? text : L"";
    ::LocalFree(text);
    return result;
}

// Takes full SID text as well as SDDL's two-letter aliases, such as "BA" for Administrators. The
// pointer is empty if the text is not understood.
LocalPointer sid_of(const std::wstring& text) {
    PSID sid = nullptr;
    ::ConvertStringSidToSidW(text.c_str(), &sid);
    return LocalPointer(sid);
}

// The descriptor an SDDL text describes, with "{user}" standing for the current user's SID.
LocalPointer descriptor_of(std::wstring sddl) {
    constexpr std::wstring_view user_mark = L"{user}";
    // Each pass replaces one mark and searches again from the start, so
    // "O:{user}D:(A;OICI;FA;;;{user})" takes two passes. SID text never contains the mark, so the
    // loop ends.
    for (auto at = sddl.find(user_mark); at != std::wstring::npos; at = sddl.find(user_mark)) {
        sddl.replace(at, user_mark.size(), current_user_sid_text());
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                           nullptr);
    return LocalPointer(descriptor);
}

// The SID of a Windows service is derived from the service's name, so this one is the same on
// every machine and can be a constant.
constexpr std::wstring_view trusted_installer =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct DescriptorCase {
    // It becomes part of the GoogleTest name, so it must be unique in the suite and free of spaces
    // and punctuation.
    std::string name;
    std::wstring sddl;
    std::string reason; // the refusal's message; empty: trusted
};

// Lets GoogleTest print a case by its name instead of dumping the object's bytes. It is found by
// argument-dependent lookup, so it has to stay in the namespace of DescriptorCase.
void PrintTo(const DescriptorCase& descriptor_case, std::ostream* stream) {
    *stream << descriptor_case.name;
}

class SecurityDescriptorTrust : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(SecurityDescriptorTrust, OnlyTheUserAndTheSystemMayOwnOrChangeIt) {
    auto user = sid_of(current_user_sid_text());
    ASSERT_TRUE(user);
    auto descriptor = descriptor_of(GetParam().sddl);
    ASSERT_TRUE(descriptor) << "SDDL not understood: " << platform::os_error_text(platform::last_os_error());
    // The user's SID is passed in along with the descriptor, so the verdict depends on these two
    // inputs and no file is needed.
    auto trusted = platform::win32::check_security_descriptor(descriptor.get(), user.get());
    if (GetParam().reason.empty()) {
        EXPECT_TRUE(trusted) << trusted.error().message;
    } else {
        ASSERT_FALSE(trusted);
        // The whole message is compared, including the SID at fault. In
        // "O:BAD:(A;;FA;;;SY)(A;CI;0x4;;;BU)" the owner BA and the entry for SY are accepted, but
        // BU, which is S-1-5-32-545, may append, so the text is "may be written by S-1-5-32-545".
        EXPECT_EQ(trusted.error().message, GetParam().reason);
    }
}

// 0x1301bf is "modify", 0x1200a9 "read and execute", 0x4 "create folders / append data" (what
// every user has on the system drive's root) and 0x40 "delete children".
INSTANTIATE_TEST_SUITE_P(
    Cases, SecurityDescriptorTrust,
    ::testing::Values(
        DescriptorCase{"UsersOwnFolderReadableByAll",
                       L"O:{user}D:(A;OICI;FA;;;{user})(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", ""},
        DescriptorCase{"AdministratorsFolder", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;SY)(A;;0x1200a9;;;AU)", ""},
        DescriptorCase{"SystemsFile", L"O:SYD:(A;;FA;;;SY)", ""},
        DescriptorCase{"TrustedInstallersFile",
                       L"O:" + std::wstring(trusted_installer) + L"D:(A;;FA;;;" +
                           std::wstring(trusted_installer) + L")(A;;0x1200a9;;;WD)",
                       ""},
        DescriptorCase{"OwnerRightsMayWrite", L"O:BAD:(A;;FA;;;S-1-3-4)", ""},
        DescriptorCase{"InheritOnlyModifyDoesNotApply", L"O:BAD:(A;;FA;;;SY)(A;OICIIO;0x1301bf;;;AU)", ""},
        DescriptorCase{"DenyEntriesChangeNothing", L"O:BAD:(D;;FA;;;WD)(A;;FA;;;SY)", ""},
        DescriptorCase{"AuthenticatedUsersMayModify", L"O:BAD:(A;;FA;;;SY)(A;OICI;0x1301bf;;;AU)",
                       "may be written by S-1-5-11"},
        DescriptorCase{"UsersMayAppendAsOnTheDrivesRoot", L"O:BAD:(A;;FA;;;SY)(A;CI;0x4;;;BU)",
                       "may be written by S-1-5-32-545"},
        DescriptorCase{"UsersMayDeleteChildren", L"O:BAD:(A;;0x40;;;BU)", "may be written by S-1-5-32-545"},
        DescriptorCase{"UsersMayDelete", L"O:BAD:(A;;SD;;;BU)", "may be written by S-1-5-32-545"},
        DescriptorCase{"UsersMayChangeTheAccessList", L"O:BAD:(A;;WD;;;BU)",
                       "may be written by S-1-5-32-545"},
        DescriptorCase{"UsersMayTakeOwnership", L"O:BAD:(A;;WO;;;BU)", "may be written by S-1-5-32-545"},
        DescriptorCase{"EveryoneGenericWrite", L"O:BAD:(A;;GW;;;WD)", "may be written by S-1-1-0"},
        DescriptorCase{"EveryoneGenericAll", L"O:BAD:(A;;GA;;;WD)", "may be written by S-1-1-0"},
        DescriptorCase{"OwnedByAuthenticatedUsers", L"O:AUD:(A;;FA;;;SY)", "belongs to S-1-5-11"},
        DescriptorCase{"OwnedByAnotherUser", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)",
                       "belongs to S-1-5-21-1-2-3-1001"}),
    [](const auto& test_case) { return test_case.param.name; });

// SDDL strings cover the cases above; here the descriptor is assembled by hand to hold a null
// access list.
TEST(SecurityDescriptorTrustNullList, AnObjectWithoutAnAccessListMayBeWrittenByAnyone) {
    auto user = sid_of(current_user_sid_text());
    auto administrators = sid_of(L"BA");
    ASSERT_TRUE(user && administrators);
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // An accepted owner makes sure that the refusal comes from the access list. The descriptor
    // stores only the pointer, so administrators must outlive the check.
    ASSERT_TRUE(::SetSecurityDescriptorOwner(&descriptor, administrators.get(), FALSE));
    // TRUE with a null list means "present but null", which grants everyone full access. An empty
    // list would be the opposite and grant nobody anything.
    ASSERT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    auto trusted = platform::win32::check_security_descriptor(&descriptor, user.get());
    ASSERT_FALSE(trusted);
    EXPECT_EQ(trusted.error().message, "has no access list, so anyone may write to it");
}

// ---- Trusted paths on the file system ------------------------------------------------------------

// Gives Authenticated Users the right to modify `folder` and whatever it holds.
DWORD open_to_authenticated_users(const fs::path& folder) {
    auto descriptor = descriptor_of(L"D:(A;OICI;FA;;;{user})(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)");
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    // The list returned here points into the descriptor's memory, so descriptor must stay alive
    // until the list has been applied.
    if (!descriptor || !::GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted)) {
        return ERROR_INVALID_PARAMETER;
    }
    // SetNamedSecurityInfoW takes a non-const name, so it gets a writable copy.
    std::wstring name = folder.wstring();
    // The error code is the return value itself, not something to fetch with GetLastError. The
    // entries marked OICI are inheritable, so they also reach the files and folders below.
    return ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   list, nullptr);
}

TEST(PathTrust, TheUsersOwnTreeIsTrustedUntilAFolderIsOpenedToOthers) {
    ScratchFolder scratch;
    // This folder plays the part of the drive's root: the check is given it as the upper end of
    // the path.
    auto drive = scratch.path() / "drive";
    auto file = drive / "VPN" / utf8_path("Клиент") / "state.json";
    write_bytes(file, "{}");
    auto trusted = platform::check_path_trusted(file, drive);
    // Only Wine may skip here. On Windows a refusal of the user's own tree falls through to the
    // assertion and fails.
    if (!trusted && running_under_wine()) {
        GTEST_SKIP() << "Wine does not describe the owner and access list of its files as Windows does (it "
                        "said: "
                     << trusted.error().message << "); the judgement itself is tested on descriptors above";
    }
    ASSERT_TRUE(trusted) << trusted.error().message;

    // A folder in the middle of the path is opened, not the file, so the check has to look at the
    // folders between the root and the file.
    auto opened = open_to_authenticated_users(drive / "VPN");
    ASSERT_EQ(opened, static_cast<DWORD>(ERROR_SUCCESS)) << platform::os_error_text(static_cast<int>(opened));
    trusted = platform::check_path_trusted(file, drive);
    if (trusted && running_under_wine()) {
        GTEST_SKIP() << "Wine accepted a new access list for the folder but does not report it back; the "
                        "judgement itself is tested on descriptors above";
    }
    ASSERT_FALSE(trusted);
    // The refusal must name the VPN folder where access was opened, although the file below it
    // inherits the same entry.
    EXPECT_TRUE(trusted.error().message.ends_with("VPN may be written by S-1-5-11"))
        << trusted.error().message;
}

TEST(PathTrust, APathOutsideTheRootIsRefused) {
    ScratchFolder scratch;
    write_bytes(scratch.path() / "elsewhere" / "state.json", "{}");
    // The file and the root are siblings in the scratch folder. The expected message concerns the
    // position alone, whatever the file's owner or access list.
    auto trusted =
        platform::check_path_trusted(scratch.path() / "elsewhere" / "state.json", scratch.path() / "drive");
    ASSERT_FALSE(trusted);
    EXPECT_NE(trusted.error().message.find("does not lie below"), std::string::npos)
        << trusted.error().message;
}

} // namespace
} // namespace quorvel::testing
