#pragma once

// The one failure type of the client. Every failure carries one message. Ordinary failures show
// as "Exception: " followed by the message; internal errors (contract violations such as a reply
// member of the wrong JSON type) show their message alone, are never translated and never make
// the backend service fall back to a one-shot run.

#include <QString>
#include <expected>

namespace quorvel {

class ClientFailure {
public:
    // Why a step failed. The service tells these apart to pick its next road; everything but
    // `internal` is an ordinary failure.
    enum class Kind {
        ordinary,    // any ordinary failure, including an error the backend reported
        internal,    // a contract violation; passes every step unchanged
        timeout,     // a wait ran past its limit
        socket,      // the connection was refused, broken or failed otherwise
        startFailed, // a program could not be started
        malformed,   // a reply line that is not valid UTF-8 or not valid JSON
    };

    static ClientFailure ordinary(QString message) { return {Kind::ordinary, std::move(message)}; }
    static ClientFailure internal(QString message) { return {Kind::internal, std::move(message)}; }
    static ClientFailure of(Kind kind, QString message) { return {kind, std::move(message)}; }

    Kind kind() const { return kind_; }
    bool isInternal() const { return kind_ == Kind::internal; }
    const QString& message() const { return message_; }

    // What the user sees: "Exception: " + message for ordinary failures, the message alone for
    // internal errors.
    QString text() const;

private:
    ClientFailure(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    QString message_;
};

// A failed result of any value type, for `co_return` and `return`.
inline std::unexpected<ClientFailure> failWith(ClientFailure failure) {
    return std::unexpected(std::move(failure));
}

// A value or a `ClientFailure`. It holds a `std::expected` rather than being one: g++ 12 recurses
// without end when a coroutine task whose result is a `std::expected` checks its handle against
// null, so task results are of this type of our own.
template <typename T> class ClientResult {
public:
    ClientResult(T value) : result_(std::move(value)) {}
    ClientResult(std::unexpected<ClientFailure> failure) : result_(std::move(failure)) {}

    bool has_value() const { return result_.has_value(); }
    explicit operator bool() const { return result_.has_value(); }
    T& operator*() & { return *result_; }
    const T& operator*() const& { return *result_; }
    T&& operator*() && { return *std::move(result_); }
    T* operator->() { return &*result_; }
    const T* operator->() const { return &*result_; }
    const ClientFailure& error() const { return result_.error(); }

private:
    std::expected<T, ClientFailure> result_;
};

template <> class ClientResult<void> {
public:
    ClientResult() = default;
    ClientResult(std::unexpected<ClientFailure> failure) : result_(std::move(failure)) {}

    bool has_value() const { return result_.has_value(); }
    explicit operator bool() const { return result_.has_value(); }
    const ClientFailure& error() const { return result_.error(); }

private:
    std::expected<void, ClientFailure> result_;
};

} // namespace quorvel
