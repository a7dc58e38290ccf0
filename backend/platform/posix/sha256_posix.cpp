// SHA-256 with OpenSSL's digest interface.

#include "digest_text.h"
#include "platform.h"

#include <array>
#include <openssl/evp.h>

namespace quorvel::platform {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
    bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        state_->failed = true;
    }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (!state_->failed && EVP_DigestUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        state_->failed = true;
    }
}

std::string Sha256::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (state_->failed || EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1) {
        return {};
    }
    return lowercase_hex(std::span<const unsigned char>(digest.data(), length));
}

} // namespace quorvel::platform
