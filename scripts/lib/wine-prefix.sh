# Sourced by the scripts that run Windows programs under Wine: one throwaway prefix per run, for a
# user of the caller's choosing, and its wineserver.
wine_bin=/usr/lib/wine

# Uses the prefix folder $1 for the user $2, with Wine's own messages and its offers to install
# Mono and Gecko off. An earlier run's wineserver of that prefix is ended, then the folder $3 (the
# prefix itself when not given; a folder that holds it) is emptied: nothing of an earlier run
# leaks in.
wine_use_prefix() {
    export WINEPREFIX=$1 USER=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    wine_stop
    rm -rf "${3:-$WINEPREFIX}"
    mkdir -p "$WINEPREFIX" # the wineserver keys its socket on this folder
}

# Ends the prefix's wineserver and every Wine program of it.
wine_stop() {
    "$wine_bin/wineserver" -k >/dev/null 2>&1 || true
}

# Starts the prefix: one wineserver serves the whole run, started first, detached from our output
# and persistent. A wineserver is started by whichever Wine program finds none, inherits that
# program's output and lives while any Wine program runs. Started by wineboot it ends 3 s after
# its last client, `wineserver -p` then refuses to touch the running one, and the next program to
# start Wine starts a new server holding that program's output: a caller reading that output (ctest
# waiting on a test's pipe) waits until every other Wine program has ended. Fails when the
# wineserver cannot start.
wine_start() {
    "$wine_bin/wineserver" -p >/dev/null 2>&1 </dev/null || return 1
    "$wine_bin/wine64" wineboot -i >/dev/null 2>&1 </dev/null
    "$wine_bin/wine64" cmd /c exit 0 >/dev/null 2>&1 </dev/null
}
