#pragma once

// A clock that runs from 0 to 1 over a fixed period and starts again, for ever, stepping a few
// times a second rather than at the display rate. What it drives drifts slowly (the backdrop
// moves 24 pixels in 4 s), so a few steps a second show the same drift, while each step costs a
// repaint of the window, which the software scene graph does on the CPU.

#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>

namespace quorvel {

class AmbientClock : public QObject {
    Q_OBJECT

public:
    AmbientClock(std::chrono::milliseconds period, std::chrono::milliseconds step, QObject* parent = nullptr);

    std::chrono::milliseconds period() const { return period_; }
    std::chrono::milliseconds step() const { return std::chrono::milliseconds(ticker_.interval()); }
    // Running, paused, or stopped (before the start and after `stop`).
    QAbstractAnimation::State state() const { return state_; }
    // 0 up to (not including) 1.
    double value() const { return value_; }

    void start();
    // Stands still where it is; `resume` goes on from there.
    void pause();
    void resume();
    void stop();

signals:
    void valueChanged(double value);

private:
    void tick();
    std::chrono::milliseconds runTime() const;

    std::chrono::milliseconds period_;
    QTimer ticker_;
    QElapsedTimer sinceResumed_;
    std::chrono::milliseconds carried_{0};
    QAbstractAnimation::State state_ = QAbstractAnimation::Stopped;
    double value_ = 0;
};

} // namespace quorvel
