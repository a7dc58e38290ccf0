#pragma once

// Runs a coroutine task to its end on a local event loop and returns its result, for tests whose
// results have no default value (which `QCoro::waitFor` needs).

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <optional>

namespace quorvel::testing {

template <typename T> T runTask(QCoro::Task<T> task) {
    std::optional<T> result;
    QEventLoop loop;
    auto finish = [&]() -> QCoro::Task<> {
        result.emplace(co_await task);
        loop.quit();
    };
    QCoro::Task<> running = finish();
    if (!result) {
        loop.exec();
    }
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task) {
    QCoro::waitFor(std::move(task));
}

} // namespace quorvel::testing
