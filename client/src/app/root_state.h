#pragma once

// The state of the application element the shell shows: it owns the one `VpnController` and the
// two clocks that drive the home screen's animation. `globe` follows the connection state
// (eased to a target per state, at the display rate while it moves); `ambient` runs from 0 to 1
// every 4 s for ever, in steps of a fifth of a second. Both clocks stand still while the
// window is hidden, when there is nothing to draw.

#include "app/ambient_clock.h"
#include "controllers/vpn_controller.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>
#include <memory>

namespace quorvel {

class RootState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The root state is created by the application")
    Q_PROPERTY(quorvel::VpnController* controller READ controller CONSTANT)
    Q_PROPERTY(double globe READ globe NOTIFY globeChanged)
    Q_PROPERTY(double ambient READ ambient NOTIFY ambientChanged)
    Q_PROPERTY(bool clocksPaused READ clocksPaused NOTIFY clocksPausedChanged)

public:
    // Takes ownership of the controller.
    explicit RootState(std::unique_ptr<VpnController> controller, QObject* parent = nullptr);
    ~RootState() override;

    VpnController* controller() const { return controller_.get(); }
    double globe() const { return globe_; }
    double ambient() const { return ambient_; }
    bool clocksPaused() const { return clocksPaused_; }

    // The clocks themselves, for tests and for pausing.
    const QVariantAnimation& globeAnimation() const { return globeAnimation_; }
    const AmbientClock& ambientAnimation() const { return ambientAnimation_; }

    // Stops or resumes both clocks where they stand.
    void setClocksPaused(bool paused);

    // Moves the globe clock to the target of the controller's state.
    void _handleStateChanged();

    // Stops the clocks and disposes the controller, which stops the tunnel and the backend; ends
    // when that is done. Runs once; later calls return at once.
    QCoro::Task<> dispose();

signals:
    void globeChanged();
    void ambientChanged();
    void clocksPausedChanged();

private:
    void pause(QVariantAnimation& clock) const;
    void resume(QVariantAnimation& clock) const;

    std::unique_ptr<VpnController> controller_;
    VpnController::ListenerId listener_ = 0;
    QVariantAnimation globeAnimation_;
    AmbientClock ambientAnimation_;
    double globe_ = 0;
    double ambient_ = 0;
    double globeTarget_ = 0;
    bool clocksPaused_ = false;
    bool disposed_ = false;
};

} // namespace quorvel
