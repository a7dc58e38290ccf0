#pragma once

// The `status` command: gives the watchdog its chance, reconciles the recorded state and the
// system proxy with reality, and reports one `StatusReport`.

#include "app_config.h"
#include "command.h"
#include "result.h"
#include "status_report.h"

namespace quorvel {

// Whether the core can be found where connect would take it from (the core carries its own TUN
// driver library); a core in the fixed folders under the system drive counts only when it may be
// trusted (see `fixed_entry_trusted`). False when the runtime folder cannot be resolved.
bool runtime_installed();

// The report. The repairs (watchdog, clearing a dead connection, switching the proxy) run only
// when no other command holds the tunnel lock; while a connect or disconnect is under way the
// report is built from what is stored, and nothing is changed.
Result<StatusReport> build_status_report();

// The command "status": {"status": <report>}.
CommandResult status_command(const Arguments& arguments);

} // namespace quorvel
