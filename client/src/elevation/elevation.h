#pragma once

// Administrator rights of the running client, and starting the client again with them. On
// Windows application routing needs them (the TUN adapter); a daemon the client starts inherits
// the client's rights.

#include <QString>

namespace quorvel {

// Whether this process has administrator rights (an elevated token on Windows, root elsewhere).
bool clientIsElevated();

// Whether this system can start a program with administrator rights on the user's consent.
bool elevatedStartSupported();

struct ElevatedStart {
    enum class Outcome {
        Started,  // the new process runs with administrator rights
        Declined, // the user refused the consent prompt
        Failed,   // it could not be started; `message` says why
    };
    Outcome outcome = Outcome::Failed;
    QString message;
};

// Starts `program` with no arguments and administrator rights, asking the user's consent.
ElevatedStart startElevated(const QString& program);

} // namespace quorvel
