#pragma once

// Trust in an extra CA bundle (the test world's) besides what the transfer trusts already. How
// that is done depends on the TLS library libcurl is built with, so CMake compiles the one file
// that matches it: OpenSSL on Linux, Schannel in the Windows build.

#include <curl/curl.h>
#include <string>

namespace quorvel {

// The TLS options (CURLOPT_SSL_OPTIONS) every transfer is made with. With Schannel: revocation is
// checked, but a revocation server that cannot be reached (an antivirus that inspects TLS, a
// captive or filtered network) does not fail the transfer, since Schannel would otherwise refuse
// every request while the tunnel works. OpenSSL checks no revocation by default: nothing to ease.
long tls_options();

// Makes `easy` trust the certificates of the PEM bundle at `bundle_path`, which must outlive
// the handle.
CURLcode trust_extra_ca_bundle(CURL* easy, const std::string& bundle_path);

} // namespace quorvel
