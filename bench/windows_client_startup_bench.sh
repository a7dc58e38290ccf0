#!/usr/bin/env bash
# The Windows client's start-up and idle figures under Wine, beside those of its floor and beside
# client_startup_bench's Linux ones: the packaged folder of scripts/package-windows (the shipped
# build) in a fresh Wine prefix, on Xvfb. The floor is the same bare Qt Quick window as on Linux
# (bench/client/floor), built here against the same Qt kit and run from the same folder. For each
# program, started in turns: time from the start to its "Quorvel VPN" window being on the screen
# (under Wine the window appears when the first frame is drawn), and the resident memory of its
# process once idle (Wine's own loader and libraries included); medians of several starts. The
# prefix, its wineserver and desktop are started before the first measurement. Figures only.
#   bench/windows_client_startup_bench.sh [FOLDER]     default: build/package-windows/Quorvel
# The Qt kit is QUORVEL_WINDOWS_QT, else the one scripts/unpack-windows-qt unpacks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "${1:-$root/build/package-windows/Quorvel}" && pwd)
floor_build="$root/build/mingw-floor"
starts=${QUORVEL_BENCH_STARTS:-5}
idle_seconds=${QUORVEL_BENCH_SAMPLE_SECONDS:-10}
window_limit=60

if [ -z "${QUORVEL_BENCH_INSIDE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    export QUORVEL_BENCH_INSIDE=1
    exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$folder"
fi

# The floor, built once against the kit the package was made with.
kit=${QUORVEL_WINDOWS_QT-$("$root/scripts/unpack-windows-qt")}
[ -n "$kit" ] || { echo "windows_client_startup_bench: no Qt kit for Windows to build the floor with" >&2; exit 1; }
cmake -S "$root/bench/client/floor" -B "$floor_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64.cmake" -DQUORVEL_WINDOWS_QT="$kit" >/dev/null
cmake --build "$floor_build" >/dev/null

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
x86_64-w64-mingw32-strip -o "$WINEPREFIX/drive_c/Quorvel/client_startup_floor.exe" \
    "$floor_build/client_startup_floor.exe"
declare -A paths=([floor]="$WINEPREFIX/drive_c/Quorvel/client_startup_floor.exe"
    [client]="$WINEPREFIX/drive_c/Quorvel/quorvel_unified.exe")

window_shown() {
    local windows
    windows=$(xwininfo -root -tree 2>/dev/null) && [[ $windows == *'"Quorvel VPN"'* ]]
}
now_ms() { date +%s%3N; }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

declare -A times=() memory=()
# One start: the time until the window is on the screen, then the resident memory once idle.
measure_start() {
    local name=$1 start pid deadline
    start=$(now_ms)
    "$wine_bin/wine64" "${paths[$name]}" >/dev/null 2>&1 </dev/null &
    pid=$!
    deadline=$((SECONDS + window_limit))
    until window_shown; do
        [ $SECONDS -lt $deadline ] || { echo "no window of $name within $window_limit s" >&2; exit 1; }
        sleep 0.02
    done
    times[$name]+="$(($(now_ms) - start)) "
    sleep "$idle_seconds"
    memory[$name]+="$(awk '/^VmRSS:/ {printf "%d", $2 / 1024}' "/proc/$pid/status") "
    # Ends the program and the daemon the client started, as the uninstaller does (only this
    # prefix's).
    "$wine_bin/wine64" taskkill /IM "$(basename "${paths[$name]}")" /F >/dev/null 2>&1 </dev/null || true
    "$wine_bin/wine64" taskkill /IM quorvel_backend.exe /F >/dev/null 2>&1 </dev/null || true
    wait "$pid" 2>/dev/null || true
    while window_shown; do sleep 0.1; done
}

# In turns, the first of each pair alternating.
for round in $(seq "$starts"); do
    if [ $((round % 2)) -eq 1 ]; then order=(floor client); else order=(client floor); fi
    for name in "${order[@]}"; do measure_start "$name"; done
done
declare -A time_median=()
for name in floor client; do
    read -r -a list <<<"${times[$name]}"
    time_median[$name]=$(median "${list[@]}")
    echo "$name under Wine: window shown in ${time_median[$name]} ms (median of $starts: ${list[*]})"
    read -r -a list <<<"${memory[$name]}"
    echo "$name under Wine: resident memory after ${idle_seconds} s idle: $(median "${list[@]}") MB (median of $starts: ${list[*]})"
done
awk -v c="${time_median[client]}" -v f="${time_median[floor]}" \
    'BEGIN {printf "client against the floor under Wine: window shown in %.2fx the time\n", c / f}'
