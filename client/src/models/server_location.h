#pragma once

// The place the home screen shows beside the address: the VPN server's while connected, where
// the user is otherwise. It is the place the backend's geolocation lookup gave for the public
// address (country, city and flag); while nothing is known it is only the role of the place
// ("VPN-сервер", "Текущее местоположение") with no name and no flag.

#include "models/backend_models.h"

#include <QMetaType>
#include <QObject>
#include <QString>

namespace quorvel {

struct ServerLocation {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(QString caption MEMBER caption CONSTANT)
    Q_PROPERTY(QString flag MEMBER flag CONSTANT)
    Q_PROPERTY(QString flagImage MEMBER flagImage CONSTANT)

public:
    QString name;      // "<city>, <country>", or the country alone; empty while nothing is known
    QString caption;   // the role: "VPN-сервер" or "Текущее местоположение"
    QString flag;      // the flag emoji of the country; empty when its code is not known
    QString flagImage; // "qrc:/..." of the embedded flag picture; empty when there is none

    // Shown while not connected and nothing is known.
    static const ServerLocation& currentLocation();
    // Shown while connected and nothing is known.
    static const ServerLocation& vpnServer();
    // The place of the last status report, in the role `connected` gives. A report of the other
    // connection state (the last one before a connect or a disconnect finished) describes
    // another place, so it counts as nothing known.
    static ServerLocation fromStatus(bool connected, const BackendStatus& report);
    // Where the user is, by the lookup of the direct address.
    static ServerLocation fromDirectAddress(const DirectAddress& address);

    bool operator==(const ServerLocation&) const = default;
};

// `code` in upper case when it is exactly two ASCII letters, otherwise empty. The code comes from
// outside and becomes part of a resource name: nothing else may pass.
QString validCountryCode(const QString& code);

// The flag emoji of a valid code (two regional indicator symbols); empty for any other text.
QString flagEmoji(const QString& code);

// "qrc:/..." of the embedded flag picture of a valid code; empty for any other text and for a
// code without a picture.
QString flagImageUrl(const QString& code);

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::ServerLocation)
