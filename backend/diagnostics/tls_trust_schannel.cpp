// Extra trust with Schannel: libcurl verifies the server's chain against the bundle's
// certificates instead of the system's store. Only the tests and the demo name a bundle (the
// loopback world's), and they need nothing else trusted.

#include "tls_trust.h"

namespace quorvel {

long tls_options() { return CURLSSLOPT_REVOKE_BEST_EFFORT; }

CURLcode trust_extra_ca_bundle(CURL* easy, const std::string& bundle_path) {
    return curl_easy_setopt(easy, CURLOPT_CAINFO, bundle_path.c_str());
}

} // namespace quorvel
