// The tunnel's life end to end through the real backend program: the stand-in core installed as
// "sing-box.exe" in the runtime folder, the loopback world standing in for the outside services,
// each test with its own data folder and Internet Settings store. Every test here may start a
// core on the fixed local proxy port 127.0.0.1:10809, so the program holds the machine-wide lock
// of that port for each test and ends every core it started.

#include "app_config.h"
#include "backend_process.h"
#include "connections_command.h"
#include "core_connections.h"
#include "endpoints.h"
#include "local_proxy_port_lock.h"
#include "locations.h"
#include "loopback_world.h"
#include "platform.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "system_proxy.h"
#include "temp_home.h"

#include <atomic>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string test_link = "vless://0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.com:443"
                              "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab&sni=www.example.com";
constexpr std::string_view site_mode = "sites";

Json reply_of(const ProcessOutput& output) {
    auto text = output.out;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    auto last_line = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    return Json::parse(last_line);
}

std::vector<std::string> log_messages(const std::filesystem::path& file) {
    std::vector<std::string> messages;
    std::ifstream log(file);
    for (std::string line; std::getline(log, line);) {
        messages.push_back(line.substr(line.find("] ") + 2));
    }
    return messages;
}

class TunnelLifecycle : public ::testing::Test {
protected:
    LocalProxyPortLock port_lock;
    TempHome home;
    LoopbackWorld world;

    TunnelLifecycle() {
        install_core(runtime());
        set_config(test_link, std::string(site_mode));
        // The stand-in core opens no TUN; its interface counts as there, so that application
        // routing gets past the wait for the core and the route check decides.
        core_environment["QUORVEL_TEST_INTERFACES"] = "QuorvelTun";
    }

    ~TunnelLifecycle() override { platform::end_processes_by_image("sing-box.exe", runtime()); }

    std::filesystem::path runtime() const { return home.data_dir() / "runtime"; }

    static void install_core(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(QUORVEL_STAND_IN_CORE_PATH, folder / "sing-box.exe",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    static void set_config(const std::string& link, const std::string& mode) {
        auto config = default_config();
        config.vless_link = link;
        config.routing_mode = mode;
        ASSERT_TRUE(save_config(config));
    }

    Json run(const std::string& command, const Environment& extra = {}) const {
        Environment environment = core_environment;
        environment.insert(extra.begin(), extra.end());
        auto output = run_backend({command}, environment);
        return reply_of(output);
    }

    // Stands in for a TUN that captures the backend's own traffic: the stand-in core takes plain
    // TLS connections on a loopback port for its TUN inbound, and the backend's system route to the
    // geolocation service leads there instead of straight to the world.
    void capture_through_tun() {
        auto port = free_loopback_port();
        core_environment["QUORVEL_STAND_IN_TUN_PORT"] = std::to_string(port);
        world.redirect_system_route(endpoints::geo_service.host, port);
    }

    static void set_app_routing(bool everything_through_tunnel, std::vector<std::string> vpn_apps = {}) {
        auto config = default_config();
        config.vless_link = test_link;
        config.routing_mode = "selected_apps";
        config.mode_all_vpn_except_direct_apps = everything_through_tunnel;
        config.vpn_apps = std::move(vpn_apps);
        ASSERT_TRUE(save_config(config));
    }

    // Which way each geolocation request reached the world ("direct" or "tunnel"), in order.
    std::vector<std::string> geo_routes() const {
        std::vector<std::string> routes;
        for (const auto& request : world.requests()) {
            if (request["host"] == endpoints::geo_service.host) {
                routes.push_back(request["route"].get<std::string>());
            }
        }
        return routes;
    }

    Environment core_environment;

    static BackendRuntimeState state() {
        auto loaded = load_runtime_state();
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : BackendRuntimeState{};
    }

    std::vector<std::string> backend_log() const {
        return log_messages(home.data_dir() / "logs" / "backend.log");
    }

    // Ids of the cores running from this test's runtime folder.
    std::vector<std::uint32_t> running_cores() const {
        std::vector<std::uint32_t> cores;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (!error && exe == runtime() / "sing-box.exe") {
                cores.push_back(
                    static_cast<std::uint32_t>(std::stoul(platform::path_to_utf8(entry.path().filename()))));
            }
        }
        return cores;
    }
};

// ---- connect and disconnect --------------------------------------------------------------------

TEST_F(TunnelLifecycle, ConnectInSiteModeSwitchesTheProxyOnAndRecordsTheCore) {
    auto reply = run("connect");
    ASSERT_EQ(reply, (Json{{"ok", true}})) << reply.dump();
    auto connected = state();
    EXPECT_TRUE(connected.connected);
    ASSERT_TRUE(connected.sing_box_pid);
    EXPECT_EQ(connected.pid, connected.sing_box_pid);
    EXPECT_FALSE(connected.xray_pid);
    // The check's lookup crossed the core into the tunnel, although the site lists send nothing
    // there and "final" is direct.
    EXPECT_EQ(connected.last_ip, world_tunnel_address);
    EXPECT_EQ(geo_routes(), std::vector<std::string>{"tunnel"});
    EXPECT_EQ(connected.route_fail_count, 0U);
    EXPECT_GT(connected.last_route_check_unix, 0U);
    EXPECT_TRUE(platform::process_alive(*connected.sing_box_pid));
    EXPECT_TRUE(query_system_proxy());
    EXPECT_EQ(backend_log().back(),
              "VPN started with sing-box pid=" + std::to_string(*connected.sing_box_pid));

    EXPECT_EQ(run("disconnect"), (Json{{"ok", true}}));
    EXPECT_EQ(state(), BackendRuntimeState{});
    EXPECT_FALSE(query_system_proxy());
    EXPECT_EQ(backend_log().back(), "VPN stopped");
    EXPECT_TRUE(running_cores().empty());
}

TEST_F(TunnelLifecycle, ConnectWithABlankLinkStillStopsAndResets) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    set_config("  ", std::string(site_mode));
    auto reply = run("connect");
    EXPECT_EQ(reply["error"], "Сначала импортируйте VLESS-ссылку в настройках");
    EXPECT_EQ(state(), BackendRuntimeState{});
    EXPECT_FALSE(query_system_proxy());
    EXPECT_TRUE(running_cores().empty());
}

