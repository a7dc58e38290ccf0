// A build without test hooks: this program links a copy of the hooks' switch built with them off
// in place of the libraries' own (see CMakeLists.txt), and every hook must then be ignored.

#include "backend_process.h"
#include "http_client.h"
#include "loopback_world.h"
#include "platform.h"
#include "stored_file.h"
#include "temp_home.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(WithoutTestHooks, TheBuildSaysSo) {
    EXPECT_FALSE(platform::test_hooks_enabled());
}

TEST(WithoutTestHooks, TheSystemDriveIsTheRealOne) {
    TempHome home; // sets QUORVEL_SYSTEM_DRIVE to a temporary folder
    ASSERT_TRUE(platform::environment_variable("QUORVEL_SYSTEM_DRIVE"));
    EXPECT_EQ(platform::test_hook_variable("QUORVEL_SYSTEM_DRIVE"), std::nullopt);
    EXPECT_NE(platform::system_drive_root(), home.system_drive());
}

TEST(WithoutTestHooks, TheReplaceFaultSeamIsNeverRun) {
    TempHome home;
    bool ran = false;
    set_replace_fault_for_tests([&ran] {
        ran = true;
        return Status(fail("injected failure before rename"));
    });
    auto replaced = replace_file(home.root() / "state.json", "{}");
    set_replace_fault_for_tests(nullptr);
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(ran);
}

TEST(WithoutTestHooks, RequestsAreNeitherRedirectedNorTrustTheExtraCertificates) {
    TempHome home;
    LoopbackWorld world; // sets QUORVEL_CONNECT_TO and QUORVEL_CA_FILE
    auto closed_port = std::to_string(free_loopback_port());
    // Both on loopback, so nothing leaves the machine whichever way the client goes.
    auto redirect = "127.0.0.1:" + closed_port + ":127.0.0.1:" + std::to_string(world.direct_port());
    ScopedVariable connect_to("QUORVEL_CONNECT_TO", redirect.c_str());
    auto client = HttpClient::create({.route = HttpRoute::Direct,
                                      .connect_limit = 5s,
                                      .response_limit = 10s,
                                      .body_read_limit = 10s,
                                      .whole_body_limit = std::nullopt});
    ASSERT_TRUE(client);
    // With the hooks, the first would reach the world through the redirection and the second
    // would trust the world's certificate authority.
    EXPECT_FALSE(client->send({.url = "https://127.0.0.1:" + closed_port + "/"}));
    EXPECT_FALSE(client->send({.url = "https://127.0.0.1:" + std::to_string(world.direct_port()) + "/"}));
    EXPECT_TRUE(world.requests().empty());
}

} // namespace
} // namespace quorvel::testing
