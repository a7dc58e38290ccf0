// The tunnel end to end under Wine, through the shipped program: the stand-in core cross-built
// as a Windows program and installed as "sing-box.exe", the Linux world server standing in for
// the outside services, the data folder (and so the core's configuration and log) under the
// Cyrillic-named user of the test prefix, and the Internet Settings values read back from the
// prefix's registry. Also the installer against the world's release, which must install that
// Windows core.

#include "app_config.h"
#include "backend_process.h"
#include "endpoints.h"
#include "json_text.h"
#include "loopback_world.h"
#include "platform.h"
#include "readiness.h"
#include "route_check.h"
#include "runtime_installer.h"
#include "runtime_state.h"
#include "system_proxy.h"
#include "win32_test_support.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>
#include <windows.h>
#include <zip.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string test_link = "vless://0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.com:443"
                              "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab&sni=www.example.com";
constexpr std::string_view site_mode = "sites";

constexpr std::uint32_t proxy_on = 1;
constexpr std::uint32_t proxy_off = 0;
constexpr auto core_end_limit = 10s;
// A loaded machine can keep the stand-in core under Wine starting for longer than the backend's
// own route-verification budget, which the test must not shorten or stretch: the test instead
// allows itself this many connects before it calls the tunnel broken.
constexpr int connect_attempts_under_load = 3;
constexpr auto poll_interval = 20ms;

// What the stand-in core's log says when it cannot name the program behind a connection.
constexpr std::string_view owner_unknown_line = "process_name rules not judged";

bool has_non_ascii(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::vector<std::string> log_messages(const std::filesystem::path& file) {
    std::vector<std::string> messages;
    std::string text = read_bytes(file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto bracket = line.find("] ");
        messages.push_back(bracket == std::string::npos ? line : line.substr(bracket + 2));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return messages;
}

// The bytes of a ZIP archive that holds `content` under `name`, made in memory.
std::string zip_of(const std::string& name, const std::string& content) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer != nullptr ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    if (archive == nullptr) {
        throw std::runtime_error("cannot make a test archive");
    }
    zip_source_keep(buffer);
    zip_source_t* member = zip_source_buffer(archive, content.data(), content.size(), 0);
    if (member == nullptr || zip_file_add(archive, name.c_str(), member, ZIP_FL_ENC_UTF_8) < 0 ||
        zip_close(archive) != 0) {
        throw std::runtime_error("cannot add " + name + " to a test archive");
    }
    zip_stat_t stat;
    std::string bytes;
    if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(stat.size);
        zip_source_read(buffer, bytes.data(), stat.size);
        zip_source_close(buffer);
    }
    zip_source_free(buffer);
    return bytes;
}

class TunnelUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_under_wine()) {
            GTEST_SKIP() << "changes the user's data folder and proxy settings: runs only in the throwaway "
                            "Wine prefix";
        }
        home_.emplace();
        world_.emplace();
        set_config(std::string(site_mode));
    }

    // The protected copy of the user the tests run as.
    std::filesystem::path protected_copy() const {
        return home_->root() / "machine" / "QuorvelVPN" /
               platform::path_from_utf8(platform::current_user_id().value());
    }

    void TearDown() override {
        if (home_) {
            platform::end_processes_by_image("sing-box.exe", runtime());
            platform::end_processes_by_image("sing-box.exe", protected_copy());
            (void)set_system_proxy(false);
        }
    }

    std::filesystem::path data_dir() const { return home_->data_dir(); }
    std::filesystem::path runtime() const { return data_dir() / "runtime"; }
    LoopbackWorld& world() { return *world_; }

    void install_core() const {
        std::filesystem::create_directories(runtime());
        std::filesystem::copy_file(built_program(QUORVEL_STAND_IN_CORE_FROM_TESTS),
                                   runtime() / "sing-box.exe",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    static void set_config(std::string mode, bool everything_through_tunnel = true,
                           std::vector<std::string> vpn_apps = {}) {
        auto config = default_config();
        config.vless_link = test_link;
        config.routing_mode = std::move(mode);
        config.mode_all_vpn_except_direct_apps = everything_through_tunnel;
        config.vpn_apps = std::move(vpn_apps);
        ASSERT_TRUE(save_config(config));
    }

    // One run of the shipped program; the reply is its last line of output.
    static Json run(const std::string& command) {
        auto output = platform::run_and_wait(built_program(QUORVEL_BACKEND_FROM_TESTS), {command});
        if (!output) {
            return Json{{"not run", output.error().message}};
        }
        std::string text = output->standard_output;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        auto start = text.rfind('\n');
        auto reply = parse_strict_json(text.substr(start == std::string::npos ? 0 : start + 1));
        return reply ? *reply : Json{{"unreadable", output->standard_output + output->standard_error}};
    }

    // "connect" until it succeeds or fails for another reason than a route not yet verified; each
    // retry is reported, so a machine too slow for the backend's budget shows in the output.
    static Json connect_allowing_a_slow_start() {
        Json reply;
        for (int attempt = 1; attempt <= connect_attempts_under_load; ++attempt) {
            reply = run("connect");
            auto error = reply.value("error", std::string());
            if (!error.starts_with(route_not_verified_token)) {
                return reply;
            }
            std::cout << "connect attempt " << attempt << " failed on a slow start: " << error << "\n";
        }
        return reply;
    }

    static BackendRuntimeState state() {
        auto loaded = load_runtime_state();
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : BackendRuntimeState{};
    }

    std::vector<std::string> backend_log() const { return log_messages(data_dir() / "logs" / "backend.log"); }
    std::string core_log() const { return read_bytes(data_dir() / "logs" / "core.log"); }

    // Which way each geolocation request reached the world ("direct" or "tunnel"), in order.
    std::vector<std::string> geo_routes() {
        std::vector<std::string> routes;
        for (const auto& request : world().requests()) {
            if (request["host"] == endpoints::geo_service.host) {
                routes.push_back(request["route"].get<std::string>());
            }
        }
        return routes;
    }

    static void wait_until_ended(std::uint32_t pid) {
        auto deadline = std::chrono::steady_clock::now() + core_end_limit;
        while (platform::process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(poll_interval);
        }
    }

    std::optional<TempHome> home_;
    std::optional<LoopbackWorld> world_;
};

TEST_F(TunnelUnderWine, ConnectStatusWithTheWatchdogAndDisconnectInSiteMode) {
    ASSERT_TRUE(has_non_ascii(platform::path_to_utf8(data_dir())))
        << "the data folder should lie under the Cyrillic-named user: " << platform::path_to_utf8(data_dir());
    install_core();

    ASSERT_EQ(connect_allowing_a_slow_start(), (Json{{"ok", true}})) << core_log();
    auto connected = state();
    EXPECT_TRUE(connected.connected);
    ASSERT_TRUE(connected.sing_box_pid);
    EXPECT_TRUE(platform::process_alive(*connected.sing_box_pid));
    // The core checked and runs the configuration by its non-ASCII path, and writes its own log
    // by another.
    EXPECT_TRUE(std::filesystem::exists(runtime() / "sing-box.json"));
    EXPECT_THAT(core_log(), HasSubstr("sing-box stand-in core started"));
    EXPECT_THAT(core_log(),
                HasSubstr(") with " + platform::path_to_utf8(runtime() / "sing-box.json") + "\n"));
    EXPECT_THAT(core_log(), HasSubstr("inbound/mixed[mixed-in]: listening on 127.0.0.1:10809"));
    EXPECT_EQ(run("check-app-routing")["config_path"], platform::path_to_utf8(runtime() / "sing-box.json"));
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_on);
    EXPECT_EQ(internet_settings_text(L"ProxyServer"), "127.0.0.1:10809");
    EXPECT_EQ(internet_settings_text(L"ProxyOverride"), std::string(proxy_override_local));

    auto status = run("status")["status"];
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["windows_proxy_enabled"], true);

    // The watchdog in status restarts a core that died.
    auto first = *connected.sing_box_pid;
    platform::end_process(first);
    wait_until_ended(first);
    status = run("status")["status"];
    EXPECT_EQ(status["connected"], true);
    auto restarted = state();
    ASSERT_TRUE(restarted.sing_box_pid);
    EXPECT_NE(*restarted.sing_box_pid, first);
    EXPECT_TRUE(platform::process_alive(*restarted.sing_box_pid));
    EXPECT_THAT(backend_log(), ::testing::Contains("watchdog: sing-box process is not running, restarting"));
    EXPECT_EQ(status["last_recovery_cause"], "core_exited");
    EXPECT_EQ(status["last_recovery_unix"], restarted.last_recovery_unix);
    EXPECT_GT(restarted.last_recovery_unix, 0U);

    EXPECT_EQ(run("disconnect"), (Json{{"ok", true}}));
    wait_until_ended(*restarted.sing_box_pid);
    EXPECT_FALSE(platform::process_alive(*restarted.sing_box_pid));
    EXPECT_EQ(state(), BackendRuntimeState{});
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_off);
    EXPECT_EQ(internet_settings_text(L"ProxyServer"), std::nullopt);
    EXPECT_EQ(internet_settings_text(L"ProxyOverride"), std::nullopt);
    EXPECT_EQ(backend_log().back(), "VPN stopped");
}