TEST_F(TunnelLifecycle, ConnectWhileACoreRunsEndsTheOldCoreFirst) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto first = *state().sing_box_pid;
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto second = *state().sing_box_pid;
    EXPECT_NE(first, second);
    EXPECT_FALSE(platform::process_alive(first));
    EXPECT_EQ(running_cores(), std::vector<std::uint32_t>{second});
}

TEST_F(TunnelLifecycle, DisconnectWhenNothingRunsSucceeds) {
    EXPECT_EQ(run("disconnect"), (Json{{"ok", true}}));
    EXPECT_EQ(backend_log(), std::vector<std::string>{"VPN stopped"});
    EXPECT_EQ(state(), BackendRuntimeState{});
}

TEST_F(TunnelLifecycle, CoreFilesAreCopiedFromBesideTheExecutable) {
    std::filesystem::remove(runtime() / "sing-box.exe");
    auto beside = home.root() / "program";
    std::filesystem::create_directories(beside);
    std::filesystem::copy_file(QUORVEL_BACKEND_PATH, beside / "quorvel_backend");
    install_core(beside);
    write_bytes(beside / "libcronet.dll", "cronet");
    write_bytes(beside / "LICENSE-sing-box", "license");
    auto output = run_program(platform::path_to_utf8(beside / "quorvel_backend"), {"connect"});
    EXPECT_EQ(reply_of(output), (Json{{"ok", true}})) << output.out << output.err;
    EXPECT_TRUE(std::filesystem::exists(runtime() / "sing-box.exe"));
    EXPECT_EQ(read_bytes(runtime() / "libcronet.dll"), "cronet");
    EXPECT_EQ(read_bytes(runtime() / "LICENSE-sing-box"), "license");
    EXPECT_FALSE(std::filesystem::exists(runtime() / "wintun.dll"));
}

TEST_F(TunnelLifecycle, RejectedConfigurationReportsTheCoresErrorLine) {
    auto reply = run("connect", {{"QUORVEL_STAND_IN_CHECK_FAIL", "  outbounds[0]: unknown field  "}});
    EXPECT_EQ(reply["error"], "sing-box не принял конфиг: outbounds[0]: unknown field");
    EXPECT_TRUE(running_cores().empty());
}

TEST_F(TunnelLifecycle, CoreThatNeverListensIsEndedAndReported) {
    auto reply = run("connect", {{"QUORVEL_STAND_IN_NEVER_LISTEN", "1"}});
    EXPECT_EQ(reply["error"], "SING_BOX_PROXY_NOT_READY");
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(running_cores().empty());
}

