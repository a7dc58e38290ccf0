#include "elevation/elevated_task.h"

namespace quorvel {

// Only Windows has a scheduler that starts a program with administrator rights without a prompt.
bool elevatedTaskSupported() {
    return false;
}

bool elevatedTaskRegistered() {
    return false;
}

bool runElevatedTask() {
    return false;
}

ElevatedRun runElevatedAndWait(const QString& /*program*/, const QStringList& /*arguments*/) {
    return ElevatedRun{ElevatedStart::Outcome::Failed, -1,
                       QStringLiteral("this system has no consent prompt for administrator rights")};
}

} // namespace quorvel
