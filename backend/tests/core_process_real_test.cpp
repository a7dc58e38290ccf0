// The core's start, check and stop against the real sing-box (the newest supported release, built
// by scripts/build-real-cores), for what only the real core shows: its coloured fatal logger, its
// exit when its port is taken or its TUN cannot open, and the clean-up it runs only when asked to
// stop. Nothing here needs a VPN server: every connect fails before its route would be tried, and
// the stop is of a core started by the test. The TUN tests need root and a network namespace of
// their own (scripts/test gives both). Every test may start a core on the fixed local proxy port,
// so each holds the machine-wide lock of that port.

#include "app_config.h"
#include "connect_steps.h"
#include "core_process.h"
#include "core_steps.h"
#include "local_proxy_port_lock.h"
#include "locations.h"
#include "platform.h"
#include "route_test.h"
#include "runtime_state.h"
#include "singbox_config.h"
#include "temp_home.h"
#include "vless_link.h"

#include <chrono>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string test_link = "vless://0b5e0f3a-1c2d-4e5f-8a9b-0c1d2e3f4a5b@vpn.example.com:443"
                              "?pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=ab&sni=www.example.com";
constexpr std::string_view site_mode = "sites";
const std::filesystem::path real_core = QUORVEL_SING_BOX_NEWEST_PATH;
// Longer than any start of the core takes on a loaded machine, far shorter than a connect that
// waits out its port (5 s) and route (12 s).
constexpr auto quick_failure = 4s;
constexpr auto tun_patience = 20s;
constexpr auto poll = 50ms;

std::string command_output(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return output;
    }
    std::array<char, 4096> buffer{};
    while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) {
        output.append(buffer.data(), read);
    }
    return output;
}

// What the core leaves in the network when its clean-up did not run: its interface, its policy
// rules (which send everything to its own table) and the routes of its table.
std::string tun_leftovers() {
    auto rules = command_output("ip rule show; ip -6 rule show");
    std::string leftovers;
    for (std::string_view rest = rules; !rest.empty();) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        bool standard = line.empty() || line.find("lookup local") != std::string_view::npos ||
                        line.find("lookup main") != std::string_view::npos ||
                        line.find("lookup default") != std::string_view::npos;
        if (!standard || line.find("suppress_prefixlength") != std::string_view::npos) {
            leftovers += "rule: " + std::string(line) + "\n";
        }
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    auto routes = command_output("ip route show table all; ip -6 route show table all");
    if (routes.find(core_tun_interface_name) != std::string::npos) {
        leftovers += "routes:\n" + routes;
    }
    if (platform::network_interface_exists(core_tun_interface_name)) {
        leftovers += "interface " + std::string(core_tun_interface_name) + "\n";
    }
    return leftovers;
}

class RealCore : public ::testing::Test {
protected:
    LocalProxyPortLock port_lock;
    TempHome home;

    RealCore() {
        // A missing core is a failure of the set-up (scripts/build-real-cores), never a skip.
        EXPECT_TRUE(std::filesystem::exists(real_core)) << platform::path_to_utf8(real_core);
        std::filesystem::create_directories(runtime());
        std::error_code error;
        std::filesystem::copy_file(real_core, runtime() / core_executable_name,
                                   std::filesystem::copy_options::overwrite_existing, error);
        set_config(site_mode);
    }

    ~RealCore() override { platform::end_processes_by_image(core_executable_name, runtime()); }

    std::filesystem::path runtime() const { return home.data_dir() / "runtime"; }
    std::filesystem::path core_log() const { return home.data_dir() / "logs" / "core.log"; }

    static void set_config(std::string_view mode) {
        auto config = default_config();
        config.vless_link = test_link;
        config.routing_mode = std::string(mode);
        ASSERT_TRUE(save_config(config));
    }

    static Result<std::filesystem::path> write_document() {
        auto config = load_config();
        if (!config) {
            return std::unexpected(config.error());
        }
        auto link = parse_vless_link(config->vless_link);
        if (!link) {
            return std::unexpected(link.error());
        }
        return write_singbox_config(*link, *config);
    }

