#pragma once

// Where a link handed to the client waits for the settings sheet. The sheet fills its fields from
// the controller's configuration, so a link is passed on only once the start-up has read that
// configuration (`initializing` is over); a sheet opened before would hand back the defaults with
// the link on "Сохранить". A newer link replaces one still waiting.

#include "controllers/vpn_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorvel {

class LinkInbox : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The inbox is made by the application")

public:
    explicit LinkInbox(VpnController* controller, QObject* parent = nullptr);

    // Takes a link that was checked to be one (`isOfferedLink`).
    void offer(const QString& link);
    bool holdsLink() const { return !waiting_.isEmpty(); }

signals:
    // The settings sheet is to open with this link in its field.
    void opened(const QString& link);

private:
    void passOn();

    QPointer<VpnController> controller_;
    QString waiting_;
};

} // namespace quorvel
