#include "elevation/elevated_start_switch.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>
#include <thread>

namespace quorvel {

namespace {

QPointer<ElevatedStartSwitch>& installedInstance() {
    static QPointer<ElevatedStartSwitch> instance;
    return instance;
}

} // namespace

ElevatedStartSwitch::ElevatedStartSwitch(Hooks hooks, QObject* parent)
    : QObject(parent), hooks_(std::move(hooks)), offered_(hooks_.registered && hooks_.runBackendElevated),
      enabled_(hooks_.registered && hooks_.registered()) {}

ElevatedStartSwitch::~ElevatedStartSwitch() {
    if (installedInstance() == this) {
        installedInstance() = nullptr;
    }
}

ElevatedStartSwitch* ElevatedStartSwitch::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/) {
    if (ElevatedStartSwitch* installed = installedInstance()) {
        QJSEngine::setObjectOwnership(installed, QJSEngine::CppOwnership);
        return installed;
    }
    return new ElevatedStartSwitch(Hooks{}, engine);
}

void ElevatedStartSwitch::install() {
    installedInstance() = this;
}

void ElevatedStartSwitch::setEnabled(bool on) {
    if (!offered_ || busy_ || on == enabled_) {
        return;
    }
    setBusy(true);
    const QStringList arguments{on ? registerElevatedTaskCommand : unregisterElevatedTaskCommand};
    // The consent prompt and the copy take seconds: the UI goes on meanwhile.
    QPointer<ElevatedStartSwitch> self(this);
    std::thread([self, run = hooks_.runBackendElevated, arguments] {
        const ElevatedRun result = run(arguments);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, result] {
                if (self) {
                    self->finish(result);
                }
            },
            Qt::QueuedConnection);
    }).detach();
}

void ElevatedStartSwitch::finish(const ElevatedRun& run) {
    switch (run.outcome) {
    case ElevatedStart::Outcome::Declined:
        setFailure(QString()); // the user's own choice
        break;
    case ElevatedStart::Outcome::Failed:
        setFailure(elevatedStartFailedPrefix + run.message);
        break;
    case ElevatedStart::Outcome::Started:
        setFailure(run.exitCode == 0
                       ? QString()
                       : elevatedStartFailedPrefix +
                             QStringLiteral("backend завершился с кодом %1, причина в backend.log")
                                 .arg(run.exitCode));
        break;
    }
    const bool registered = hooks_.registered();
    if (registered != enabled_) {
        enabled_ = registered;
        emit enabledChanged();
    }
    setBusy(false);
}

void ElevatedStartSwitch::setBusy(bool busy) {
    if (busy_ != busy) {
        busy_ = busy;
        emit busyChanged();
    }
}

void ElevatedStartSwitch::setFailure(QString failure) {
    if (failure_ != failure) {
        failure_ = std::move(failure);
        emit failureChanged();
    }
}

} // namespace quorvel
