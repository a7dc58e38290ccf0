// The real Windows core under Wine, through the shipped program: the sing-box.exe that
// scripts/build-real-cores builds at the pinned version, installed from a release archive laid
// out as the real one, and connected in site routing through a real VLESS REALITY server, the
// Linux Xray-core that scripts/test-windows starts in front of the loopback world (see
// scripts/lib/xray-loopback.sh). That server sends every tunnelled connection to the world's
// tunnel port, so the world tells which way a request came. Whatever of this Wine cannot do fails
// here with its name; nothing is skipped.

#include "app_config.h"
#include "endpoints.h"
#include "http_client.h"
#include "json_text.h"
#include "loopback_world.h"
#include "platform.h"
#include "route_check.h"
#include "runtime_installer.h"
#include "runtime_state.h"
#include "win32_test_support.h"

#include <array>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <thread>
#include <utility>
#include <windows.h>
#include <zip.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view pinned_version = QUORVEL_SING_BOX_NEWEST_VERSION;
constexpr std::string_view real_core_on_host = QUORVEL_SING_BOX_WINDOWS_PATH;
// What scripts/test-windows publishes of its VLESS server, in the world's folder.
constexpr std::string_view vless_server_file = "vless.json";
constexpr std::string_view vless_server_output = "xray-output.txt";
constexpr std::string_view site_mode = "sites";
// A host of the world that only the user's own site list sends into the tunnel.
constexpr std::string_view tunnelled_site = "telegram.org";
constexpr std::uint16_t local_proxy_port = 10809;
// The system library of random bytes that the Go runtime of the core cannot start without.
constexpr std::string_view random_source_library = "bcryptprimitives.dll";
constexpr std::string_view random_source_stand_in = "wine-system/bcryptprimitives.dll";

constexpr std::uint32_t proxy_on = 1;
constexpr std::uint32_t proxy_off = 0;
// A Go program of this size starts slowly under Wine on a loaded machine, and ends no faster.
constexpr auto core_end_limit = 30s;
constexpr auto poll_interval = 50ms;
// The backend's own route-verification budget is not the test's to change; a machine too slow
// for it gets this many connects before the tunnel counts as broken, each retry reported.
constexpr int connect_attempts_under_load = 3;
constexpr auto site_request_limit = 30s;
constexpr std::size_t site_body_limit = 64 * 1024;
constexpr long http_ok = 200;

// The system folder, where Windows looks for its own libraries (the prefix's, under Wine).
std::filesystem::path system_folder() {
    std::array<wchar_t, MAX_PATH> folder{};
    UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    return std::filesystem::path(std::wstring(folder.data(), length));
}

// For the life of the object the prefix's system folder holds the stand-in of a system library
// that Windows has and Wine lacks (see bcryptprimitives_stand_in.cpp), unless Wine has its own.
class WineSystemLibraryStandIn {
public:
    WineSystemLibraryStandIn(std::string_view name, std::string_view built_relative_to_tests) {
        std::array<wchar_t, MAX_PATH> folder{};
        UINT length = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
        auto target =
            std::filesystem::path(std::wstring(folder.data(), length)) / platform::path_from_utf8(name);
        if (std::filesystem::exists(target)) {
            return;
        }
        std::filesystem::copy_file(built_program(built_relative_to_tests), target);
        installed_ = target;
        std::cout << "Wine has no " << name << ", which the real core's Go runtime loads at its start; "
                  << "the test put a stand-in in the prefix's system folder\n";
    }
    WineSystemLibraryStandIn(const WineSystemLibraryStandIn&) = delete;
    WineSystemLibraryStandIn& operator=(const WineSystemLibraryStandIn&) = delete;
    ~WineSystemLibraryStandIn() {
        if (installed_) {
            std::error_code ignored;
            std::filesystem::remove(*installed_, ignored);
        }
    }

private:
    std::optional<std::filesystem::path> installed_;
};

struct ArchiveMember {
    std::string name;
    std::string content;
};

