// Extra trust with OpenSSL: the bundle's certificates join the store of every new connection's
// TLS context, beside the system's certificates libcurl loads itself.

#include "tls_trust.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quorvel {
namespace {

// Called by libcurl with the TLS context of each new connection.
CURLcode add_bundle_to_store(CURL* /*easy*/, void* tls_context, void* bundle_path) {
    auto* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(tls_context));
    const auto* path = static_cast<const std::string*>(bundle_path);
    if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

} // namespace

long tls_options() { return 0; }

CURLcode trust_extra_ca_bundle(CURL* easy, const std::string& bundle_path) {
    CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_bundle_to_store);
    if (code == CURLE_OK) {
        code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &bundle_path);
    }
    return code;
}

} // namespace quorvel
