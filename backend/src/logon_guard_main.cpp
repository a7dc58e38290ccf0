// The logon guard: run once at the user's next logon while the system proxy was on (the backend
// sets the RunOnce entry). A windowless program on Windows, so nothing flashes on the screen; it
// cleans up after a session that ended with the tunnel up and exits. Its outcome goes to the
// backend's log; the exit status is 0 after a clean-up, 1 otherwise.

#include "core_process.h"

int main() {
    return quorvel::clean_up_at_logon() ? 0 : 1;
}
