// The tunnel end to end with the real core and a real VLESS server, on the hosts of the real-core
// world (scripts/real-world): the backend program connects as a user's would, and the world tells
// which way each connection and each name lookup went by the address it came from. Run by
// scripts/test-real-core inside the world's client host, as root, so the TUN is real too.

#include "app_config.h"
#include "backend_process.h"
#include "endpoints.h"
#include "locations.h"
#include "platform.h"
#include "real_world.h"
#include "runtime_state.h"
#include "system_proxy.h"
#include "temp_home.h"

#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view site_mode = "sites";
constexpr std::string_view tunnelled_image = "Telegram.exe";
constexpr std::string_view other_image = "curl";
constexpr std::string_view tun_interface = "QuorvelTun";
constexpr int watchdog_failure_limit = 3;
constexpr std::uint64_t route_check_interval_s = 30;

struct CoreBuild {
    std::string_view version;
    std::string_view path;
};
constexpr CoreBuild newest_core{QUORVEL_SING_BOX_NEWEST_VERSION, QUORVEL_SING_BOX_NEWEST_PATH};
constexpr CoreBuild oldest_core{QUORVEL_SING_BOX_OLDEST_VERSION, QUORVEL_SING_BOX_OLDEST_PATH};

// One inbound of the world's VLESS server, and the query of a link that reaches it.
struct ServerVariant {
    std::string_view name; // the inbound's name in world.env
    std::string_view query;
};

const RealWorld& world() {
    return RealWorld::get();
}

std::string reality_query(std::string_view type, std::string_view extra = "") {
    return world().reality_query(type, extra);
}

std::string link_to(std::string_view variant, const std::string& query) {
    return world().link_to(variant, query);
}

std::string reality_vision_link() {
    return world().reality_vision_link();
}

Json last_json_line(const ProcessOutput& output) {
    auto text = output.out;
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    auto newline = text.rfind('\n');
    auto parsed = Json::parse(newline == std::string::npos ? text : text.substr(newline + 1), nullptr, false);
    return parsed.is_discarded() ? Json{{"ok", false}, {"error", "no reply: " + output.out + output.err}}
                                 : parsed;
}

std::string command_output(const std::string& program, const std::vector<std::string>& arguments) {
    auto output = run_program(program, arguments);
    return output.out + output.err;
}

// What our tunnel may leave in the host's network: links, policy rules and every routing table.
std::string network_footprint() {
    return command_output("/usr/sbin/ip", {"-o", "link"}) + command_output("/usr/sbin/ip", {"rule"}) +
           command_output("/usr/sbin/ip", {"-6", "rule"}) +
           command_output("/usr/sbin/ip", {"route", "show", "table", "all"}) +
           command_output("/usr/sbin/ip", {"-6", "route", "show", "table", "all"});
}

bool tun_exists() {
    return run_program("/usr/sbin/ip", {"link", "show", std::string(tun_interface)}).exit_code == 0;
}

std::string unique_label() {
    static std::mt19937_64 random{std::random_device{}()};
    return "probe" + std::to_string(random() % 1000000000);
}

class RealTunnel : public ::testing::Test {
protected:
    TempHome home;
    // The backend's HTTP client trusts the world's services, and the core the TLS server's authority
    // (Go reads SSL_CERT_FILE); both reach the programs the test starts through the environment.
    ScopedVariable services_authority{"QUORVEL_CA_FILE", world().value("QV_CA_FILE").c_str()};
    ScopedVariable server_authority{"SSL_CERT_FILE", world().value("QV_VLESS_CA_FILE").c_str()};
    std::string footprint_before = network_footprint();

    RealTunnel() { install_core(newest_core); }

    ~RealTunnel() override {
        (void)run("disconnect");
        platform::end_processes_by_image("sing-box.exe", runtime());
    }

    std::filesystem::path runtime() const { return home.data_dir() / "runtime"; }

