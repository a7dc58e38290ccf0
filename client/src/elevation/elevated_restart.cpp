#include "elevation/elevated_restart.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace quorvel {

namespace {

QPointer<ElevatedRestart>& installedInstance() {
    static QPointer<ElevatedRestart> instance;
    return instance;
}

} // namespace

ElevatedRestart::ElevatedRestart(bool elevated, Launcher launcher, QObject* parent)
    : QObject(parent), elevated_(elevated), offered_(!elevated && launcher), launcher_(std::move(launcher)) {}

void ElevatedRestart::setElevatedTaskRegistered(bool registered) {
    taskRegistered_ = registered;
    updateOffered();
}

void ElevatedRestart::updateOffered() {
    const bool offered = !elevated_ && launcher_ && !taskRegistered_;
    if (offered != offered_) {
        offered_ = offered;
        emit offeredChanged();
    }
}

ElevatedRestart::~ElevatedRestart() {
    if (installedInstance() == this) {
        installedInstance() = nullptr;
    }
}

ElevatedRestart* ElevatedRestart::create(QQmlEngine* engine, QJSEngine* /*scriptEngine*/) {
    if (ElevatedRestart* installed = installedInstance()) {
        // Owned by the application, which outlives the screens.
        QJSEngine::setObjectOwnership(installed, QJSEngine::CppOwnership);
        return installed;
    }
    // Screens loaded without an application (tests of single screens): nothing is offered. The
    // engine owns and deletes this one.
    return new ElevatedRestart(false, Launcher(), engine);
}

void ElevatedRestart::install() {
    installedInstance() = this;
}

void ElevatedRestart::restart() {
    if (!offered_) {
        return;
    }
    const ElevatedStart start = launcher_();
    switch (start.outcome) {
    case ElevatedStart::Outcome::Started:
        setFailure(QString());
        emit restarting();
        return;
    case ElevatedStart::Outcome::Declined:
        // The user's own choice: this client simply goes on.
        setFailure(QString());
        return;
    case ElevatedStart::Outcome::Failed:
        setFailure(elevatedRestartFailedPrefix + start.message);
        return;
    }
}

void ElevatedRestart::setFailure(QString failure) {
    if (failure_ != failure) {
        failure_ = std::move(failure);
        emit failureChanged();
    }
}

} // namespace quorvel
