// The cause of a refused route, from the error lines the real core writes (taken from the core's
// log of each such refusal by the test world's VLESS server).

#include "route_refusal.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// One row of the table: core_error and reality are the inputs, expected is the whole message. An
// empty core_error stands for a core that reported no error. The name becomes part of the test's
// name, so it must be unique and use only letters and digits.
struct RefusalCase {
    const char* name;
    std::optional<std::string> core_error;
    bool reality;
    std::string expected;
};

// These strings are copied into the table below, so they must stay above it: objects in one file
// are initialised from top to bottom.
const std::string reality_refused = "сервер не принял ключ REALITY: проверьте pbk и sid в ссылке";
const std::string certificate_refused =
    "сертификат сервера не прошёл проверку (ссылки с allowInsecure=1 не поддерживаются)";

// The first and third rows both end in "certificate signed by unknown authority" and differ in the
// reality flag, which decides between the key message and the certificate message. The last row
// expects an unrecognised error back unchanged behind "sing-box: ".
const RefusalCase refusal_cases[] = {
    {"RealityKeyOrShortIdNotTaken",
     "connection: open connection to ipwho.is:443 using outbound/vless[proxy]: x509: certificate signed by "
     "unknown authority",
     true, reality_refused},
    {"RealityServerSignatureNotVerified", "outbound/vless[proxy]: reality verification failed", true,
     reality_refused},
    {"TlsCertificateNotVerified",
     "connection: open connection to ipwho.is:443 using outbound/vless[proxy]: tls: failed to verify "
     "certificate: x509: certificate signed by unknown authority",
     false, certificate_refused},
    {"ConnectionRefused",
     "connection: open connection to ipwho.is:443 using outbound/vless[proxy]: dial tcp 192.0.2.100:9: "
     "connect: "
     "connection refused",
     true, "сервер отказал в соединении: проверьте адрес и порт в ссылке"},
    {"ServerNameNotFound", "dial tcp: lookup vless.example: no such host", false,
     "адрес сервера из ссылки не найден"},
    {"NoErrorNamesWhatItMayBe", std::nullopt, false,
     "сервер ничего не ответил через туннель, а sing-box не назвал ошибку: возможно, в ссылке неверный UUID "
     "или "
     "сервер ждёт VLESS-шифрование (encryption), которое не поддерживается"},
    {"AnythingElseIsGivenInTheCoresWords", "outbound/vless[proxy]: unexpected EOF", false,
     "sing-box: outbound/vless[proxy]: unexpected EOF"},
};

class RouteRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Compares the full text, so any change of wording in the messages has to be made in the table
// too.
TEST_P(RouteRefusalTest, NamesTheCause) {
    EXPECT_EQ(route_refusal_cause(GetParam().core_error, GetParam().reality), GetParam().expected);
}

// The lambda names each test after its row instead of its index, as in
// "CoreErrors/RouteRefusalTest.NamesTheCause/ConnectionRefused".
INSTANTIATE_TEST_SUITE_P(CoreErrors, RouteRefusalTest, ::testing::ValuesIn(refusal_cases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

} // namespace
} // namespace quorvel