// The RunOnce entry starts the windowless guard, which cleans up and brings nothing back.
TEST_F(TunnelUnderWine, TheLogonGuardCleansUpWithoutReconnecting) {
    install_core();
    ASSERT_EQ(connect_allowing_a_slow_start(), (Json{{"ok", true}})) << core_log();
    auto core = *state().sing_box_pid;
    // The backend named the guard beside itself, quoted, with nothing after it.
    auto entry = platform::query_run_once_entry(proxy_guard_entry);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->size() > 2 && entry->front() == '"' && entry->back() == '"') << *entry;
    EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_utf8(entry->substr(1, entry->size() - 2)),
                                            built_program(QUORVEL_LOGON_GUARD_FROM_TESTS)))
        << *entry;
    auto requests_before = world().requests().size();
    auto run = platform::run_and_wait(built_program(QUORVEL_LOGON_GUARD_FROM_TESTS), {});
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 0);
    wait_until_ended(core);
    EXPECT_FALSE(platform::process_alive(core));
    EXPECT_EQ(state(), BackendRuntimeState{});
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_off);
    EXPECT_EQ(internet_settings_text(L"ProxyServer"), std::nullopt);
    EXPECT_EQ(world().requests().size(), requests_before);
}

TEST_F(TunnelUnderWine, TheCoresRefusalReachesTheReplyAsUtf8) {
    install_core();
    ScopedVariable refusal("QUORVEL_STAND_IN_CHECK_FAIL", "  outbounds[0]: неизвестное поле  ");
    EXPECT_EQ(run("connect")["error"], "sing-box не принял конфиг: outbounds[0]: неизвестное поле");
    EXPECT_FALSE(state().connected);
    EXPECT_EQ(internet_settings_number(L"ProxyEnable").value_or(proxy_off), proxy_off);
}

TEST_F(TunnelUnderWine, ACoreThatNeverListensIsEndedAndReported) {
    install_core();
    ScopedVariable never_listen("QUORVEL_STAND_IN_NEVER_LISTEN", "1");
    EXPECT_EQ(run("connect")["error"], "SING_BOX_PROXY_NOT_READY");
    EXPECT_FALSE(state().connected);
    // The failed core was ended by its id.
    EXPECT_THAT(core_log(), HasSubstr("not listening on any inbound"));
    EXPECT_TRUE(platform::end_processes_by_image("sing-box.exe", runtime()).empty());
}

TEST_F(TunnelUnderWine, TheBackendsOwnLookupGoesThroughTheTunnel) {
    install_core();
    ASSERT_EQ(connect_allowing_a_slow_start(), (Json{{"ok", true}})) << core_log();
    if (core_log().find(owner_unknown_line) != std::string::npos) {
        // The lookup went the direct way the site rules give everything else.
        EXPECT_EQ(state().last_ip, world_home_address);
        GTEST_SKIP() << "Wine's TCP owner table names process 0 for every connection, so the core cannot "
                        "tell the backend's lookup by its program name (its log: \""
                     << owner_unknown_line
                     << "\"); the rule that sends it into the tunnel is tested on Linux";
    }
    EXPECT_EQ(state().last_ip, world_tunnel_address);
    EXPECT_EQ(geo_routes(), std::vector<std::string>{"tunnel"});
}

// Wine's GetProcessIoCounters answers zeros; the tunnel's bytes come from the core's control API,
// which the stand-in serves as the core does.
TEST_F(TunnelUnderWine, StatusTrafficComesFromTheCoresControlApi) {
    install_core();
    ASSERT_EQ(connect_allowing_a_slow_start(), (Json{{"ok", true}})) << core_log();
    // The route check moved bytes through the core, both ways.
    auto status = run("status")["status"];
    EXPECT_GT(status["rx_bytes"].get<std::uint64_t>(), 0U) << status.dump();
    EXPECT_GT(status["tx_bytes"].get<std::uint64_t>(), 0U) << status.dump();
    auto connections = run("connections");
    EXPECT_EQ(connections["ok"], true) << connections.dump();
    EXPECT_EQ(connections["note"], "") << connections.dump();
    EXPECT_GE(connections["download_total"], status["rx_bytes"]);
    EXPECT_GE(connections["upload_total"], status["tx_bytes"]);
}

// Application routing needs an elevated backend, which it learns from `fltmc`; Wine has none, so
// the backend counts as not elevated there and refuses.
TEST_F(TunnelUnderWine, ApplicationRoutingIsRefusedWithoutRights) {
    install_core();
    set_config("selected_apps");
    ASSERT_TRUE(set_system_proxy(true));
    EXPECT_EQ(run("connect")["error"], readiness_note_not_elevated);
    EXPECT_FALSE(state().connected);
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_off);
}

struct AppRoutingCase {
    const char* name;
    bool everything_through_tunnel;
    std::vector<std::string> vpn_apps;
};

class ApplicationRoutingUnderWine : public TunnelUnderWine,
                                    public ::testing::WithParamInterface<AppRoutingCase> {};

