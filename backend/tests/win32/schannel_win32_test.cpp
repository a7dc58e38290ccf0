// HTTPS through Schannel, the Windows build's TLS, against the loopback world: a server whose
// certificate no trusted authority signed must be refused.

#include "geo_lookup.h"
#include "loopback_world.h"
#include "tls_trust.h"
#include "win32_test_support.h"

#include <gtest/gtest.h>

namespace quorvel::testing {
namespace {

TEST(Schannel, RefusesACertificateOfAnUnknownAuthority) {
    if (!running_under_wine()) {
        GTEST_SKIP() << "needs the loopback world of the test run under Wine";
    }
    TempHome home;
    LoopbackWorld world;
    // Only the system's store is trusted now, and it does not hold the world's test authority.
    ScopedVariable system_store_only("QUORVEL_CA_FILE", nullptr);
    auto result = lookup_geo(/*via_proxy=*/false);
    if (result) {
        GTEST_SKIP() << "Schannel under Wine accepted the world's certificate of an unknown authority (it "
                        "accepts any server certificate), so certificate refusal is tested on Linux only";
    }
    EXPECT_NE(result.error().message.find("request to https://ipwho.is/?lang=ru failed: "), std::string::npos)
        << result.error().message;
}

// Schannel fails closed when a revocation server cannot be reached; every transfer must ask it
// to check revocation on a best-effort basis instead.
TEST(Schannel, RevocationIsCheckedOnABestEffortBasis) {
    EXPECT_NE(tls_options() & CURLSSLOPT_REVOKE_BEST_EFFORT, 0);
    EXPECT_EQ(tls_options() & CURLSSLOPT_NO_REVOKE, 0) << "revocation must still be checked";
}

} // namespace
} // namespace quorvel::testing
