#include "tray/tray_icon_state.h"

namespace quorvel {

TrayIconState trayIconStateFor(VpnController::VpnStatus status) {
    using VpnStatus = VpnController::VpnStatus;
    switch (status) {
    case VpnStatus::Disconnected:
        return TrayIconState::Disconnected;
    case VpnStatus::Connecting:
    case VpnStatus::Disconnecting:
        return TrayIconState::Connecting;
    case VpnStatus::Connected:
        return TrayIconState::Connected;
    }
    return TrayIconState::Disconnected;
}

QString trayIconResource(TrayIconState state) {
    switch (state) {
    case TrayIconState::Disconnected:
        return QStringLiteral(":/Quorvel/App/icons/tray_disconnected.ico");
    case TrayIconState::Connecting:
        return QStringLiteral(":/Quorvel/App/icons/tray_connecting.ico");
    case TrayIconState::Connected:
        return QStringLiteral(":/Quorvel/App/icons/tray_connected.ico");
    }
    return {};
}

} // namespace quorvel
