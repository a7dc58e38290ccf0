#pragma once

// The two fixed places the home screen shows: where the user is while not connected, and the VPN
// server while connected.

#include <QMetaType>
#include <QObject>
#include <QString>

namespace quorvel {

struct ServerLocation {
    Q_GADGET
    Q_PROPERTY(QString name MEMBER name CONSTANT)
    Q_PROPERTY(QString caption MEMBER caption CONSTANT)
    Q_PROPERTY(QString flag MEMBER flag CONSTANT)

public:
    QString name;
    QString caption;
    QString flag; // a flag emoji

    // Shown while not connected.
    static const ServerLocation& currentLocation();
    // Shown while connected.
    static const ServerLocation& vpnServer();

    bool operator==(const ServerLocation&) const = default;
};

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::ServerLocation)