// A core that ends while it starts fails the connect at once with the reason it logged, rather
// than after the whole wait for its port.
TEST_F(TunnelLifecycle, CoreThatEndsWhileStartingFailsAtOnceWithItsReason) {
    auto start = std::chrono::steady_clock::now();
    auto reply =
        run("connect", {{"QUORVEL_STAND_IN_NEVER_LISTEN", "1"}, {"QUORVEL_STAND_IN_EXIT_AFTER", "0.3"}});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(
        reply["error"],
        "sing-box завершился при запуске: exiting with status 1 on purpose (QUORVEL_STAND_IN_EXIT_AFTER)");
    // Well inside the 5 s wait for the port, with room for a loaded machine's process starts.
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(running_cores().empty());
}

struct CoreLogCase {
    const char* name;
    std::size_t size;
    bool moved_aside;
};

class CoreLogRotation : public TunnelLifecycle, public ::testing::WithParamInterface<CoreLogCase> {};

// "core.log" is bounded: one past the limit becomes "core.log.1" at the next start, replacing the
// one before; a smaller one is appended to.
TEST_P(CoreLogRotation, ConnectStartsAFreshLogOnlyPastTheLimit) {
    auto logs = home.data_dir() / "logs";
    const std::string old_log(GetParam().size, 'x');
    write_bytes(logs / "core.log", old_log);
    write_bytes(logs / "core.log.1", "the previous log\n");
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto current = read_bytes(logs / "core.log");
    if (GetParam().moved_aside) {
        EXPECT_EQ(read_bytes(logs / "core.log.1"), old_log);
        EXPECT_FALSE(current.starts_with("x"));
        EXPECT_LT(current.size(), old_log.size());
    } else {
        EXPECT_EQ(read_bytes(logs / "core.log.1"), "the previous log\n");
        EXPECT_TRUE(current.starts_with(old_log));
        EXPECT_GT(current.size(), old_log.size());
    }
    EXPECT_FALSE(std::filesystem::exists(logs / "core.log.2"));
}

