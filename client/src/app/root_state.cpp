#include "app/root_state.h"

#include <chrono>

namespace quorvel {

using namespace std::chrono_literals;

namespace {

constexpr auto ambientPeriod = 4s;
// Five steps a second: the slow drift moves one or two pixels per step (the backdrop 1.2, a
// halo's edge at most 1.8), which reads as the same slow drift as at the display rate for a
// twelfth of the repaints, each of which the software scene graph draws on the CPU.
constexpr auto ambientStep = 200ms;

struct GlobeMove {
    double target;
    std::chrono::milliseconds duration;
};

GlobeMove globeMoveFor(VpnController::VpnStatus status) {
    using VpnStatus = VpnController::VpnStatus;
    switch (status) {
    case VpnStatus::Connecting:
        return {0.72, 500ms};
    case VpnStatus::Disconnecting:
        return {0.18, 450ms};
    case VpnStatus::Connected:
        return {1.0, 420ms};
    case VpnStatus::Disconnected:
        break;
    }
    return {0.0, 420ms};
}

} // namespace

RootState::RootState(std::unique_ptr<VpnController> controller, QObject* parent)
    : QObject(parent), controller_(std::move(controller)), ambientAnimation_(ambientPeriod, ambientStep) {
    listener_ = controller_->addListener([this] { _handleStateChanged(); });

    globeAnimation_.setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(&globeAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        globe_ = value.toDouble();
        emit globeChanged();
    });

    QObject::connect(&ambientAnimation_, &AmbientClock::valueChanged, this, [this](double value) {
        ambient_ = value;
        emit ambientChanged();
    });
    ambientAnimation_.start();
    _handleStateChanged();
}

RootState::~RootState() {
    if (!disposed_) {
        controller_->removeListener(listener_);
        controller_->dispose();
    }
}

void RootState::_handleStateChanged() {
    const GlobeMove move = globeMoveFor(controller_->status());
    // Every notification rebuilds the screen; only a new target starts a new move, so the
    // 1 s ticker does not restart a move that is under way.
    if (move.target == globeTarget_ &&
        (globeAnimation_.state() != QAbstractAnimation::Stopped || globe_ == move.target)) {
        return;
    }
    globeTarget_ = move.target;
    globeAnimation_.stop();
    globeAnimation_.setStartValue(globe_);
    globeAnimation_.setEndValue(move.target);
    globeAnimation_.setDuration(static_cast<int>(move.duration.count()));
    globeAnimation_.start();
    if (clocksPaused_) {
        pause(globeAnimation_);
    }
}

void RootState::setClocksPaused(bool paused) {
    if (paused == clocksPaused_) {
        return;
    }
    clocksPaused_ = paused;
    paused ? pause(globeAnimation_) : resume(globeAnimation_);
    paused ? ambientAnimation_.pause() : ambientAnimation_.resume();
    emit clocksPausedChanged();
}

void RootState::pause(QVariantAnimation& clock) const {
    if (clock.state() == QAbstractAnimation::Running) {
        clock.pause();
    }
}

void RootState::resume(QVariantAnimation& clock) const {
    if (clock.state() == QAbstractAnimation::Paused) {
        clock.resume();
    }
}

QCoro::Task<> RootState::dispose() {
    if (disposed_) {
        co_return;
    }
    disposed_ = true;
    controller_->removeListener(listener_);
    globeAnimation_.stop();
    ambientAnimation_.stop();
    co_await controller_->disposeAndWait();
}

} // namespace quorvel
