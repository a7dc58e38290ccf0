// The configuration store, the runtime state and the core configuration file in the data folder
// that the known folders give, under a user name in Cyrillic (the test run names its Wine user so).

#include "app_config.h"
#include "core_process.h"
#include "locations.h"
#include "platform.h"
#include "readiness.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "system_proxy.h"
#include "vless_link.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <windows.h>

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// Works in the data folder and the proxy settings of the user the test runs as, so only inside
// the throwaway Wine prefix of the test run; the folder is emptied before and after each test.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_under_wine()) {
            GTEST_SKIP() << "writes into the real user's data folder";
        }
        clear();
    }
    void TearDown() override {
        if (running_under_wine()) {
            clear();
        }
    }
    static fs::path data() { return *data_dir(); }

private:
    static void clear() {
        auto folder = data_dir();
        ASSERT_TRUE(folder) << folder.error().message;
        fs::remove_all(*folder);
    }
};

TEST_F(DataFolder, FreshAccountGetsTheDefaultConfigurationWritten) {
    auto config = load_config();
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, default_config());
    EXPECT_EQ(read_bytes(data() / "state.json"), encode_config_file(default_config()));
}

TEST_F(DataFolder, SavedConfigurationReplacesTheStoredOneAndReadsBack) {
    auto config = default_config();
    ASSERT_TRUE(save_config(config));
    config.server_label = "Германия";
    config.vless_link = "vless://11111111-2222-3333-4444-555555555555@example.com:443?security=tls#метка";
    config.direct_apps = {"Браузер.exe"};
    ASSERT_TRUE(save_config(config));
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, config);
    EXPECT_EQ(read_bytes(data() / "state.json"), encode_config_file(config));
}

TEST_F(DataFolder, RuntimeStateIsReplacedAndReadBack) {
    BackendRuntimeState state;
    state.connected = true;
    state.pid = 4242;
    state.last_ip = "203.0.113.7";
    state.last_country = "Нидерланды";
    ASSERT_TRUE(save_runtime_state(state));
    state.pid = 4343;
    ASSERT_TRUE(save_runtime_state(state));
    auto loaded = load_runtime_state();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, state);
    EXPECT_EQ(read_bytes(data() / "runtime_state.json"), encode_runtime_state_file(state));
}

TEST_F(DataFolder, CoreConfigurationIsWrittenIntoTheRuntimeFolderWithTheLogPathInside) {
    auto link = parse_vless_link("vless://11111111-2222-3333-4444-555555555555@example.com:443"
                                 "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0");
    ASSERT_TRUE(link) << link.error().message;
    auto path = write_singbox_config(*link, default_config());
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, data() / "runtime" / "sing-box.json");
    auto text = read_bytes(*path);
    auto log = platform::path_to_utf8(data() / "logs" / "core.log");
    EXPECT_NE(text.find(nlohmann::json(log).dump()), std::string::npos) << text;
}

TEST_F(DataFolder, AppRoutingWithBothFilesInTheRuntimeFolderNeedsOnlyTheRights) {
    auto runtime = runtime_dir();
    ASSERT_TRUE(runtime);
    write_bytes(*runtime / "wintun.dll", "driver");
    write_bytes(*runtime / "sing-box.exe", "core");
    // Wine has no fltmc, so the rights test fails there as for a program without rights.
    auto expected = running_under_wine() ? readiness_note_not_elevated : readiness_note_ready;
    EXPECT_EQ(app_routing_readiness("selected_apps").note, expected);
}

TEST_F(DataFolder, StoppingEndsTheCoreByImageNameSwitchesTheProxyOffAndLogs) {
    auto runtime = runtime_dir();
    ASSERT_TRUE(runtime);
    auto core = *runtime / "sing-box.exe";
    fs::copy_file(helper_program(), core);
    auto pid = platform::start_detached(core, {"sleep", "60000"}, *runtime, platform::OutputFile::discard(),
                                        platform::OutputFile::discard());
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(set_system_proxy(true));

    auto stopped = stop_vpn();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_FALSE(platform::process_alive(*pid));
    EXPECT_FALSE(query_system_proxy());
    EXPECT_EQ(load_runtime_state(), BackendRuntimeState{});
    EXPECT_NE(read_bytes(data() / "logs" / "backend.log").find("] VPN stopped\n"), std::string::npos);
    if (platform::process_alive(*pid)) {
        platform::end_process(*pid);
    }
}

// The user's Run value of the start with Windows, with its registry type; nothing when absent.
std::optional<std::pair<DWORD, std::wstring>> run_value() {
    constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    DWORD type = 0;
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, run_key, L"QuorvelVPN", RRF_RT_ANY, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, run_key, L"QuorvelVPN", RRF_RT_ANY, &type, text.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    // The stored size counts the terminating NUL.
    if (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return std::pair{type, text};
}

// "save-config" of the shipped program, copied into a folder with a space and Cyrillic in its name
// under the Cyrillic-named user's profile, with the client beside it: the switch writes the Run
// value that starts that client hidden, and switching it off removes the value.
TEST_F(DataFolder, LaunchAtLogonWritesTheRunValueAndRemovesItAgain) {
    // However the test ends, the prefix keeps no entry that starts a file gone with the test.
    struct RemoveRunValue {
        ~RemoveRunValue() { (void)platform::remove_logon_entry(platform::LogonList::Run, "QuorvelVPN"); }
    } remove_at_end;
    ScratchFolder scratch;
    auto folder = scratch.path() / utf8_path("Квор вел");
    fs::create_directories(folder);
    auto backend = folder / L"quorvel_backend.exe";
    fs::copy_file(built_program(QUORVEL_BACKEND_FROM_TESTS), backend);
    write_bytes(folder / L"quorvel_unified.exe", "");
    auto save = [&](bool launch_at_logon) {
        auto config = default_config();
        config.launch_at_logon = launch_at_logon;
        return platform::run_and_wait(backend, {"save-config", config_to_json(config).dump()});
    };

    auto switched_on = save(true);
    ASSERT_TRUE(switched_on) << switched_on.error().message;
    EXPECT_EQ(switched_on->standard_output, "{\"ok\":true}\n");
    auto value = run_value();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->first, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value->second, L"\"" + (folder / L"quorvel_unified.exe").wstring() + L"\" --autostart");
    EXPECT_TRUE(load_config()->launch_at_logon);

    auto switched_off = save(false);
    ASSERT_TRUE(switched_off) << switched_off.error().message;
    EXPECT_EQ(switched_off->standard_output, "{\"ok\":true}\n");
    EXPECT_FALSE(run_value());
}

} // namespace
} // namespace quorvel::testing
