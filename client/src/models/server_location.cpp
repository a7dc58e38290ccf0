#include "models/server_location.h"

namespace quorvel {

const ServerLocation& ServerLocation::currentLocation() {
    static const ServerLocation location{QStringLiteral("Новосибирск"),
                                         QStringLiteral("Текущее местоположение"), QStringLiteral("🇷🇺")};
    return location;
}

const ServerLocation& ServerLocation::vpnServer() {
    static const ServerLocation location{QStringLiteral("Нидерланды"), QStringLiteral("VPN-сервер"),
                                         QStringLiteral("🇳🇱")};
    return location;
}

} // namespace quorvel