// The stand-in core takes plain TLS connections on a loopback port for its TUN inbound, standing
// in for a TUN that captures the backend's own traffic: the backend's system route to the
// geolocation service leads there.
TEST_P(ApplicationRoutingUnderWine, ConnectsWhenTheTunCapturesWithTheProxyOff) {
    install_core();
    set_config("selected_apps", GetParam().everything_through_tunnel, GetParam().vpn_apps);
    RightsTestAnswersElevated elevated;
    // With administrator rights the backend brings the core into the protected folder and runs it
    // from there. Wine keeps neither the owner nor the access list that folder is given, so the
    // trust check of it is waived here through a test hook; elevated_start_win32_test shows what
    // Wine reports instead.
    auto machine = platform::path_to_utf8(home_->root() / "machine");
    ScopedVariable program_data("QUORVEL_PROGRAM_DATA", machine.c_str());
    ScopedVariable unchecked("QUORVEL_TEST_UNCHECKED_PROTECTED_FOLDER", "1");
    std::cout << "Wine cannot hold the protected folder's access list: its trust check is waived here\n";
    // The stand-in core opens no TUN adapter; its adapter counts as there.
    ScopedVariable adapter("QUORVEL_TEST_INTERFACES", "QuorvelTun");
    auto capture_port = std::to_string(free_loopback_port());
    ScopedVariable capture("QUORVEL_STAND_IN_TUN_PORT", capture_port.c_str());
    world().redirect_system_route(endpoints::geo_service.host,
                                  static_cast<std::uint16_t>(std::stoul(capture_port)));
    ASSERT_TRUE(set_system_proxy(true));

    ASSERT_EQ(connect_allowing_a_slow_start(), (Json{{"ok", true}})) << core_log();
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_off);
    EXPECT_EQ(internet_settings_text(L"ProxyServer"), std::nullopt);
    // The core ran from the protected folder, brought in from the user's runtime folder.
    EXPECT_EQ(read_bytes(protected_copy() / "sing-box.exe"), read_bytes(runtime() / "sing-box.exe"));
    auto connected = state();
    EXPECT_TRUE(connected.connected);
    EXPECT_THAT(core_log(), HasSubstr("capturing on 127.0.0.1:" + capture_port));
    // The lookup over the system route was captured into the tunnel.
    ASSERT_FALSE(geo_routes().empty());
    EXPECT_EQ(geo_routes().front(), "tunnel");
    EXPECT_EQ(connected.last_ip, world_tunnel_address);

    EXPECT_EQ(run("status")["status"]["connected"], true);
    EXPECT_EQ(run("disconnect"), (Json{{"ok", true}}));
    EXPECT_EQ(state(), BackendRuntimeState{});
}

INSTANTIATE_TEST_SUITE_P(Variants, ApplicationRoutingUnderWine,
                         ::testing::Values(AppRoutingCase{"EverythingThroughTheTunnel", true, {}},
                                           AppRoutingCase{"OnlyListedPrograms", false, {"Telegram"}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TunnelUnderWine, InstallerInstallsTheReleasesCoreAsSingBoxExe) {
    auto core = read_bytes(built_program(QUORVEL_STAND_IN_CORE_FROM_TESTS));
    ASSERT_FALSE(core.empty());
    const std::string release_folder = "sing-box-1.12.0-windows-amd64";
    const std::string download_path =
        "/SagerNet/sing-box/releases/download/v1.12.0/" + release_folder + ".zip";
    auto archive = zip_of(release_folder + "/sing-box.exe", core);
    auto archive_file = home_->root() / "served" / "release.zip";
    write_bytes(archive_file, archive);
    auto host_file = host_path_under_wine(archive_file);
    ASSERT_TRUE(host_file);
    const std::string release_host(endpoints::core_release_metadata.host);
    Json asset{{"name", release_folder + ".zip"},
               {"browser_download_url", "https://" + release_host + download_path},
               {"digest", "sha256:" + sha256_hex(archive)}};
    world().set_rules(
        Json::array({Json{{"host", release_host},
                          {"path", std::string(endpoints::core_release_metadata.path)},
                          {"json", Json{{"assets", Json::array({asset})}}}},
                     Json{{"host", release_host}, {"path", download_path}, {"body_file", *host_file}}}));

    auto reply = run("install-runtime");
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["runtime"]["sing_box_installed"], true) << reply.dump();
    EXPECT_EQ(read_bytes(runtime() / "sing-box.exe"), core);
    // What was installed runs as the core.
    auto version = platform::run_and_wait(runtime() / "sing-box.exe", {"version"}, runtime());
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_THAT(version->standard_output, ::testing::StartsWith("sing-box version 1.12.0\n"));
}

} // namespace
} // namespace quorvel::testing
