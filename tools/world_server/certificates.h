#pragma once

// A throw-away certificate authority and a server certificate signed by it, made in memory each
// time the world server starts, so no key ever lives in the repository.

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace world {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

struct Credentials {
    Certificate authority;   // to be trusted by the clients
    Certificate certificate; // the server's, naming every host and 127.0.0.1
    Key key;                 // the server's private key
};

// Makes the pair; throws std::runtime_error when OpenSSL fails.
Credentials make_credentials(const std::vector<std::string>& host_names);

// The certificate as PEM text.
std::string to_pem(X509* certificate);

} // namespace world
