// The Windows side of the elevated start: the protected folder's access list, built from its
// descriptor and judged by the trust check as the fixed folders are, and the task registered with
// the Task Scheduler and read back, as far as Wine goes. Where Wine stops the test says so and
// skips; it never passes without having shown its point.

#include "elevated_task.h"
#include "platform.h"
#include "win32/path_trust_win32.h"
#include "win32_test_support.h"

#include <aclapi.h>
#include <gtest/gtest.h>
#include <memory>
#include <sddl.h>
#include <windows.h>

namespace quorvel {
namespace {

using testing::running_under_wine;
using testing::ScratchFolder;

struct LocalMemory {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalPointer = std::unique_ptr<void, LocalMemory>;

LocalPointer descriptor_of(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                           nullptr);
    return LocalPointer(descriptor);
}

std::string user_text() {
    auto user = platform::current_user_id();
    return user ? *user : std::string();
}

std::wstring user_sid() {
    auto user = platform::current_user_id();
    return user ? std::wstring(user->begin(), user->end()) : std::wstring();
}

struct ProtectionCase {
    std::string name;
    std::wstring sddl;
    std::string reason; // the refusal's message; empty: fit to be run elevated
};

class ProtectedDescriptor : public ::testing::TestWithParam<ProtectionCase> {};

// The user's own rights are what any program of the user has: a folder the user may change is
// not fit for what runs with administrator rights, even though it is trusted as the user's own.
TEST_P(ProtectedDescriptor, OnlyTheSystemsAccountsMayOwnAndChangeIt) {
    auto sddl = GetParam().sddl;
    for (auto at = sddl.find(L"{user}"); at != std::wstring::npos; at = sddl.find(L"{user}")) {
        sddl.replace(at, 6, user_sid());
    }
    auto descriptor = descriptor_of(sddl);
    ASSERT_TRUE(descriptor) << "SDDL not understood";
    auto judged = platform::win32::check_security_descriptor(descriptor.get(), nullptr);
    if (GetParam().reason.empty()) {
        EXPECT_TRUE(judged) << judged.error().message;
    } else {
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().message, GetParam().reason);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectedDescriptor,
    ::testing::Values(
        ProtectionCase{"TheProtectedFolder", platform::win32::protected_folder_sddl, ""},
        ProtectionCase{"AFileInIt", platform::win32::protected_file_sddl, ""},
        ProtectionCase{"TheCoresConfiguration", platform::win32::administrators_only_file_sddl, ""},
        ProtectionCase{"OwnedByTheUser",
                       L"O:{user}D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
                       "belongs to " + user_text()},
        ProtectionCase{"WritableByTheUser",
                       L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;{user})",
                       "may be written by " + user_text()},
        ProtectionCase{"WritableByUsers", L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)",
                       "may be written by S-1-5-32-545"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(ProtectedFolderOnDisk, IsMadeWithItsAccessListAndPassesTheCheck) {
    ScratchFolder scratch;
    auto folder = scratch.path() / testing::utf8_path("Данные машины") / "QuorvelVPN";
    ASSERT_TRUE(platform::make_protected_folder(folder));
    testing::write_bytes(folder / "sing-box.exe", "core");
    ASSERT_TRUE(platform::protect_file(folder / "sing-box.exe"));
    auto judged = platform::check_path_protected(folder / "sing-box.exe", folder.parent_path());
    if (!judged && running_under_wine()) {
        GTEST_SKIP() << "Wine does not keep the owner and access list the folder was made with (it said: "
                     << judged.error().message << "); the descriptor itself is judged above. Not shown under "
                     << "Wine: that the folder and its files on NTFS are Administrators' and SYSTEM's alone";
    }
    EXPECT_TRUE(judged) << judged.error().message;
}

// Registering a task with the highest rights changes the machine: only in the throwaway prefix.
TEST(ElevatedTaskScheduler, RegistersTheTaskAndGivesItsDefinitionBack) {
    if (!running_under_wine()) {
        GTEST_SKIP()
            << "registers a task with the machine's scheduler: runs only in the throwaway Wine prefix";
    }
    auto user = platform::current_user_id();
    ASSERT_TRUE(user) << user.error().message;
    ElevatedTaskDefinition definition{*user, "C:\\ProgramData\\QuorvelVPN\\quorvel_backend.exe",
                                      "serve 46721", "C:\\ProgramData\\QuorvelVPN"};
    auto name = elevated_task_name(*user);
    auto registered =
        platform::register_scheduled_task(name, elevated_task_xml(definition), elevated_task_security(*user));
    if (!registered) {
        GTEST_SKIP() << "Wine's Task Scheduler did not take the task (" << registered.error().message
                     << "): its service does not come up in the test prefix, so registering, reading back, "
                     << "running on demand and removing the task are not shown under Wine";
    }
    auto back = platform::scheduled_task_definition(name);
    ASSERT_TRUE(back);
    for (const char* part :
         {"HighestAvailable", "InteractiveToken", "<LogonTrigger>", "quorvel_backend.exe", "serve 46721"}) {
        EXPECT_NE(back->find(part), std::string::npos) << part << " not in " << *back;
    }
    EXPECT_TRUE(platform::delete_scheduled_task(name));
    EXPECT_FALSE(platform::scheduled_task_definition(name));
}

} // namespace
} // namespace quorvel
