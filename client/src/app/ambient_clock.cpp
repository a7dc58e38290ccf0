/*
 * Turns elapsed time into a repeating phase. The timer only prompts a recomputation, so late steps
 * add no drift. Pausing banks the run time in carried_, and resuming restarts the stopwatch on top
 * of it.
 */
#include "app/ambient_clock.h"

namespace quorvel {

using std::chrono::milliseconds;

AmbientClock::AmbientClock(milliseconds period, milliseconds step, QObject* parent)
    : QObject(parent), period_(period) {
    ticker_.setInterval(step);
    // Steps a little early or late are invisible; let the system bundle the wake-ups.
    ticker_.setTimerType(Qt::CoarseTimer);
    QObject::connect(&ticker_, &QTimer::timeout, this, &AmbientClock::tick);
}

void AmbientClock::start() {
    carried_ = milliseconds(0);
    state_ = QAbstractAnimation::Running;
    sinceResumed_.start();
    ticker_.start();
    tick();
}

void AmbientClock::pause() {
    if (state_ != QAbstractAnimation::Running) {
        return;
    }
    carried_ = runTime();
    ticker_.stop();
    state_ = QAbstractAnimation::Paused;
}

void AmbientClock::resume() {
    if (state_ != QAbstractAnimation::Paused) {
        return;
    }
    state_ = QAbstractAnimation::Running;
    sinceResumed_.start();
    ticker_.start();
}

void AmbientClock::stop() {
    ticker_.stop();
    state_ = QAbstractAnimation::Stopped;
}

// Meaningful only while running: after a pause, carried_ already includes the span sinceResumed_
// still counts.
milliseconds AmbientClock::runTime() const {
    return carried_ + milliseconds(sinceResumed_.elapsed());
}

void AmbientClock::tick() {
    // With a 4000 ms period, 9000 ms of run time leaves 1000, giving 0.25; the period must not be
    // zero.
    const double value =
        static_cast<double>((runTime() % period_).count()) / static_cast<double>(period_.count());
    if (value != value_) {
        value_ = value;
        emit valueChanged(value_);
    }
}

} // namespace quorvel
