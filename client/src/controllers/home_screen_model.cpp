/*
 * Turns the state of the followed controller into the texts and flags the home screen shows,
 * worked out afresh at each call. A new controller, or `changed` from the current one, raises this
 * model's `changed`, upon which bindings read the getters again. Reads of the controller check the
 * QPointer first, because it turns null when the controller is destroyed; the fallbacks then
 * describe a disconnected client. Toggle requests go the other way, to the controller, which
 * reports the outcome through the same signal.
 */
#include "controllers/home_screen_model.h"

#include "controllers/controller_follow.h"

namespace quorvel {

using VpnStatus = VpnController::VpnStatus;

HomeScreenModel::HomeScreenModel(QObject* parent) : QObject(parent) {}

HomeScreenModel::HomeScreenModel(VpnController* controller, QObject* parent) : HomeScreenModel(parent) {
    setController(controller);
}

// Giving the same controller twice raises nothing; going to null does, so that the fallbacks are
// drawn.
void HomeScreenModel::setController(VpnController* controller) {
    if (followController(this, controller_, controller)) {
        emit changed();
    }
}

// The controller repeats the check for a running sequence, since its `connect()` starts only from
// Disconnected.
void HomeScreenModel::toggleConnection() {
    if (controller_ && !busy()) {
        controller_->requestToggleConnection();
    }
}

VpnStatus HomeScreenModel::status() const {
    return controller_ ? controller_->status() : VpnStatus::Disconnected;
}

bool HomeScreenModel::busy() const {
    return controller_ && controller_->busy();
}

bool HomeScreenModel::isConnected() const {
    return status() == VpnStatus::Connected;
}

bool HomeScreenModel::isConnecting() const {
    return status() == VpnStatus::Connecting;
}

QString HomeScreenModel::connectionLabel() const {
    switch (status()) {
    case VpnStatus::Connecting:
        return QStringLiteral("ПОДКЛЮЧЕНИЕ...");
    case VpnStatus::Disconnecting:
        return QStringLiteral("ОТКЛЮЧЕНИЕ...");
    case VpnStatus::Connected:
        return QStringLiteral("ОТКЛЮЧИТЬ");
    // Breaks out to the common return, so a missing controller, whose status reads Disconnected,
    // gets the same label.
    case VpnStatus::Disconnected:
        break;
    }
    return QStringLiteral("ПОДКЛЮЧИТЬ");
}

QString HomeScreenModel::badgeText() const {
    switch (status()) {
    case VpnStatus::Connecting:
        return QStringLiteral("Подключаемся...");
    case VpnStatus::Disconnecting:
        return QStringLiteral("Отключаемся...");
    case VpnStatus::Connected:
        return QStringLiteral("Безопасное подключение");
    case VpnStatus::Disconnected:
        break;
    }
    // Disconnected alone does not say that the state is known: until the controller has finished
    // its start-up, or while there is none, the badge says that it is still checking.
    const bool initializing = !controller_ || controller_->initializing();
    return initializing ? QStringLiteral("Проверяем состояние...") : QStringLiteral("Не защищено");
}

// Without a controller, zero seconds give "00:00:00".
QString HomeScreenModel::elapsedText() const {
    return VpnController::_formatElapsed(controller_ ? controller_->elapsed() : std::chrono::seconds(0));
}

QString HomeScreenModel::ip() const {
    return controller_ ? controller_->ip() : unavailableIp;
}

QString HomeScreenModel::message() const {
    return controller_ ? controller_->message() : QString();
}

QString HomeScreenModel::pingText() const {
    return controller_ ? QString::number(controller_->pingMs()) + QStringLiteral(" ms") : QString();
}

QString HomeScreenModel::receivedTraffic() const {
    return controller_ ? controller_->receivedTraffic() : QString();
}

QString HomeScreenModel::sentTraffic() const {
    return controller_ ? controller_->sentTraffic() : QString();
}

bool HomeScreenModel::routeUsable() const {
    return controller_ && (!controller_->isSelectedAppsMode() || controller_->appRoutingReady());
}

QString HomeScreenModel::routingTitle() const {
    return controller_ ? controller_->routingTitle() : QString();
}

ServerLocation HomeScreenModel::location() const {
    return controller_ ? controller_->activeLocation() : ServerLocation{};
}

QString HomeScreenModel::locationTitle() const {
    const ServerLocation shown = location();
    if (shown.name.isEmpty()) {
        return {};
    }
    // The picture stands for the emoji: Windows draws flag emoji as two letters.
    if (!shown.flagImage.isEmpty() || shown.flag.isEmpty()) {
        return shown.name;
    }
    return shown.name + u' ' + shown.flag;
}

QString HomeScreenModel::locationCaption() const {
    return location().caption;
}

QString HomeScreenModel::locationSummary() const {
    const ServerLocation shown = location();
    if (shown.name.isEmpty()) {
        return shown.caption;
    }
    return shown.name + QStringLiteral(" • ") + shown.caption;
}

QString HomeScreenModel::locationFlagSource() const {
    return location().flagImage;
}

} // namespace quorvel
