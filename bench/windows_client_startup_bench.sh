#!/usr/bin/env bash
# The Windows client's start-up and idle figures under Wine, beside client_startup_bench's Linux
# ones: the packaged folder of scripts/package-windows (the shipped build) in a fresh Wine prefix,
# on Xvfb. Time from the start of the program to its "Quorvel VPN" window being on the screen
# (median of several starts; under Wine the window appears when the first frame is drawn), and the
# resident memory of the client's process once idle (Wine's own loader and libraries included).
# The prefix, its wineserver and desktop are started before the first measurement. Figures only.
#   bench/windows_client_startup_bench.sh [FOLDER]     default: build/package-windows/Quorvel
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "${1:-$root/build/package-windows/Quorvel}" && pwd)
starts=${QUORVEL_BENCH_STARTS:-5}
idle_seconds=${QUORVEL_BENCH_SAMPLE_SECONDS:-10}
window_limit=60

if [ -z "${QUORVEL_BENCH_INSIDE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    export QUORVEL_BENCH_INSIDE=1
    exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$folder"
fi

work=$(mktemp -d /tmp/quorvel-wine-bench.XXXXXX)
source "$root/scripts/lib/wine-prefix.sh"
wine_use_prefix "$work/prefix" "Замер"
unset WINEPATH QT_PLUGIN_PATH QML_IMPORT_PATH
xvfb_pid=""
cleanup() {
    wine_stop
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] || sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
wine_start || { echo "windows_client_startup_bench: cannot start a wineserver for $WINEPREFIX" >&2; exit 1; }
cp -r "$folder" "$WINEPREFIX/drive_c/Quorvel"
client="$WINEPREFIX/drive_c/Quorvel/quorvel_unified.exe"
backend="$WINEPREFIX/drive_c/Quorvel/quorvel_backend.exe"

window_shown() {
    local windows
    windows=$(xwininfo -root -tree 2>/dev/null) && [[ $windows == *'"Quorvel VPN"'* ]]
}
now_ms() { date +%s%3N; }

times=()
for run in $(seq "$starts"); do
    start=$(now_ms)
    "$wine_bin/wine64" "$client" >/dev/null 2>&1 </dev/null &
    pid=$!
    deadline=$((SECONDS + window_limit))
    until window_shown; do
        [ $SECONDS -lt $deadline ] || { echo "no window within $window_limit s" >&2; exit 1; }
        sleep 0.02
    done
    times+=($(($(now_ms) - start)))
    if [ "$run" -eq "$starts" ]; then
        sleep "$idle_seconds"
        rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    fi
    # Ends the client and the daemon it started, as the uninstaller does (only this prefix's).
    "$wine_bin/wine64" taskkill /IM quorvel_unified.exe /F >/dev/null 2>&1 </dev/null || true
    "$wine_bin/wine64" taskkill /IM quorvel_backend.exe /F >/dev/null 2>&1 </dev/null || true
    wait "$pid" 2>/dev/null || true
    while window_shown; do sleep 0.1; done
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo "windows client under Wine: window shown in ${median} ms (median of $starts: ${times[*]})"
echo "windows client under Wine: resident memory after ${idle_seconds} s idle: $((rss_kb / 1024)) MB"
