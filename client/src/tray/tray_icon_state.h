#pragma once

// What the tray icon tells about the connection, and the picture for each state. The pictures are
// variants of the program's icon embedded in the client's resources (drawn by
// assets/icons/make_app_icon.sh), so the installed program needs no files for them.

#include "controllers/vpn_controller.h"

#include <QString>

namespace quorvel {

enum class TrayIconState {
    Disconnected, // no tunnel: traffic leaves unprotected (the greyed icon)
    Connecting,   // a connect or a disconnect is under way: protection is not certain (amber badge)
    Connected,    // the backend confirmed the tunnel (green badge)
};

// A disconnect under way counts as connecting: until it ends the tunnel may or may not carry the
// traffic, which is neither of the certain states.
TrayIconState trayIconStateFor(VpnController::VpnStatus status);

// The resource path of the state's picture.
QString trayIconResource(TrayIconState state);

} // namespace quorvel
