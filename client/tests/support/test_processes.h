#pragma once

// Processes and folders of the tests, with one form per platform.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

namespace quorvel::testing {

// True while the process with that id runs.
bool processRuns(qint64 pid);

// True in a Windows program running under Wine.
bool runningUnderWine();

// Points the backend's data folder for programs started after it at a temporary folder, and
// puts the setting back when it goes. On POSIX: HOME and XDG_DATA_HOME. On Windows the local
// application-data folder is a shell-folder setting in the user's registry, so this is allowed
// under Wine only (the tests' throwaway prefix) and `isActive()` is false elsewhere.
class TemporaryDataHome {
public:
    TemporaryDataHome();
    ~TemporaryDataHome();
    TemporaryDataHome(const TemporaryDataHome&) = delete;
    TemporaryDataHome& operator=(const TemporaryDataHome&) = delete;

    bool isActive() const { return active_; }
    // Where the backend keeps its data folder "QuorvelUnified".
    QString localDataFolder() const;
    // A folder standing in for the system drive (QUORVEL_SYSTEM_DRIVE).
    QString systemDrive() const;

private:
    QTemporaryDir root_;
    bool active_ = false;
    QByteArray savedSetting_;
    unsigned long savedType_ = 0;
    bool hadSetting_ = false;
};

} // namespace quorvel::testing