constexpr std::size_t rotation_limit = 4 * 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(Sizes, CoreLogRotation,
                         ::testing::Values(CoreLogCase{"PastTheLimitIsMovedAside", rotation_limit + 1, true},
                                           CoreLogCase{"AtTheLimitIsKept", rotation_limit, false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// A connect that fails after its core started leaves nothing of ours carrying traffic.
TEST_F(TunnelLifecycle, UnverifiedRouteEndsTheCoreAndSwitchesTheProxyOff) {
    world.set_rules(
        Json::array({{{"host", std::string(endpoints::geo_service.host)}, {"json", {{"success", false}}}}}));
    auto reply = run("connect");
    EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("VPN_ROUTE_NOT_VERIFIED: "));
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(running_cores().empty());
    EXPECT_FALSE(query_system_proxy());
}

TEST_F(TunnelLifecycle, ARefusingGeolocationServiceProvesNoRoute) {
    world.set_rules(Json::array({{{"host", std::string(endpoints::geo_service.host)},
                                  {"status", 429},
                                  {"json", {{"message", "rate limited"}}}}}));
    auto reply = run("connect");
    EXPECT_THAT(reply["error"].get<std::string>(),
                StartsWith("VPN_ROUTE_NOT_VERIFIED: локальный sing-box proxy не отвечает Причина: "));
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(running_cores().empty());
}

TEST_F(TunnelLifecycle, SiteModeWithADeadTunnelFailsTheCheck) {
    // The local port answers, but nothing routed into the tunnel gets through.
    auto reply = run("connect", {{"QUORVEL_STAND_IN_TUNNEL_DOWN", "1"}});
    EXPECT_THAT(reply["error"].get<std::string>(),
                StartsWith("VPN_ROUTE_NOT_VERIFIED: локальный sing-box proxy не отвечает Причина: "));
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(geo_routes().empty());
}

// The core under load may not tell which program made the route check's lookup; the lookup must
// still take the (dead) tunnel rather than the direct way, which would prove nothing.
TEST_F(TunnelLifecycle, ADeadTunnelFailsTheCheckEvenWhenTheCoreCannotTellTheProgram) {
    auto reply =
        run("connect", {{"QUORVEL_STAND_IN_TUNNEL_DOWN", "1"}, {"QUORVEL_STAND_IN_OWNER_UNKNOWN", "1"}});
    EXPECT_THAT(reply["error"].get<std::string>(),
                StartsWith("VPN_ROUTE_NOT_VERIFIED: локальный sing-box proxy не отвечает Причина: "));
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(geo_routes().empty());
}

struct AppRoutingCase {
    const char* name;
    bool everything_through_tunnel;
    std::vector<std::string> vpn_apps;
};

class ApplicationRouting : public TunnelLifecycle, public ::testing::WithParamInterface<AppRoutingCase> {};

TEST_P(ApplicationRouting, ConnectsWhenTheTunCapturesWithTheProxyOff) {
    ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
    set_app_routing(GetParam().everything_through_tunnel, GetParam().vpn_apps);
    capture_through_tun();
    ASSERT_TRUE(set_system_proxy(true));
    EXPECT_EQ(run("connect"), (Json{{"ok", true}}));
    EXPECT_FALSE(query_system_proxy());
    EXPECT_TRUE(state().connected);
    // Both lookups, over the system route (captured by the TUN) and through the local proxy, came
    // out of the tunnel.
    EXPECT_EQ(state().last_ip, world_tunnel_address);
    EXPECT_EQ(geo_routes(), (std::vector<std::string>{"tunnel", "tunnel"}));
}

TEST_P(ApplicationRouting, CheckFailsWhenTheTunDoesNotCapture) {
    set_app_routing(GetParam().everything_through_tunnel, GetParam().vpn_apps);
    auto reply = run("connect");
    EXPECT_EQ(reply["error"], "VPN_ROUTE_NOT_VERIFIED: SYSTEM_ROUTE_NOT_TUN: системный IP " +
                                  world_home_address + ", proxy IP " + world_tunnel_address);
    EXPECT_FALSE(state().connected);
    // The core's TUN would go on capturing while the screen says "not protected".
    EXPECT_TRUE(running_cores().empty());
}

// When the core cannot tell which program made a connection, the route check's lookup through
// the local proxy must still take the tunnel: going around it, it would see the system route's
// address, and a TUN that captures nothing would pass.
TEST_F(TunnelLifecycle, ALookupOfUnknownOriginStillProvesNoCaptureInApplicationRouting) {
    set_app_routing(/*everything_through_tunnel=*/false);
    auto reply = run("connect", {{"QUORVEL_STAND_IN_OWNER_UNKNOWN", "1"}});
    EXPECT_EQ(reply["error"], "VPN_ROUTE_NOT_VERIFIED: SYSTEM_ROUTE_NOT_TUN: системный IP " +
                                  world_home_address + ", proxy IP " + world_tunnel_address);
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(running_cores().empty());
}

// Both lookups refused alike used to give the same placeholder, which passed as an address seen
// through the TUN.
TEST_F(TunnelLifecycle, RefusedLookupsProveNoCaptureInApplicationRouting) {
    set_app_routing(/*everything_through_tunnel=*/true);
    world.set_rules(Json::array({{{"host", std::string(endpoints::geo_service.host)},
                                  {"status", 429},
                                  {"json", {{"message", "rate limited"}}}}}));
    auto reply = run("connect");
    EXPECT_EQ(reply["error"], "VPN_ROUTE_NOT_VERIFIED: системный маршрут не отвечает");
    EXPECT_FALSE(state().connected);
    EXPECT_TRUE(running_cores().empty());
}

INSTANTIATE_TEST_SUITE_P(Variants, ApplicationRouting,
                         ::testing::Values(AppRoutingCase{"EverythingThroughTheTunnel", true, {}},
                                           AppRoutingCase{"OnlyListedPrograms", false, {"Telegram"}},
                                           AppRoutingCase{"NoProgramListed", false, {}}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TunnelLifecycle, CheckAppRoutingWritesTheConfigurationAndLeavesTheTunnelAlone) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto before = state();
    auto reply = run("check-app-routing");
    EXPECT_EQ(reply["config_path"], platform::path_to_utf8(runtime() / "sing-box.json"));
    EXPECT_EQ(state(), before);
    EXPECT_TRUE(platform::process_alive(*before.sing_box_pid));
    EXPECT_TRUE(query_system_proxy());

    set_config("", std::string(site_mode));
    EXPECT_THAT(run("check-app-routing")["error"].get<std::string>(),
                HasSubstr("не удалось разобрать VLESS-ссылку"));
}

// At the next logon after a session that ended with the tunnel up, the guard cleans up and brings
// nothing back: no client would show or watch a tunnel it started.
TEST_F(TunnelLifecycle, TheLogonGuardEndsALeftoverCoreAndNeverReconnects) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto requests_before = world.requests().size();
    EXPECT_EQ(run_program(QUORVEL_LOGON_GUARD_PATH, {}, core_environment).exit_code, 0);
    EXPECT_TRUE(running_cores().empty());
    EXPECT_FALSE(query_system_proxy());
    EXPECT_FALSE(state().connected);
    EXPECT_EQ(world.requests().size(), requests_before);
}

// ---- status ------------------------------------------------------------------------------------

TEST_F(TunnelLifecycle, StatusWithoutStateReportsDisconnectedAndCreatesNothing) {
    auto reply = run("status");
    auto status = reply["status"];
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["ip"], "");
    EXPECT_EQ(status["country"], "");
    EXPECT_EQ(status["country_code"], "");
    EXPECT_EQ(status["city"], "Novosibirsk");
    EXPECT_EQ(status["rx_bytes"], 0);
    EXPECT_EQ(status["tx_bytes"], 0);
    EXPECT_EQ(status["routing_mode"], site_mode);
    EXPECT_EQ(status["last_recovery_unix"], 0);
    EXPECT_EQ(status["last_recovery_cause"], "");
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "runtime_state.json"));
}

