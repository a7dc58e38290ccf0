#pragma once

class QCoreApplication;

namespace quorvel {

// Turns the platform's requests to stop the program into an ordinary quit of the event loop,
// so the disposal after it still runs (disconnect, then the backend and the core ended).
void quitOnStopSignals(QCoreApplication& app);

} // namespace quorvel
