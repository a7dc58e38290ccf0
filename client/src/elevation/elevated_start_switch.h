#pragma once

// "Режим приложений без запроса прав": application routing without a consent prompt at every
// start. Turning it on runs the backend once with administrator rights (one consent prompt) to
// register the user's elevated-start task; from then on the client starts that task instead of a
// daemon of its own, and no longer offers the restart with administrator rights. Turning it off
// runs the backend elevated once more to remove the task. Offered beside the note on application
// routing, where Windows has such a task.
//
// The screens reach the one instance that the application installs as a QML singleton.

#include "elevation/elevated_task.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace quorvel {

inline const QString elevatedStartLabel = QStringLiteral("Режим приложений без запроса прав");
inline const QString elevatedStartExplanation = QStringLiteral(
    "Один запрос прав администратора сейчас, дальше режим приложений и запуск вместе с Windows "
    "работают без него.");
inline const QString elevatedStartFailedPrefix =
    QStringLiteral("Не удалось изменить режим приложений без запроса прав: ");
inline const QString registerElevatedTaskCommand = QStringLiteral("register-elevated-task");
inline const QString unregisterElevatedTaskCommand = QStringLiteral("unregister-elevated-task");

class ElevatedStartSwitch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool offered READ offered CONSTANT)
    Q_PROPERTY(bool enabled READ enabled NOTIFY enabledChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)

public:
    struct Hooks {
        // Whether the task is registered now; none where the system has no such task.
        std::function<bool()> registered;
        // Runs the backend with these arguments and administrator rights and waits for its end;
        // called on a thread of its own.
        std::function<ElevatedRun(QStringList)> runBackendElevated;
    };

    explicit ElevatedStartSwitch(Hooks hooks, QObject* parent = nullptr);
    ~ElevatedStartSwitch() override;

    // The instance the screens see: the one installed last, or one that offers nothing.
    static ElevatedStartSwitch* create(QQmlEngine* engine, QJSEngine* scriptEngine);
    void install();

    bool offered() const { return offered_; }
    bool enabled() const { return enabled_; }
    bool busy() const { return busy_; }
    QString failure() const { return failure_; }
    QString label() const { return elevatedStartLabel; }
    QString explanation() const { return elevatedStartExplanation; }

    // Registers or removes the task; nothing while a change is under way or when it is not offered.
    Q_INVOKABLE void setEnabled(bool on);

signals:
    void enabledChanged();
    void busyChanged();
    void failureChanged();

private:
    void finish(const ElevatedRun& run);
    void setBusy(bool busy);
    void setFailure(QString failure);

    Hooks hooks_;
    bool offered_;
    bool enabled_;
    bool busy_ = false;
    QString failure_;
};

} // namespace quorvel
