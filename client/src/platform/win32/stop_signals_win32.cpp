#include "instance/stop_signals.h"

#include <QCoreApplication>

namespace quorvel {

// A windowed program on Windows has no console signals to catch; the end of the user's session
// reaches Qt as a close of the application, which already leaves the event loop normally.
void quitOnStopSignals(QCoreApplication& /*app*/) {}

} // namespace quorvel