TEST_F(TunnelLifecycle, StatusRestartsADeadCore) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto first = *state().sing_box_pid;
    platform::end_process(first);
    while (platform::process_alive(first)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto status = run("status")["status"];
    EXPECT_EQ(status["connected"], true);
    auto second = state();
    EXPECT_TRUE(second.connected);
    EXPECT_NE(*second.sing_box_pid, first);
    EXPECT_THAT(backend_log(), ::testing::Contains("watchdog: sing-box process is not running, restarting"));
    EXPECT_GT(status["rx_bytes"].get<std::uint64_t>() + status["tx_bytes"].get<std::uint64_t>(), 0U);
    // The report tells when and why the tunnel was brought back, from the state it was noted in.
    EXPECT_EQ(status["last_recovery_cause"], "core_exited");
    EXPECT_GT(status["last_recovery_unix"].get<std::uint64_t>(), 0U);
    EXPECT_EQ(status["last_recovery_unix"], second.last_recovery_unix);
    EXPECT_EQ(second.last_recovery_cause, "core_exited");
    // A later status of the same connection still says so; a connect of the user's starts afresh.
    EXPECT_EQ(run("status")["status"]["last_recovery_unix"], second.last_recovery_unix);
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto fresh = run("status")["status"];
    EXPECT_EQ(fresh["last_recovery_unix"], 0);
    EXPECT_EQ(fresh["last_recovery_cause"], "");
}

// ---- The core's control API: connections and the tunnel's bytes ---------------------------------

// The tunnel's bytes are the core's own count: exactly what its API says, not its process's I/O.
TEST_F(TunnelLifecycle, StatusTrafficIsTheCoresOwnCount) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto access = written_control_api_access();
    ASSERT_TRUE(access) << "a core built with the control API got none";
    auto status = run("status")["status"];
    auto api = fetch_core_traffic(*access);
    ASSERT_TRUE(api) << api.error().message;
    // The route check's lookup went through the core.
    EXPECT_GT(api->download_total, 0U);
    EXPECT_GT(api->upload_total, 0U);
    EXPECT_EQ(status["rx_bytes"], api->download_total);
    EXPECT_EQ(status["tx_bytes"], api->upload_total);

    auto reply = run("connections");
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["note"], "");
    EXPECT_EQ(reply["download_total"], api->download_total);
    EXPECT_EQ(reply["upload_total"], api->upload_total);
    EXPECT_TRUE(reply["connections"].is_array());
}

// The routing check rewrites the document while the tunnel runs: the core keeps answering.
TEST_F(TunnelLifecycle, TheRoutingCheckKeepsTheRunningCoresAccess) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto before = written_control_api_access();
    ASSERT_EQ(run("check-app-routing")["ok"], true);
    EXPECT_EQ(written_control_api_access(), before);
    EXPECT_EQ(run("connections")["note"], "");
}