    void install_core(const CoreBuild& core) const {
        std::filesystem::create_directories(runtime());
        std::filesystem::copy_file(std::string(core.path), runtime() / "sing-box.exe",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    static void configure(const std::string& link, std::string_view mode,
                          bool everything_through_tunnel = false, std::vector<std::string> vpn_apps = {},
                          std::vector<std::string> direct_apps = {}) {
        auto config = default_config();
        config.vless_link = link;
        config.routing_mode = std::string(mode);
        config.mode_all_vpn_except_direct_apps = everything_through_tunnel;
        config.vpn_apps = std::move(vpn_apps);
        config.direct_apps = std::move(direct_apps);
        ASSERT_TRUE(save_config(config));
    }

    static Json run(const std::string& command) { return last_json_line(run_backend({command})); }

    static Json status() { return run("status")["status"]; }

    std::string log_text(std::string_view name) const {
        std::ifstream log(home.data_dir() / "logs" / name);
        return {std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    }

    std::string core_log() const { return log_text("core.log"); }

    // Connects and fails the test with the backend's reason and the core's log when it cannot.
    void connect_or_fail() const {
        auto reply = run("connect");
        ASSERT_TRUE(reply["ok"].get<bool>()) << reply.dump() << "\ncore.log:\n" << core_log();
    }

    // Makes the next status run the watchdog's route check, as 30 s after the last one would.
    static void age_last_route_check() {
        auto state = load_runtime_state();
        ASSERT_TRUE(state);
        state->last_route_check_unix = unix_now() - route_check_interval_s - 1;
        ASSERT_TRUE(save_runtime_state(*state));
    }

    void expect_nothing_left() const {
        EXPECT_THAT(platform::processes_of_image("sing-box.exe", runtime()), IsEmpty());
        EXPECT_FALSE(tun_exists());
        EXPECT_FALSE(query_system_proxy());
        EXPECT_EQ(network_footprint(), footprint_before);
    }
};

// ---- Site routing -----------------------------------------------------------------------------

void PrintTo(const CoreBuild& core, std::ostream* out) {
    *out << "sing-box " << core.version;
}

class RealSiteRouting : public RealTunnel, public ::testing::WithParamInterface<CoreBuild> {};

TEST_P(RealSiteRouting, connectsThroughTheServerAndTheWorldSeesItsExit) {
    install_core(GetParam());
    configure(reality_vision_link(), site_mode);
    connect_or_fail();

    auto report = status();
    EXPECT_TRUE(report["connected"].get<bool>());
    EXPECT_EQ(report["ip"], world().value("QV_EXIT_ADDRESS"));
    EXPECT_TRUE(report["windows_proxy_enabled"].get<bool>());
    EXPECT_FALSE(tun_exists());

    // A browser that follows the system proxy goes through the tunnel.
    auto through_proxy =
        run_program("/usr/bin/curl", {"--silent", "--max-time", "30", "--cacert", world().value("QV_CA_FILE"),
                                      "--proxy", "socks5h://127.0.0.1:10809", endpoints::geo_service.url()});
    ASSERT_EQ(through_proxy.exit_code, 0) << through_proxy.err;
    EXPECT_EQ(Json::parse(through_proxy.out)["ip"], world().value("QV_EXIT_ADDRESS"));
    // A program that ignores the proxy still goes direct: site routing captures nothing.
    EXPECT_EQ(NamedProgram(std::string(tunnelled_image)).seen_address(), world().value("QV_CLIENT_ADDRESS"));

    ASSERT_TRUE(run("disconnect")["ok"].get<bool>());
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(OldestAndNewestCore, RealSiteRouting, ::testing::Values(oldest_core, newest_core),
                         [](const auto& test_info) {
                             return test_info.param.version == oldest_core.version ? "oldest" : "newest";
                         });

// Every security and transport that the link parser accepts and the world's server offers connects.
class RealServerVariants : public RealTunnel, public ::testing::WithParamInterface<std::string_view> {};

std::string variant_query(std::string_view variant) {
    const std::string tls = "security=tls&sni=" + world().value("QV_VLESS_NAME") + "&fp=chrome";
    if (variant == "reality_vision") {
        return reality_query("tcp", "&flow=xtls-rprx-vision");
    }
    if (variant == "reality_grpc") {
        return reality_query("grpc", "&serviceName=qv");
    }
    if (variant == "tls") {
        return tls + "&type=tcp";
    }
    if (variant == "tls_ws") {
        return tls + "&type=ws&path=%2Fws&host=" + world().value("QV_VLESS_NAME");
    }
    if (variant == "tls_grpc") {
        return tls + "&type=grpc&serviceName=qv";
    }
    if (variant == "tls_httpupgrade") {
        return tls + "&type=httpupgrade&path=%2Fup&host=" + world().value("QV_VLESS_NAME");
    }
    return "security=none&type=tcp";
}

TEST_P(RealServerVariants, connectsAndCarriesTraffic) {
    configure(link_to(GetParam(), variant_query(GetParam())), site_mode);
    connect_or_fail();
    EXPECT_EQ(status()["ip"], world().value("QV_EXIT_ADDRESS"));
}

INSTANTIATE_TEST_SUITE_P(EveryOfferedVariant, RealServerVariants,
                         ::testing::Values("reality_vision", "reality_grpc", "tls", "tls_ws", "tls_grpc",
                                           "tls_httpupgrade", "plain"),
                         [](const auto& test_info) { return std::string(test_info.param); });

// ---- A server that refuses the tunnel -------------------------------------------------------------

std::string random_reality_key() {
    constexpr std::size_t key_bytes = 32;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    static std::mt19937 random{std::random_device{}()};
    std::vector<unsigned char> key(key_bytes);
    for (auto& byte : key) {
        byte = static_cast<unsigned char>(random());
    }
    // Unpadded base64url: six bits a character.
    std::string text;
    std::uint32_t bits = 0;
    int count = 0;
    for (auto byte : key) {
        bits = (bits << 8) | byte;
        count += 8;
        while (count >= 6) {
            count -= 6;
            text += alphabet[(bits >> count) & 0x3f];
        }
    }
    if (count > 0) {
        text += alphabet[(bits << (6 - count)) & 0x3f];
    }
    return text;
}

struct RefusalCase {
    std::string_view name;
    std::string (*link)();
    std::string_view cause;
    bool server_authority_trusted = true;
};

std::string tls_link_to(std::string_view variant) {
    return link_to(variant,
                   "security=tls&type=tcp&fp=chrome&allowInsecure=1&sni=" + world().value("QV_VLESS_NAME"));
}

const RefusalCase refusal_cases[] = {
    {"realityKeyNotTaken",
     [] {
         return link_to("reality_vision", "security=reality&type=tcp&flow=xtls-rprx-vision&fp=chrome&sni=" +
                                              world().value("QV_REALITY_SERVER_NAME") + "&pbk=" +
                                              random_reality_key() + "&sid=" + world().value("QV_SHORT_ID"));
     },
     "сервер не принял ключ REALITY"},
    {"realityShortIdNotTaken",
     [] {
         return link_to("reality_vision", "security=reality&type=tcp&flow=xtls-rprx-vision&fp=chrome&sni=" +
                                              world().value("QV_REALITY_SERVER_NAME") +
                                              "&pbk=" + world().value("QV_REALITY_PUBLIC_KEY") +
                                              "&sid=0123456789abcdef");
     },
     "сервер не принял ключ REALITY"},
    {"certificateNotVerifiedEvenWithAllowInsecure", [] { return tls_link_to("tls"); },
     "сертификат сервера не прошёл проверку", false},
    {"connectionRefused", [] { return tls_link_to("closed"); }, "сервер отказал в соединении"},
    {"serverExpectsVlessEncryption", [] { return tls_link_to("encryption"); },
     "сервер ничего не ответил через туннель, а sing-box не назвал ошибку: возможно, в ссылке неверный UUID "
     "или "
     "сервер ждёт VLESS-шифрование"},
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.name;
}

class RealRefusals : public RealTunnel, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RealRefusals, connectFailsWithTheServersReasonBesideTheRouteMessage) {
    // The world's services authority is a real one, but not the one that signed the server.
    ScopedVariable authority{
        "SSL_CERT_FILE",
        world().value(GetParam().server_authority_trusted ? "QV_VLESS_CA_FILE" : "QV_CA_FILE").c_str()};
    configure(GetParam().link(), site_mode);
    auto reply = run("connect");
    ASSERT_FALSE(reply["ok"].get<bool>());
    const auto message = reply["error"].get<std::string>();
    EXPECT_THAT(message, HasSubstr("VPN_ROUTE_NOT_VERIFIED"));
    EXPECT_THAT(message, HasSubstr(std::string(" Причина: ") + std::string(GetParam().cause))) << core_log();
    EXPECT_FALSE(status()["connected"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(FourCauses, RealRefusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- Application routing through the real TUN ---------------------------------------------------

struct AppRoutingCase {
    std::string_view name;
    bool everything_through_tunnel;
    // The image the user listed: tunnelled in one sub-mode, direct in the other.
    bool listed_goes_through_tunnel;
};

void PrintTo(const AppRoutingCase& mode, std::ostream* out) {
    *out << mode.name;
}

class RealAppRouting : public RealTunnel, public ::testing::WithParamInterface<AppRoutingCase> {
protected:
    void connect_listing(std::string_view image) {
        std::vector<std::string> listed = {std::string(image)};
        if (GetParam().everything_through_tunnel) {
            configure(reality_vision_link(), routing_mode_selected_apps, true, {}, listed);
        } else {
            configure(reality_vision_link(), routing_mode_selected_apps, false, listed, {});
        }
        connect_or_fail();
    }

    std::string address_of(bool through_tunnel) const {
        return world().value(through_tunnel ? "QV_EXIT_ADDRESS" : "QV_CLIENT_ADDRESS");
    }
};

TEST_P(RealAppRouting, listedProgramsTakeTheirRouteAndTheOthersTheOther) {
    connect_listing(tunnelled_image);
    EXPECT_TRUE(tun_exists());
    EXPECT_FALSE(status()["windows_proxy_enabled"].get<bool>());

    const bool listed_tunnelled = GetParam().listed_goes_through_tunnel;
    EXPECT_EQ(NamedProgram(std::string(tunnelled_image)).seen_address(), address_of(listed_tunnelled));
    EXPECT_EQ(NamedProgram(std::string(other_image)).seen_address(), address_of(!listed_tunnelled));
    // The route check proves the tunnel in either sub-mode.
    EXPECT_EQ(status()["ip"], world().value("QV_EXIT_ADDRESS"));
}

TEST_P(RealAppRouting, namesAskedForTunnelledProgramsLeaveOnlyThroughTheTunnel) {
    connect_listing(tunnelled_image);
    const bool listed_tunnelled = GetParam().listed_goes_through_tunnel;
    const std::string tunnelled_name = unique_label() + ".telegram.org";
    const std::string direct_name = unique_label() + ".telegram.org";
    NamedProgram tunnelled(std::string(listed_tunnelled ? tunnelled_image : other_image));
    NamedProgram direct(std::string(listed_tunnelled ? other_image : tunnelled_image));

    // The names are not in the world's certificate: only the lookups matter here.
    (void)tunnelled.get("https://" + tunnelled_name + "/", true);
    (void)direct.get("https://" + direct_name + "/", true);

    auto tunnelled_askers = world().dns_askers(tunnelled_name);
    EXPECT_THAT(tunnelled_askers, Not(IsEmpty())) << "the tunnelled program's name was never resolved";
    EXPECT_FALSE(tunnelled_askers.contains(world().value("QV_CLIENT_ADDRESS")))
        << "a tunnelled program's name reached the world's name server from the client's own address";
    EXPECT_EQ(world().dns_askers(direct_name), std::set<std::string>{world().value("QV_CLIENT_ADDRESS")});
    // The server's own name cannot wait for the tunnel: it is resolved locally.
    EXPECT_TRUE(
        world().dns_askers(world().value("QV_VLESS_NAME")).contains(world().value("QV_CLIENT_ADDRESS")));
}

// On Windows most programs' names are asked by the DNS Client service, not by the program, so the
// core cannot tell from the question whose name it is. A tunnelled program's name still never
// leaves outside the tunnel, and the program still reaches the world through it.
TEST_P(RealAppRouting, namesAskedThroughTheSystemResolverLeaveOnlyThroughTheTunnel) {
    connect_listing(tunnelled_image);
    SystemResolverStandIn system_resolver;
    const bool listed_tunnelled = GetParam().listed_goes_through_tunnel;
    NamedProgram tunnelled(std::string(listed_tunnelled ? tunnelled_image : other_image));
    NamedProgram direct(std::string(listed_tunnelled ? other_image : tunnelled_image));
    const std::string tunnelled_name = unique_label() + ".telegram.org";
    const std::string direct_name = unique_label() + ".telegram.org";
    const std::string resolver(SystemResolverStandIn::address);

    auto through_tunnel = tunnelled.get("https://" + tunnelled_name + "/", true, resolver);
    auto around_tunnel = direct.get("https://" + direct_name + "/", true, resolver);
    EXPECT_EQ(through_tunnel.exit_code, 0) << through_tunnel.err;
    EXPECT_EQ(around_tunnel.exit_code, 0) << around_tunnel.err;

    EXPECT_FALSE(world().dns_askers(tunnelled_name).contains(world().value("QV_CLIENT_ADDRESS")))
        << "a tunnelled program's name, asked through the system resolver, left outside the tunnel";
    auto seen = [](const std::string& name) {
        for (const auto& request : world().service_requests()) {
            if (request["host"] == name) {
                return request["peer"].get<std::string>();
            }
        }
        return std::string("nothing");
    };
    EXPECT_EQ(seen(tunnelled_name), world().value("QV_EXIT_ADDRESS"));
    EXPECT_EQ(seen(direct_name), world().value("QV_CLIENT_ADDRESS"));
}

TEST_P(RealAppRouting, disconnectLeavesNoCoreTunRulesRoutesOrProxy) {
    connect_listing(tunnelled_image);
    ASSERT_TRUE(tun_exists());
    ASSERT_NE(network_footprint(), footprint_before) << "the TUN changed nothing in the host's network";

    ASSERT_TRUE(run("disconnect")["ok"].get<bool>());
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(BothSubModes, RealAppRouting,
                         ::testing::Values(AppRoutingCase{"onlyListedThroughVpn", false, true},
                                           AppRoutingCase{"allThroughVpnExceptListed", true, false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// ---- The core's connections and the tunnel's bytes ---------------------------------------------------

// The connection of `program` in a "connections" reply; null when it has none.
Json connection_of(const Json& reply, std::string_view program) {
    for (const auto& connection : reply["connections"]) {
        if (connection["program"] == program) {
            return connection;
        }
    }
    return nullptr;
}

class RealConnections : public RealTunnel, public ::testing::WithParamInterface<CoreBuild> {};

// Only the listed program goes through the tunnel. While both download, slowly, the core lists
// each with its route and its bytes growing; the status bytes are the core's own totals and grow
// by the downloads.
TEST_P(RealConnections, showEachProgramsRouteAndTheBytesGrowWithADownload) {
    constexpr auto patience = std::chrono::seconds(20);
    const std::vector<std::string> slowly = {"--limit-rate", "2M", "--output", "/dev/null"};
    install_core(GetParam());
    configure(reality_vision_link(), routing_mode_selected_apps, false, {std::string(tunnelled_image)});
    connect_or_fail();
    const auto before = status();
    const std::string url = "https://" + std::string(endpoints::speed_download.host) +
                            std::string(endpoints::speed_download.path) + "connections";

    NamedProgram tunnelled{std::string(tunnelled_image)};
    NamedProgram direct{std::string(other_image)};
    ProcessOutput tunnelled_download;
    ProcessOutput direct_download;
    std::thread first([&] { tunnelled_download = tunnelled.get(url, false, "", slowly); });
    std::thread second([&] { direct_download = direct.get(url, false, "", slowly); });

    Json first_seen = nullptr;
    Json later = nullptr;
    Json direct_seen = nullptr;
    Json reply;
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         std::chrono::steady_clock::now() < deadline && later.is_null();
         std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
        reply = run("connections");
        if (direct_seen.is_null()) {
            direct_seen = connection_of(reply, other_image);
        }
        Json seen = connection_of(reply, tunnelled_image);
        if (first_seen.is_null()) {
            first_seen = seen;
        } else if (!seen.is_null() && seen["download"] > first_seen["download"]) {
            later = seen;
        }
    }
    first.join();
    second.join();
    EXPECT_EQ(reply["note"], "") << reply.dump();
    ASSERT_FALSE(first_seen.is_null()) << "the listed program's download was never listed: " << reply.dump();
    EXPECT_EQ(first_seen["route"], "proxy") << first_seen.dump();
    EXPECT_EQ(first_seen["host"], endpoints::speed_download.host) << first_seen.dump();
    EXPECT_EQ(first_seen["port"], 443);
    EXPECT_EQ(first_seen["network"], "tcp");
    EXPECT_FALSE(later.is_null()) << "its bytes did not grow: " << first_seen.dump();
    ASSERT_FALSE(direct_seen.is_null()) << "the other program's download was never listed: " << reply.dump();
    EXPECT_EQ(direct_seen["route"], "direct") << direct_seen.dump();
    EXPECT_EQ(tunnelled_download.exit_code, 0) << tunnelled_download.err;
    EXPECT_EQ(direct_download.exit_code, 0) << direct_download.err;

    // Both downloads crossed the core (the direct one through its TUN as well).
    const auto after = status();
    const auto totals = run("connections");
    const auto received = after["rx_bytes"].get<std::uint64_t>() - before["rx_bytes"].get<std::uint64_t>();
    EXPECT_GE(received, 2 * endpoints::speed_download_bytes) << before.dump() << after.dump();
    EXPECT_GT(after["tx_bytes"], before["tx_bytes"]);
    // The status bytes are the core's totals, asked a moment apart.
    EXPECT_LE(after["rx_bytes"], totals["download_total"]);
    EXPECT_LT(totals["download_total"].get<std::uint64_t>() - after["rx_bytes"].get<std::uint64_t>(),
              endpoints::speed_download_bytes / 10);
}

INSTANTIATE_TEST_SUITE_P(OldestAndNewestCore, RealConnections, ::testing::Values(oldest_core, newest_core),
                         [](const auto& test_info) {
                             return test_info.param.version == oldest_core.version ? "oldest" : "newest";
                         });

// ---- Diagnostics through the real tunnel ----------------------------------------------------------

TEST_F(RealTunnel, routeTestSpeedTestAndLocationGoThroughTheRealTunnel) {
    // Everything through the tunnel, so the speed test's own requests take it as well.
    configure(reality_vision_link(), routing_mode_selected_apps, true);
    connect_or_fail();

    auto route = run("route-test");
    ASSERT_TRUE(route["ok"].get<bool>()) << route.dump();
    for (const auto& result : route["results"]) {
        EXPECT_TRUE(result["vpn_ok"].get<bool>()) << result.dump();
        EXPECT_TRUE(result["direct_ok"].get<bool>()) << result.dump();
    }
    auto speed = run("speedtest");
    ASSERT_TRUE(speed["ok"].get<bool>()) << speed.dump() << "\ncore.log:\n" << core_log();
    EXPECT_GT(speed["result"]["download_mbps"].get<double>(), 0.0) << speed.dump();

    // The world saw the tunnel's exit for the tunnelled probes.
    bool download_through_tunnel = false;
    for (const auto& request : world().service_requests()) {
        if (request["host"] == endpoints::speed_download.host &&
            request["peer"] == world().value("QV_EXIT_ADDRESS")) {
            download_through_tunnel = true;
        }
    }
    EXPECT_TRUE(download_through_tunnel);
    EXPECT_EQ(status()["city"], "Амстердам");
}

// ---- The watchdog ---------------------------------------------------------------------------------

TEST_F(RealTunnel, watchdogRestartsAfterThreeFailedChecksAndTheRouteIsVerifiedWhenTheServerReturns) {
    configure(reality_vision_link(), site_mode);
    connect_or_fail();
    world().stop_vless_server();
    struct ServerBack {
        ~ServerBack() { world().start_vless_server(); }
    } server_back;

    for (int check = 1; check <= watchdog_failure_limit; ++check) {
        age_last_route_check();
        auto report = status();
        if (check < watchdog_failure_limit) {
            auto state = load_runtime_state();
            ASSERT_TRUE(state);
            EXPECT_EQ(state->route_fail_count, static_cast<std::uint32_t>(check))
                << report.dump() << "\nroute-check.log:\n"
                << log_text("route-check.log") << "\nstate:\n"
                << read_bytes(home.data_dir() / "runtime_state.json") << "\nnow " << unix_now();
        }
    }
    const std::string backend_log = log_text("backend.log");
    EXPECT_THAT(backend_log, HasSubstr("watchdog: route check failed 3/3"));
    EXPECT_THAT(backend_log, HasSubstr("watchdog: restarting VPN after repeated route failures"));
    // The restart cannot prove a route while the server is away, so it does not claim one.
    EXPECT_FALSE(status()["connected"].get<bool>());

    world().start_vless_server();
    connect_or_fail();
    EXPECT_EQ(status()["ip"], world().value("QV_EXIT_ADDRESS"));
}

// ---- Many cycles ----------------------------------------------------------------------------------

TEST_F(RealTunnel, connectDisconnectCyclesLeaveNothingBehindAndKeepTheLogsBounded) {
    // A thousand cycles took 634 s here with the debug build (0.63 s a cycle) and passed; CI runs
    // a fifth of them, which shows the same: nothing left and the logs bounded.
    constexpr int cycles = 200;
    constexpr std::uintmax_t log_bound_bytes = 16u * 1024 * 1024;
    configure(reality_vision_link(), routing_mode_selected_apps, false, {std::string(tunnelled_image)});
    for (int cycle = 0; cycle < cycles; ++cycle) {
        connect_or_fail();
        ASSERT_TRUE(run("disconnect")["ok"].get<bool>()) << "cycle " << cycle;
    }
    expect_nothing_left();
    std::uintmax_t logs_bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.data_dir() / "logs")) {
        logs_bytes += entry.file_size();
    }
    EXPECT_LT(logs_bytes, log_bound_bytes);
}

} // namespace
} // namespace quorvel::testing
