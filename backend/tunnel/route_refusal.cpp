#include "route_refusal.h"

#include <array>

namespace quorvel {
namespace {

// What the core says when a REALITY server did not take the key or the short id: the server then
// passes the handshake on to the site it masquerades as, whose own certificate the core refuses,
// or that certificate is a real one and the core's check of the server's signature fails.
constexpr std::array reality_refusal_words = {std::string_view("reality verification failed"),
                                              std::string_view("x509:"), std::string_view("certificate")};
constexpr std::string_view reality_refused = "сервер не принял ключ REALITY: проверьте pbk и sid в ссылке";

struct KnownRefusal {
    std::string_view word; // in the core's error line
    std::string_view cause;
};

constexpr std::array known_refusals = {
    KnownRefusal{"x509:",
                 "сертификат сервера не прошёл проверку (ссылки с allowInsecure=1 не поддерживаются)"},
    KnownRefusal{"certificate",
                 "сертификат сервера не прошёл проверку (ссылки с allowInsecure=1 не поддерживаются)"},
    KnownRefusal{"connection refused", "сервер отказал в соединении: проверьте адрес и порт в ссылке"},
    KnownRefusal{"no such host", "адрес сервера из ссылки не найден"},
    KnownRefusal{"no route to host", "сервер недоступен из этой сети"},
    KnownRefusal{"network is unreachable", "сервер недоступен из этой сети"},
    KnownRefusal{"i/o timeout", "сервер не ответил вовремя"},
};

// A VLESS request goes out with the first data and is not acknowledged, so a server that refuses the
// user's UUID, or that expects VLESS encryption, closes the connection and the core logs no error.
// Nothing then tells those apart from a lookup that failed beyond the server: both are named as
// what they may be.
constexpr std::string_view closed_without_error =
    "сервер ничего не ответил через туннель, а sing-box не назвал ошибку: возможно, в ссылке неверный UUID "
    "или "
    "сервер ждёт VLESS-шифрование (encryption), которое не поддерживается";
constexpr std::string_view core_words_prefix = "sing-box: ";

bool mentions(std::string_view line, std::string_view word) {
    return line.find(word) != std::string_view::npos;
}

} // namespace

std::string route_refusal_cause(const std::optional<std::string>& core_error, bool reality) {
    if (!core_error) {
        return std::string(closed_without_error);
    }
    if (reality) {
        for (auto word : reality_refusal_words) {
            if (mentions(*core_error, word)) {
                return std::string(reality_refused);
            }
        }
    }
    for (const auto& refusal : known_refusals) {
        if (mentions(*core_error, refusal.word)) {
            return std::string(refusal.cause);
        }
    }
    return std::string(core_words_prefix) + *core_error;
}

} // namespace quorvel
