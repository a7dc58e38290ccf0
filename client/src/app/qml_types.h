#pragma once

// Types of the other client libraries as the QML module sees them, so that screens can name the
// controller's type and its enumerations.

#include "controllers/vpn_controller.h"

#include <QtQml/qqmlregistration.h>

namespace quorvel {

struct VpnControllerForeign {
    Q_GADGET
    QML_FOREIGN(quorvel::VpnController)
    QML_NAMED_ELEMENT(VpnController)
    QML_UNCREATABLE("The controller is owned by the root state")
};

} // namespace quorvel
