#pragma once

// "Перезапустить с правами администратора": offered beside the note on application routing
// while this client lacks administrator rights and the system can start it with them. A restart
// starts a new client with those rights (which then starts a daemon with them) and ends this one
// through its usual exit sequence; when the user refuses the consent prompt nothing changes, and
// when the start fails the reason is shown.
//
// The screens reach the one instance that the application installs as a QML singleton.

#include "elevation/elevation.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace quorvel {

inline const QString elevatedRestartLabel = QStringLiteral("Перезапустить с правами администратора");
inline const QString elevatedRestartFailedPrefix =
    QStringLiteral("Не удалось перезапустить с правами администратора: ");

class ElevatedRestart : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool offered READ offered NOTIFY offeredChanged)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)

public:
    // Starts the new client; called only while the restart is offered.
    using Launcher = std::function<ElevatedStart()>;

    // Offered when a launcher is given, this client is not elevated yet, and the user's
    // elevated-start task is not registered: with it, the client's daemon has the rights already.
    ElevatedRestart(bool elevated, Launcher launcher, QObject* parent = nullptr);
    ~ElevatedRestart() override;

    // The instance the screens see: the one installed last, or one that offers nothing.
    static ElevatedRestart* create(QQmlEngine* engine, QJSEngine* scriptEngine);
    // Makes this the instance of screens loaded from now on, until it is destroyed.
    void install();

    bool offered() const { return offered_; }
    QString label() const { return elevatedRestartLabel; }
    QString failure() const { return failure_; }

    Q_INVOKABLE void restart();

    // Follows "Режим приложений без запроса прав": while the task is there, no restart is offered.
    void setElevatedTaskRegistered(bool registered);

signals:
    // The new client runs: this one should end.
    void restarting();
    void failureChanged();
    void offeredChanged();

private:
    void setFailure(QString failure);

    void updateOffered();

    bool elevated_;
    bool taskRegistered_ = false;
    bool offered_;
    Launcher launcher_;
    QString failure_;
};

} // namespace quorvel
