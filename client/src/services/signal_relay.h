#pragma once

// Lets a coroutine wait for the first of several signals, or until a time limit runs out. A
// socket or a process reports its news through different signals (data, close, error, exit);
// the relay merges them into one that `co_await` can wait for.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>
#include <chrono>

namespace quorvel {

class SignalRelay : public QObject {
    Q_OBJECT

public:
    template <typename Sender, typename Signal> void listen(const Sender* sender, Signal signal) {
        QObject::connect(sender, signal, this, &SignalRelay::raised);
    }

    // Waits for the next signal of any sender listened to. The caller checks its condition
    // before each wait: nothing can be raised between that check and the wait, because the
    // event loop runs only while the coroutine is suspended.
    QCoro::Task<> wait(std::chrono::milliseconds limit) { co_await qCoro(this, &SignalRelay::raised, limit); }

signals:
    void raised();
};

} // namespace quorvel