struct NoListCase {
    const char* name;
    bool connect;
    Environment core;   // the stand-in's switches
    bool tamper_secret; // the document's secret no longer the running core's
    std::string_view note;
};

class ConnectionsWithoutAList : public TunnelLifecycle, public ::testing::WithParamInterface<NoListCase> {};

TEST_P(ConnectionsWithoutAList, IsAnEmptyListWithZeroTotalsAndTheReason) {
    core_environment.insert(GetParam().core.begin(), GetParam().core.end());
    if (GetParam().connect) {
        ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    }
    if (GetParam().tamper_secret) {
        const auto document_path = runtime() / "sing-box.json";
        auto document = Json::parse(read_bytes(document_path));
        document["experimental"]["clash_api"]["secret"] = "not the running core's";
        write_bytes(document_path, encode_pretty(document));
    }
    EXPECT_EQ(run("connections"), (Json{{"connections", Json::array()},
                                        {"download_total", 0},
                                        {"note", GetParam().note},
                                        {"ok", true},
                                        {"upload_total", 0}}));
    auto status = run("status")["status"];
    EXPECT_EQ(status["connected"], GetParam().connect);
    const auto moved = status["rx_bytes"].get<std::uint64_t>() + status["tx_bytes"].get<std::uint64_t>();
    if (GetParam().connect && GetParam().core.contains("QUORVEL_STAND_IN_TAGS")) {
        // Without the API the process's I/O counters are all there is.
        EXPECT_GT(moved, 0U);
    } else {
        // An API that does not answer leaves the bytes unknown rather than counting something else.
        EXPECT_EQ(moved, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ConnectionsWithoutAList,
    ::testing::Values(NoListCase{"NotConnected", false, {}, false, connections_note_not_connected},
                      NoListCase{"CoreBuiltWithoutTheApi",
                                 true,
                                 {{"QUORVEL_STAND_IN_TAGS", "with_gvisor,with_utls"}},
                                 false,
                                 connections_note_no_api},
                      NoListCase{"TheApiRefusesTheSecret", true, {}, true, connections_note_secret_refused}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TunnelLifecycle, StatusClearsAConnectedStateWithoutProcessId) {
    BackendRuntimeState stored;
    stored.connected = true;
    stored.last_ip = "203.0.113.40";
    ASSERT_TRUE(save_runtime_state(stored));
    auto status = run("status")["status"];
    EXPECT_EQ(status["connected"], false);
    EXPECT_FALSE(state().connected);
    EXPECT_EQ(state().last_ip, "203.0.113.40");
    EXPECT_TRUE(backend_log().empty());
}

struct ProxyCase {
    const char* name;
    std::string mode;
    bool connect;
    bool proxy_before;
    bool proxy_after;
};

class ProxyReconciliation : public TunnelLifecycle, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyReconciliation, StatusSwitchesTheProxyAsTheModeWants) {
    const auto& c = GetParam();
    set_config(test_link, c.mode);
    if (c.mode == "selected_apps") {
        capture_through_tun();
    }
    if (c.connect) {
        ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    }
    ASSERT_TRUE(set_system_proxy(c.proxy_before));
    auto status = run("status")["status"];
    EXPECT_EQ(status["windows_proxy_enabled"], c.proxy_after);
    EXPECT_EQ(query_system_proxy(), c.proxy_after);
    EXPECT_EQ(status["connected"], c.connect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyReconciliation,
    ::testing::Values(ProxyCase{"AppRoutingTurnsAnOuterProxyOff", "selected_apps", true, true, false},
                      ProxyCase{"SiteModeTurnsAHandSwitchedProxyOn", "sites", true, false, true},
                      ProxyCase{"DisconnectedTurnsItOff", "sites", false, true, false},
                      ProxyCase{"SiteModeKeepsItOn", "sites", true, true, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(TunnelLifecycle, CoreWithoutTunLibraryIsInstalledAndReady) {
    // The core carries its own TUN driver library; only the core itself counts.
    set_config(test_link, "selected_apps");
    auto status = run("status")["status"];
    EXPECT_EQ(status["xray_installed"], true);
    EXPECT_EQ(status["app_routing_ready"], true) << status.dump();
    std::filesystem::remove(runtime() / "sing-box.exe");
    EXPECT_EQ(run("status")["status"]["xray_installed"], false);
}

TEST_F(TunnelLifecycle, StatusReadsAFreshAddressWhenNoneIsStoredWithoutStoringIt) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto stored = state();
    stored.last_ip = "   ";
    ASSERT_TRUE(save_runtime_state(stored));
    auto status = run("status")["status"];
    EXPECT_FALSE(status["ip"].get<std::string>().empty());
    EXPECT_EQ(state().last_ip, "   ");
}

TEST_F(TunnelLifecycle, StatusCarriesTheLookedUpCountryCodeAndOnlyAValidOne) {
    world.set_rules(Json::array({{{"host", std::string(endpoints::geo_service.host)},
                                  {"json",
                                   {{"ip", "203.0.113.40"},
                                    {"success", true},
                                    {"country", "Germany"},
                                    {"country_code", "de"},
                                    {"city", "Frankfurt am Main"}}}}}));
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    EXPECT_EQ(state().last_country_code, "DE");
    auto status = run("status")["status"];
    // An English name is replaced by the Russian name of the code; the city stays as given.
    EXPECT_EQ(status["country"], "Германия");
    EXPECT_EQ(status["city"], "Frankfurt am Main");
    EXPECT_EQ(status["country_code"], "DE");

    // The stored file is outside input as well: a code edited into it never goes out as it stands.
    auto stored = state();
    stored.last_country_code = "../x";
    ASSERT_TRUE(save_runtime_state(stored));
    EXPECT_EQ(run("status")["status"]["country_code"], "");

    // Without a stored address the code comes from a fresh lookup.
    stored.last_ip = "";
    ASSERT_TRUE(save_runtime_state(stored));
    EXPECT_EQ(run("status")["status"]["country_code"], "DE");
}

TEST_F(TunnelLifecycle, TheWatchdogCountsARefusedLookupAsAFailedCheck) {
    ASSERT_EQ(run("connect"), (Json{{"ok", true}}));
    auto stored = state();
    stored.last_route_check_unix = 0; // the next status checks the route
    stored.route_fail_count = 1;
    ASSERT_TRUE(save_runtime_state(stored));
    world.set_rules(Json::array({{{"host", std::string(endpoints::geo_service.host)},
                                  {"status", 429},
                                  {"json", {{"message", "rate limited"}}}}}));
    (void)run("status");
    EXPECT_EQ(state().route_fail_count, 2U);
    EXPECT_EQ(state().last_ip, stored.last_ip);
}

// ---- concurrency -------------------------------------------------------------------------------

// One request to the daemon, allowing for a whole connect; a reply that is not JSON is an error.
Json ask(const Daemon& daemon, std::string_view command) {
    auto text = exchange(daemon.port(), R"({"cmd":")" + std::string(command) + "\"}\n", false,
                         std::chrono::seconds(60));
    auto reply = Json::parse(text, nullptr, false);
    return reply.is_discarded() ? Json{{"unreadable", text}} : reply;
}

TEST_F(TunnelLifecycle, StatusPollsDuringConnectAndDisconnectNeverBreakTheTunnel) {
    Daemon daemon(home.environment());
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!done) {
            auto reply = ask(daemon, "status");
            EXPECT_EQ(reply["ok"], true);
            ++polls;
        }
    });
    EXPECT_EQ(ask(daemon, "connect"), (Json{{"ok", true}}));
    auto connected = state();
    EXPECT_TRUE(connected.connected);
    EXPECT_TRUE(query_system_proxy());
    EXPECT_EQ(running_cores(), std::vector<std::uint32_t>{*connected.sing_box_pid});
    EXPECT_EQ(ask(daemon, "disconnect"), (Json{{"ok", true}}));
    done = true;
    poller.join();
    EXPECT_GT(polls, 0);
    EXPECT_FALSE(state().connected);
    EXPECT_FALSE(query_system_proxy());
    EXPECT_TRUE(running_cores().empty());
}

TEST_F(TunnelLifecycle, TwoSimultaneousConnectsLeaveExactlyOneCoreNamedByTheState) {
    Daemon daemon(home.environment());
    std::thread other([&] { EXPECT_EQ(ask(daemon, "connect")["ok"], true); });
    // A one-shot run beside the daemon takes the same lock.
    EXPECT_EQ(run("connect")["ok"], true);
    other.join();
    auto recorded = state();
    ASSERT_TRUE(recorded.sing_box_pid);
    EXPECT_EQ(running_cores(), std::vector<std::uint32_t>{*recorded.sing_box_pid});
}

} // namespace
} // namespace quorvel::testing
