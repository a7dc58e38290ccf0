// SHA-256 with the system's CNG (BCrypt), so the Windows program needs no crypto library of its
// own.

#include "digest_text.h"
#include "platform.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <array>
#include <limits>

namespace quorvel::platform {
namespace {

constexpr std::size_t sha256_bytes = 32;

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

} // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool failed = false;

    State() {
        failed = !succeeded(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
                 !succeeded(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (hash != nullptr) {
            ::BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            ::BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    // BCryptHashData takes at most a ULONG's worth of bytes per call.
    constexpr std::size_t largest_piece = std::numeric_limits<ULONG>::max();
    while (!state_->failed && !bytes.empty()) {
        auto piece = bytes.substr(0, largest_piece);
        // The function only reads the input, though its parameter is not const.
        auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
        state_->failed =
            !succeeded(::BCryptHashData(state_->hash, input, static_cast<ULONG>(piece.size()), 0));
        bytes.remove_prefix(piece.size());
    }
}

std::string Sha256::finish() {
    std::array<unsigned char, sha256_bytes> digest{};
    if (state_->failed ||
        !succeeded(::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return {};
    }
    state_->failed = true; // a finished hash takes no more input
    return lowercase_hex(digest);
}

} // namespace quorvel::platform