    // Connects and tells how long it took.
    std::pair<Status, Clock::duration> timed_connect() const {
        auto start = Clock::now();
        auto result = connect_vpn_with(ConnectSettings{});
        return {result, Clock::now() - start};
    }

    // Starts the core on the written document as connect does, outside connect.
    std::uint32_t start_core_directly(const std::filesystem::path& document) const {
        auto output = open_core_log();
        auto error = open_core_log();
        auto pid = platform::start_detached(runtime() / core_executable_name, core_arguments("run", document),
                                            runtime(), output, error);
        EXPECT_TRUE(pid) << (pid ? "" : pid.error().message);
        return pid ? *pid : 0;
    }
};

// ---- The core's reasons -------------------------------------------------------------------------

TEST_F(RealCore, ARefusedDocumentIsReportedWithoutColourCodesOrTheLoggersPrefix) {
    auto document = runtime() / "refused.json";
    write_bytes(document, R"({"outbounds": [{"type": "no-such-type", "tag": "x"}]})");
    auto checked = check_singbox_config(document);
    ASSERT_FALSE(checked);
    const auto& message = checked.error().message;
    EXPECT_THAT(message, StartsWith("sing-box не принял конфиг: decode config at "));
    EXPECT_THAT(message, HasSubstr("unknown outbound type: no-such-type"));
    EXPECT_THAT(message, Not(HasSubstr("\x1b")));
    EXPECT_THAT(message, Not(HasSubstr("FATAL")));
}

// The document as written is the core's to accept, with the log object chosen for it: errors
// kept (failed connections are logged at ERROR), the per-connection lines of "info" left out,
// and a time on every line.
TEST_F(RealCore, TheWrittenDocumentsLogKeepsErrorsWithTimesAndTheCoreAcceptsIt) {
    for (auto mode : {site_mode, std::string_view(routing_mode_selected_apps)}) {
        set_config(mode);
        auto document = write_document();
        ASSERT_TRUE(document) << document.error().message;
        auto written = Json::parse(read_bytes(*document));
        EXPECT_EQ(
            written["log"],
            (Json{{"level", "warn"}, {"timestamp", true}, {"output", platform::path_to_utf8(core_log())}}));
        auto checked = check_singbox_config(*document);
        EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    }
    // The wait for the core looks for the TUN by the name the document gives it.
    auto document = write_document();
    ASSERT_TRUE(document) << document.error().message;
    auto written = Json::parse(read_bytes(*document));
    EXPECT_EQ(written["inbounds"][1]["interface_name"], core_tun_interface_name);
}

struct ReasonCase {
    const char* name;
    std::string printed;
    std::string reason;
};

class CoreReason : public ::testing::TestWithParam<ReasonCase> {};

