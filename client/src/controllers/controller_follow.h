#pragma once

#include "controllers/vpn_controller.h"

#include <QObject>
#include <QPointer>

namespace quorvel {

// Points a screen's view-model at `next`: the previous controller's signals to `model` are cut and
// `next`'s `changed` is relayed as the model's own. False when `next` is already followed, so the
// caller announces nothing.
template <typename Model>
bool followController(Model* model, QPointer<VpnController>& current, VpnController* next) {
    if (current == next) {
        return false;
    }
    if (current) {
        QObject::disconnect(current, nullptr, model, nullptr);
    }
    current = next;
    if (current) {
        QObject::connect(current, &VpnController::changed, model, &Model::changed);
    }
    return true;
}

} // namespace quorvel
