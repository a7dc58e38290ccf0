#pragma once

// The user's elevated-start task, which the backend registers from one elevated run
// ("register-elevated-task") and which starts the backend's daemon with administrator rights
// without a consent prompt: the client asks whether it is there, runs it on demand (the user's own
// task needs no prompt), and runs the backend elevated, once, to register or remove it.

#include "elevation/elevation.h"

#include <QString>
#include <QStringList>

namespace quorvel {

// Whether this system has such a task (Windows' Task Scheduler).
bool elevatedTaskSupported();

// Whether the current user's task is registered.
bool elevatedTaskRegistered();

// Starts the current user's task now; false when there is none or it could not be started.
bool runElevatedTask();

// What an elevated run of a program that was waited for left.
struct ElevatedRun {
    ElevatedStart::Outcome outcome = ElevatedStart::Outcome::Failed;
    int exitCode = -1; // when it started: its exit code
    QString message;   // when it failed to start: why
};

// Runs `program` with `arguments` and administrator rights, asking the user's consent, without a
// window of its own, and waits for it to end. Blocks the calling thread.
ElevatedRun runElevatedAndWait(const QString& program, const QStringList& arguments);

} // namespace quorvel
