#pragma once

#include <QString>

namespace quorvel {

// The option the start with Windows passes: the window stays hidden, the tray icon shows.
inline const QString autostartOption = QStringLiteral("autostart");

// The client program: `quorvel_unified [--autostart] [--screenshots FOLDER] [LINK]`. Without arguments
// it shows the window and runs until the user quits through the tray or Ctrl+close; with
// --autostart it starts hidden in the tray (where the desktop has one). With --screenshots it
// walks through the connection states, writes one picture per state into FOLDER and quits.
// Leaving, also on SIGINT or SIGTERM, always disposes the controller, which stops the tunnel and
// the backend. A start while the user's client already runs shows that client's window and ends
// with status 0 (see single_instance.h). A `vless://` link as the one argument (as the system's
// link registration passes it) opens the settings sheet with the link in its field, in this client
// or in the one that runs (a start that passed its link on ends with status 1 when the running
// client did not confirm taking it); it is saved only when the user presses "Сохранить".
// Returns the process exit status.
int runClient(int argc, char** argv);

} // namespace quorvel
