#pragma once

// Errors are values: every fallible backend operation returns `Result<T>`. An error carries one
// message; when a step wraps a lower failure, it replaces the message, it never appends to it, so
// only the outermost text ever reaches a reply.

#include <expected>
#include <string>
#include <utility>

namespace quorvel {

struct Error {
    std::string message;
};

template <class T> using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

} // namespace quorvel