// The core's own printing, as each of its loggers words it, comes down to the reason alone.
TEST_P(CoreReason, IsTheWordsWithoutColourOrLevelPrefix) {
    EXPECT_EQ(core_reason_text(GetParam().printed), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Printed, CoreReason,
    ::testing::Values(
        ReasonCase{"FatalLogger", "FATAL[0000] decode config at x: bad\n", "decode config at x: bad"},
        ReasonCase{"ColouredFatalLogger", "\x1b[31mFATAL\x1b[0m[0000] start service: taken\n",
                   "start service: taken"},
        ReasonCase{"TimestampedError",
                   "+0000 2026-01-05 00:32:41 ERROR [1234 5ms] open connection to x: refused",
                   "open connection to x: refused"},
        ReasonCase{"PlainLine", "  outbounds[0]: unknown field  ", "outbounds[0]: unknown field"},
        ReasonCase{"WordThatOnlyStartsLikeALevel", "ERRORS are not a level", "ERRORS are not a level"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- A core that cannot come up -----------------------------------------------------------------

// Another program on 127.0.0.1:10809 answers the port while our core has already failed to bind
// it: the connect names the core's reason and reports no success.
TEST_F(RealCore, AForeignListenerOnTheProxyPortFailsTheConnectWithTheCoresReason) {
    auto foreign = platform::listen_on_loopback(local_proxy_port, 8);
    ASSERT_TRUE(foreign) << foreign.error().message;
    auto [result, took] = timed_connect();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, StartsWith("sing-box завершился при запуске: "));
    EXPECT_THAT(result.error().message,
                HasSubstr("listen tcp 127.0.0.1:10809: bind: address already in use"));
    EXPECT_THAT(result.error().message, Not(HasSubstr("FATAL")));
    EXPECT_LT(took, quick_failure);
    EXPECT_FALSE(load_runtime_state()->connected);
    EXPECT_THAT(read_bytes(home.data_dir() / "logs" / "backend.log"), Not(HasSubstr("VPN started")));
    EXPECT_TRUE(running_cores().empty());
}

// For the life of the object this process (and every program it starts) sees no TUN device: a
// mount namespace of its own with an empty "/dev/net", so the core's TUN cannot open even as root.
class NoTunDevice {
public:
    NoTunDevice() {
        ready_ = ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", "/dev/net", "tmpfs", 0, "size=16k") == 0;
    }
    NoTunDevice(const NoTunDevice&) = delete;
    NoTunDevice& operator=(const NoTunDevice&) = delete;
    ~NoTunDevice() { ::umount2("/dev/net", MNT_DETACH); }
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

// The core listens on its port first and then fails to open its TUN: the connect fails at once
// with that cause instead of spending its route check on a core that is gone.
TEST_F(RealCore, ATunThatCannotOpenFailsTheConnectQuicklyWithTheCause) {
    ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
    set_config(routing_mode_selected_apps);
    NoTunDevice no_tun;
    ASSERT_TRUE(no_tun.ready()) << "cannot hide the TUN device: " << std::strerror(errno);
    auto [result, took] = timed_connect();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, StartsWith("sing-box завершился при запуске: "));
    EXPECT_THAT(result.error().message, HasSubstr("open /dev/net/tun"));
    EXPECT_LT(took, quick_failure);
    EXPECT_FALSE(load_runtime_state()->connected);
    EXPECT_TRUE(running_cores().empty());
}

// ---- Stopping -----------------------------------------------------------------------------------

// The core takes back its interface, rules and routes only when it stops on its own; the stop
// asks it first.
TEST_F(RealCore, StopLeavesNoTunRulesOrRoutesOfTheCoreBehind) {
    ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
    ASSERT_EQ(tun_leftovers(), "") << "the namespace is not clean before the test";
    set_config(routing_mode_selected_apps);
    auto document = write_document();
    ASSERT_TRUE(document) << document.error().message;
    auto pid = start_core_directly(*document);
    auto deadline = Clock::now() + tun_patience;
    while (probe_started_core(pid, /*app_routing=*/true) == StartedCoreState::Starting &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
    }
    ASSERT_EQ(probe_started_core(pid, true), StartedCoreState::Up) << read_bytes(core_log());
    ASSERT_NE(tun_leftovers(), "") << "the core set up no TUN to clean up";

    ASSERT_TRUE(stop_vpn());
    EXPECT_FALSE(platform::process_alive(pid));
    EXPECT_EQ(tun_leftovers(), "") << read_bytes(core_log());
}

TEST_F(RealCore, ACoreAskedToStopClosesCleanlyWithinTheGrace) {
    auto document = write_document();
    ASSERT_TRUE(document) << document.error().message;
    auto pid = start_core_directly(*document);
    auto deadline = Clock::now() + tun_patience;
    while (probe_started_core(pid, false) == StartedCoreState::Starting && Clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
    }
    ASSERT_EQ(probe_started_core(pid, false), StartedCoreState::Up) << read_bytes(core_log());
    ASSERT_TRUE(platform::ask_process_to_stop(pid));
    deadline = Clock::now() + core_stop_grace;
    while (platform::process_alive(pid) && Clock::now() < deadline) {
        std::this_thread::sleep_for(poll);
    }
    EXPECT_FALSE(platform::process_alive(pid)) << "the core outlived the grace";
}

} // namespace
} // namespace quorvel::testing
