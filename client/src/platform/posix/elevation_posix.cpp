#include "elevation/elevation.h"

#include <unistd.h>

namespace quorvel {

bool clientIsElevated() {
    return ::geteuid() == 0;
}

// Only Windows has a consent prompt to start a program with administrator rights.
bool elevatedStartSupported() {
    return false;
}

ElevatedStart startElevated(const QString& /*program*/) {
    return ElevatedStart{ElevatedStart::Outcome::Failed,
                         QStringLiteral("this system has no consent prompt for administrator rights")};
}

} // namespace quorvel
