// The data folder of a backend with administrator rights made a junction by the user: the shipped
// program, with the rights test answering elevated, refuses to save through it and leaves the
// junction's target empty; without the rights it saves through the user's own junction as before.
// Where Wine can make no link the test says so and skips; it never passes without one.

#include "app_config.h"
#include "platform.h"
#include "win32_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include <windows.h>
#include <winioctl.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// CreateSymbolicLinkW's flag that lets an account without the symbolic-link privilege make one
// where the system allows it.
constexpr DWORD allow_unprivileged_create = 0x2;

// A junction's reparse data as FSCTL_SET_REPARSE_POINT takes it: the tag, the length of what
// follows the first eight bytes, then the offsets and lengths (in bytes) of the target's NT name
// and of the name shown for it, then both names, each ended by a NUL.
std::vector<unsigned char> mount_point_data(const fs::path& target) {
    std::wstring substitute = L"\\??\\" + target.wstring();
    std::wstring print = target.wstring();
    std::vector<unsigned char> data;
    auto put16 = [&data](std::size_t value) {
        data.push_back(static_cast<unsigned char>(value & 0xFFU));
        data.push_back(static_cast<unsigned char>((value >> 8U) & 0xFFU));
    };
    auto put_name = [&data](const std::wstring& name) {
        for (wchar_t unit : name + L'\0') {
            data.push_back(static_cast<unsigned char>(unit & 0xFFU));
            data.push_back(static_cast<unsigned char>((unit >> 8U) & 0xFFU));
        }
    };
    constexpr std::size_t header_bytes = 8;
    constexpr std::size_t offsets_bytes = 8;
    std::size_t substitute_bytes = substitute.size() * sizeof(wchar_t);
    std::size_t print_bytes = print.size() * sizeof(wchar_t);
    std::size_t names_bytes = substitute_bytes + print_bytes + 2 * sizeof(wchar_t);
    put16(IO_REPARSE_TAG_MOUNT_POINT & 0xFFFFU);
    put16(IO_REPARSE_TAG_MOUNT_POINT >> 16U);
    put16(offsets_bytes + names_bytes);
    put16(0);
    put16(0);
    put16(substitute_bytes);
    put16(substitute_bytes + sizeof(wchar_t));
    put16(print_bytes);
    put_name(substitute);
    put_name(print);
    data.resize(header_bytes + offsets_bytes + names_bytes);
    return data;
}

// Makes `link` a junction to the folder `target`; the system's reason when it cannot.
std::optional<std::string> make_junction(const fs::path& link, const fs::path& target) {
    fs::create_directory(link);
    HANDLE folder = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        return "opening the folder: " + platform::os_error_text(platform::last_os_error());
    }
    auto data = mount_point_data(target);
    DWORD returned = 0;
    bool made = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, data.data(),
                                  static_cast<DWORD>(data.size()), nullptr, 0, &returned, nullptr);
    auto code = platform::last_os_error();
    ::CloseHandle(folder);
    if (!made) {
        std::error_code ignored;
        fs::remove(link, ignored);
        return "FSCTL_SET_REPARSE_POINT: " + platform::os_error_text(code);
    }
    return std::nullopt;
}

std::optional<std::string> make_directory_symlink(const fs::path& link, const fs::path& target) {
    if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | allow_unprivileged_create)) {
        return "CreateSymbolicLinkW: " + platform::os_error_text(platform::last_os_error());
    }
    return std::nullopt;
}

// Whether a name made below `target` is seen through `link`: the link leads there.
bool leads_to(const fs::path& link, const fs::path& target) {
    write_bytes(target / L"probe", "probe");
    bool seen = read_bytes(link / L"probe") == "probe";
    fs::remove(target / L"probe");
    return seen;
}

// Makes `link` lead to `target` with whichever link this system makes: a junction, else a
// symbolic link to a folder. The kind made, or the reasons of both failures.
std::pair<std::optional<std::string>, std::string> make_folder_link(const fs::path& link,
                                                                    const fs::path& target) {
    std::string reasons;
    for (auto [kind, make] :
         {std::pair{"junction", &make_junction}, std::pair{"symbolic link", &make_directory_symlink}}) {
        auto refused = make(link, target);
        if (!refused && leads_to(link, target)) {
            return {kind, {}};
        }
        reasons +=
            std::string(kind) + ": " + (refused ? *refused : "reported made, but it leads nowhere") + "; ";
        std::error_code ignored;
        fs::remove(link, ignored);
    }
    return {std::nullopt, reasons};
}

platform::ProgramRun run_backend(const std::vector<std::string>& arguments) {
    auto run = platform::run_and_wait(built_program(QUORVEL_BACKEND_FROM_TESTS), arguments);
    EXPECT_TRUE(run) << run.error().message;
    return run ? *run : platform::ProgramRun{};
}

// The look at each entry as itself passes plain folders and files: the elevated backend saves.
TEST(ElevatedWritesUnderWine, WithoutALinkTheElevatedBackendSaves) {
    TempHome home;
    write_bytes(home.data_dir() / L"state.json", "{}");
    auto checked = platform::check_no_links(home.data_dir() / L"state.json", home.local_app_data());
    EXPECT_TRUE(checked) << checked.error().message;
    RightsTestAnswersElevated elevated;
    ASSERT_THAT(run_backend({"ping"}).standard_output, HasSubstr("\"elevated\":true"));
    EXPECT_EQ(run_backend({"save-config", config_to_json(default_config()).dump()}).standard_output,
              "{\"ok\":true}\n");
    EXPECT_NE(read_bytes(home.data_dir() / L"state.json"), "{}");
}

TEST(ElevatedWritesUnderWine, ALinkedDataFolderRefusesTheElevatedSaveAndNotTheUnelevatedOne) {
    TempHome home;
    auto elsewhere = home.root() / L"elsewhere";
    fs::create_directories(elsewhere);
    auto [kind, reasons] = make_folder_link(home.data_dir(), elsewhere);
    if (!kind) {
        std::cout << "Wine makes neither a junction nor a symbolic link to a folder here (" << reasons
                  << "): the refusal of a link is shown on Linux only\n";
        GTEST_SKIP() << "no link can be made: " << reasons;
    }
    std::cout << "the data folder is a " << *kind << " made under Wine\n";
    auto link_text = platform::path_to_utf8(home.data_dir());
    auto checked = platform::check_no_links(home.data_dir() / L"state.json", home.local_app_data());
    ASSERT_FALSE(checked) << "Wine does not report the " << *kind << " as a reparse point";
    EXPECT_EQ(checked.error().message, link_text + " is a link (reparse point)");
    auto save = std::vector<std::string>{"save-config", config_to_json(default_config()).dump()};

    {
        RightsTestAnswersElevated elevated;
        ASSERT_THAT(run_backend({"ping"}).standard_output, HasSubstr("\"elevated\":true"));
        auto refused = nlohmann::json::parse(run_backend(save).standard_output, nullptr, false);
        EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
        EXPECT_THAT(refused.value("error", ""),
                    HasSubstr("with administrator rights: " + link_text + " is a link (reparse point)"));
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    ASSERT_THAT(run_backend({"ping"}).standard_output, HasSubstr("\"elevated\":false"));
    EXPECT_EQ(run_backend(save).standard_output, "{\"ok\":true}\n");
    EXPECT_TRUE(fs::exists(elsewhere / L"state.json"));
}

} // namespace
} // namespace quorvel::testing