// The bytes of a ZIP archive of these members, made in memory. The members are stored, not
// compressed: the core is tens of megabytes, and the installer reads both kinds alike.
std::string zip_of(const std::vector<ArchiveMember>& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = buffer != nullptr ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
    if (archive == nullptr) {
        throw std::runtime_error("cannot make a test archive");
    }
    zip_source_keep(buffer);
    for (const auto& member : members) {
        zip_source_t* source = zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
        zip_int64_t index =
            source != nullptr ? zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 ||
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            throw std::runtime_error("cannot add " + member.name + " to a test archive");
        }
    }
    if (zip_close(archive) != 0) {
        throw std::runtime_error("cannot write a test archive");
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

// The real VLESS server of the run, as scripts/test-windows published it.
struct VlessServer {
    std::uint16_t port = 0;
    std::string public_key;
    std::string uuid;
    std::string short_id;
    std::string server_name;

    // A share link as a user would paste it for this server.
    std::string link() const {
        return "vless://" + uuid + "@127.0.0.1:" + std::to_string(port) +
               "?type=tcp&security=reality&pbk=" + public_key + "&sid=" + short_id + "&sni=" + server_name +
               "&fp=chrome&flow=xtls-rprx-vision#loopback-xray";
    }
};

class RealCoreUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (!running_under_wine()) {
            GTEST_SKIP() << "changes the user's data folder and proxy settings: runs only in the throwaway "
                            "Wine prefix";
        }
        random_source_.emplace(random_source_library, random_source_stand_in);
        home_.emplace();
        world_.emplace();
    }

    void TearDown() override {
        if (home_) {
            platform::end_processes_by_image("sing-box.exe", runtime());
            (void)run({"disconnect"});
        }
        // Only once no core that loaded it runs.
        random_source_.reset();
    }

    std::filesystem::path data_dir() const { return home_->data_dir(); }
    std::filesystem::path runtime() const { return data_dir() / "runtime"; }
    LoopbackWorld& world() { return *world_; }

    // The real core, by its Windows name; fails the test, saying how to get it, when it is not built.
    static std::filesystem::path real_core() {
        auto path = wine_path_of_host_file(real_core_on_host);
        if (!path || !std::filesystem::exists(*path)) {
            ADD_FAILURE() << "no real Windows core at " << real_core_on_host
                          << ": scripts/build-real-cores builds it";
            return {};
        }
        return *path;
    }

    // The VLESS server of the run; fails the test, with the server's own output, when there is none.
    std::optional<VlessServer> vless_server() {
        auto file = world().folder() / platform::path_from_utf8(vless_server_file);
        auto text = read_bytes(file);
        auto published = parse_strict_json(text);
        if (!published || !published->is_object()) {
            ADD_FAILURE() << "scripts/test-windows published no real VLESS server in "
                          << platform::path_to_utf8(file) << " (Xray-core's output: \""
                          << read_bytes(world().folder() / platform::path_from_utf8(vless_server_output))
                          << "\")";
            return std::nullopt;
        }
        return VlessServer{
            published->at("port").get<std::uint16_t>(), published->at("public_key").get<std::string>(),
            published->at("uuid").get<std::string>(), published->at("short_id").get<std::string>(),
            published->at("server_name").get<std::string>()};
    }

    // One run of the shipped program; the reply is its last line of output.
    static Json run(const std::vector<std::string>& arguments) {
        auto output = platform::run_and_wait(built_program(QUORVEL_BACKEND_FROM_TESTS), arguments);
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

    // "connect" until it succeeds or fails for another reason than a route not yet verified.
    static Json connect_allowing_a_slow_start() {
        Json reply;
        for (int attempt = 1; attempt <= connect_attempts_under_load; ++attempt) {
            reply = run({"connect"});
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

    std::string core_log() const { return read_bytes(data_dir() / "logs" / "core.log"); }
    std::string route_check_log() const { return read_bytes(data_dir() / "logs" / "route-check.log"); }

    // What the core and the backend said, for a failure's message.
    std::string what_the_logs_say() const {
        return "\n--- core.log ---\n" + core_log() + "\n--- route-check.log ---\n" + route_check_log();
    }

    // Which way each request for `host` reached the world ("direct" or "tunnel"), in order.
    std::vector<std::string> routes_of(std::string_view host) {
        std::vector<std::string> routes;
        for (const auto& request : world().requests()) {
            if (request["host"] == host) {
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

    std::optional<WineSystemLibraryStandIn> random_source_;
    std::optional<TempHome> home_;
    std::optional<LoopbackWorld> world_;
};

// Why the stand-in library exists: without it the core does not start at all under this Wine.
// When Wine gains the library of its own, the stand-in is no longer put in place.
TEST(RealCoreWithoutStandIns, TheCoresGoRuntimeNeedsBcryptprimitivesWhichWineLacks) {
    if (!running_under_wine()) {
        GTEST_SKIP() << "a fact about Wine";
    }
    if (std::filesystem::exists(system_folder() / platform::path_from_utf8(random_source_library))) {
        GTEST_SKIP() << "this Wine has its own " << random_source_library << ": the core needs no stand-in";
    }
    auto core = wine_path_of_host_file(real_core_on_host);
    ASSERT_TRUE(core && std::filesystem::exists(*core))
        << "no real Windows core at " << real_core_on_host << ": scripts/build-real-cores builds it";
    ScratchFolder scratch;
    auto ran = platform::run_and_wait(*core, {"version"}, scratch.path());
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_NE(ran->exit_code, 0);
    EXPECT_THAT(ran->standard_error, HasSubstr("bcryptprimitives.dll not found"));
}

TEST_F(RealCoreUnderWine, InstallRuntimeInstallsTheReleasesRealCoreWhichRunsAndReportsThePinnedVersion) {
    auto core_file = real_core();
    ASSERT_FALSE(core_file.empty());
    auto core = read_bytes(core_file);
    ASSERT_FALSE(core.empty());
    const std::string version(pinned_version);
    const std::string release_folder = "sing-box-" + version + "-windows-amd64";
    const std::string download_path =
        "/SagerNet/sing-box/releases/download/v" + version + "/" + release_folder + ".zip";
    const std::string license = "sing-box licence text, as the release carries it\n";
    auto archive =
        zip_of({{release_folder + "/sing-box.exe", core},
                {release_folder + "/LICENSE", license},
                {release_folder + "/libcronet.dll", "a stand-in for the naive outbound's library"}});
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
                          {"json", Json{{"tag_name", "v" + version}, {"assets", Json::array({asset})}}}},
                     Json{{"host", release_host}, {"path", download_path}, {"body_file", *host_file}}}));

    auto reply = run({"install-runtime"});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["runtime"]["sing_box_installed"], true) << reply.dump();
    // Compared by digest: a failure must not print tens of megabytes.
    EXPECT_EQ(sha256_hex(read_bytes(runtime() / "sing-box.exe")), sha256_hex(core));

    auto ran = platform::run_and_wait(runtime() / "sing-box.exe", {"version"}, runtime());
    ASSERT_TRUE(ran) << "Wine could not start the real core: " << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
    EXPECT_THAT(ran->standard_output, ::testing::StartsWith("sing-box version " + version + "\n"))
        << "the real core under Wine said: " << ran->standard_output << ran->standard_error;

    // The core's licence travels with it, under a name of its own in the shared runtime folder.
    EXPECT_TRUE(std::filesystem::exists(runtime() / "LICENSE-sing-box"))
        << "the installer did not install the release's LICENSE as LICENSE-sing-box";
    EXPECT_EQ(read_bytes(runtime() / "LICENSE-sing-box"), license);
}

