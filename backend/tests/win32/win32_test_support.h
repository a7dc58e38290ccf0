#pragma once

// What the tests of the Windows layer share: a scratch folder of their own, the helper program
// they start, whether they run under Wine, and the shared tests' file helpers.

#include "temp_home.h" // read_bytes, write_bytes

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

// Wine stands in for Windows here, in a prefix made for the test run. Tests that change the
// user's own data folder or registry run only there, never on a real user's account.
bool running_under_wine();

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
public:
    ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The helper program built beside the tests (see helper_program.cpp).
std::filesystem::path helper_program();

// A path from UTF-8 text, whatever the narrow code page of the process.
std::filesystem::path utf8_path(std::string_view text);

// The host's own (Unix) name of a file under Wine, for the Linux programs of the test run (the
// loopback world reads files the tests write); nothing outside Wine.
std::optional<std::string> host_path_under_wine(const std::filesystem::path& path);

// The Windows name under Wine of a file the host names (a Linux program the build made, say);
// nothing outside Wine.
std::optional<std::filesystem::path> wine_path_of_host_file(std::string_view host_path);

// Where the build put a program, given relative to the test programs' folder.
std::filesystem::path built_program(std::string_view relative_to_tests);

// For the life of the object the prefix's system folder holds a stand-in fltmc that answers as for
// an elevated process (see fltmc_stand_in.cpp), so the backends started meanwhile count as having
// administrator rights. A process asks once: one that asked before keeps its answer.
class RightsTestAnswersElevated {
public:
    RightsTestAnswersElevated();
    RightsTestAnswersElevated(const RightsTestAnswersElevated&) = delete;
    RightsTestAnswersElevated& operator=(const RightsTestAnswersElevated&) = delete;
    ~RightsTestAnswersElevated();

private:
    std::filesystem::path program_;
};

// A value of the current user's Internet Settings key, as the system proxy leaves it: a number
// (REG_DWORD) or a text (REG_SZ, as UTF-8); nothing when it is absent or of another type.
std::optional<std::uint32_t> internet_settings_number(const wchar_t* name);
std::optional<std::string> internet_settings_text(const wchar_t* name);

} // namespace quorvel::testing
