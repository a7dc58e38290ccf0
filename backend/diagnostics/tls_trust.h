#pragma once

// Trust in an extra CA bundle (the test world's) besides what the transfer trusts already. How
// that is done depends on the TLS library libcurl is built with, so CMake compiles the one file
// that matches it: OpenSSL on Linux, Schannel in the Windows build.

#include <curl/curl.h>
#include <string>

namespace quorvel {

// Makes `easy` trust the certificates of the PEM bundle at `bundle_path`, which must outlive
// the handle.
CURLcode trust_extra_ca_bundle(CURL* easy, const std::string& bundle_path);

} // namespace quorvel