TEST_F(RealCoreUnderWine, SiteRoutingConnectsThroughARealVlessRealityServer) {
    auto core_file = real_core();
    ASSERT_FALSE(core_file.empty());
    auto server = vless_server();
    ASSERT_TRUE(server);
    std::filesystem::create_directories(runtime());
    std::filesystem::copy_file(core_file, runtime() / "sing-box.exe",
                               std::filesystem::copy_options::overwrite_existing);

    auto config = default_config();
    config.vless_link = server->link();
    config.routing_mode = std::string(site_mode);
    config.vpn_domains = {std::string(tunnelled_site)};
    auto saved = run({"save-config", config_to_json(config).dump()});
    ASSERT_EQ(saved, (Json{{"ok", true}}));

    auto connected = connect_allowing_a_slow_start();
    ASSERT_EQ(connected, (Json{{"ok", true}}))
        << "the real core under Wine did not connect through the real VLESS server" << what_the_logs_say();
    auto up = state();
    EXPECT_TRUE(up.connected);
    ASSERT_TRUE(up.sing_box_pid);
    EXPECT_TRUE(platform::process_alive(*up.sing_box_pid));
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_on);
    EXPECT_EQ(internet_settings_text(L"ProxyServer"), "127.0.0.1:" + std::to_string(local_proxy_port));

    // The route proof saw the server's exit, which the world answers on its tunnel route.
    EXPECT_EQ(up.last_ip, world_tunnel_address) << what_the_logs_say();
    auto geo_routes = routes_of(endpoints::geo_service.host);
    ASSERT_FALSE(geo_routes.empty()) << what_the_logs_say();
    EXPECT_EQ(geo_routes.back(), "tunnel");
    auto status = run({"status"})["status"];
    EXPECT_EQ(status["connected"], true) << status.dump();
    EXPECT_EQ(status["ip"], world_tunnel_address) << status.dump();
    EXPECT_EQ(status["windows_proxy_enabled"], true) << status.dump();

    // A site of the user's list, asked for through the local proxy as a browser would, leaves
    // through the server.
    auto client = HttpClient::create({.route = HttpRoute::LocalProxy,
                                      .connect_limit = site_request_limit,
                                      .response_limit = site_request_limit,
                                      .body_read_limit = site_request_limit,
                                      .whole_body_limit = site_request_limit});
    ASSERT_TRUE(client) << client.error().message;
    auto page = client->fetch_text({.url = "https://" + std::string(tunnelled_site) + "/"}, site_body_limit);
    ASSERT_TRUE(page) << "a request through 127.0.0.1:" << local_proxy_port
                      << " did not come back: " << page.error().message << what_the_logs_say();
    EXPECT_EQ(page->status, http_ok);
    EXPECT_EQ(routes_of(tunnelled_site), std::vector<std::string>{"tunnel"}) << what_the_logs_say();

    EXPECT_EQ(run({"disconnect"}), (Json{{"ok", true}}));
    wait_until_ended(*up.sing_box_pid);
    EXPECT_FALSE(platform::process_alive(*up.sing_box_pid)) << "the real core outlived disconnect";
    EXPECT_TRUE(platform::end_processes_by_image("sing-box.exe", runtime()).empty())
        << "a core of the runtime folder was still running after disconnect";
    EXPECT_EQ(state(), BackendRuntimeState{});
    EXPECT_EQ(internet_settings_number(L"ProxyEnable"), proxy_off);
    EXPECT_EQ(internet_settings_text(L"ProxyServer"), std::nullopt);
}

} // namespace
} // namespace quorvel::testing
