#pragma once

// Starting a coroutine from a plain call (a QML invokable, a signal) without anyone waiting for
// it. The task frees itself when it ends; whatever it touches must outlive it or be guarded.

#include <QCoro/QCoroTask>

namespace quorvel {

template <typename T> void startDetached(QCoro::Task<T>&& task) {
    [[maybe_unused]] QCoro::Task<T> detached = std::move(task);
}

} // namespace quorvel
