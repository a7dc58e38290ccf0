#pragma once

// Ending processes by image name, which the client does when it stops its backend for good. On
// Windows this runs `taskkill /IM <name> /F`. Elsewhere a stand-in ends only processes of the
// current user whose executable file carries exactly that name, never another user's process
// and never the client itself.

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>

namespace quorvel {

class ProcessKiller {
public:
    virtual ~ProcessKiller() = default;

    // Ends every process of that image name and returns when that is done. Never fails: the
    // caller goes on whatever happened.
    virtual QCoro::Task<> endByImageName(QString imageName) = 0;
};

// The implementation for the platform the client runs on.
std::shared_ptr<ProcessKiller> platformProcessKiller();

} // namespace quorvel
