#include "links/link_inbox.h"

#include <utility>

namespace quorvel {

LinkInbox::LinkInbox(VpnController* controller, QObject* parent) : QObject(parent), controller_(controller) {
    QObject::connect(controller_, &VpnController::changed, this, &LinkInbox::passOn);
}

void LinkInbox::offer(const QString& link) {
    waiting_ = link;
    passOn();
}

void LinkInbox::passOn() {
    if (waiting_.isEmpty() || !controller_ || controller_->initializing()) {
        return;
    }
    emit opened(std::exchange(waiting_, QString()));
}

} // namespace quorvel
