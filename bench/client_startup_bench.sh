#!/usr/bin/env bash
# The desktop client's start-up and idle figures beside those of its floor, measured in one run on
# the real program under Xvfb with a tray host. The floor (client_startup_floor) is a bare Qt Quick
# window with the client's title, size and colour, two lines of text and the same software scene
# graph: what any Qt Quick program of that window costs. For each program: time from the start of
# its process to its first frame on the screen, and resident memory once idle (medians of several
# starts, the two programs started in turns); then CPU while shown and idle and while hidden
# (the window closed: the client hides to the tray). Goals: the client's window on screen within
# 1.2x the floor's time, idle memory at most 45 MB, hidden CPU under 0.5 % of a core.
#
# Copied into the build's bench folder as client_startup_bench; run it with scripts/bench. As
# root it moves into a loopback-only network namespace; every folder of the user points at a
# temporary folder, and the stand-in core is installed so the client starts up without work.
# QUORVEL_BENCH_BASELINE names another build of the client (an earlier one, say), measured as a
# third program in the same turns.
set -euo pipefail
bench_dir=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$bench_dir/.." && pwd)
client="$build/client/quorvel_unified"
floor="$build/bench/client_startup_floor"
starts=${QUORVEL_BENCH_STARTS:-5}
sample_seconds=${QUORVEL_BENCH_SAMPLE_SECONDS:-10}
# How long a started program is left alone before its memory is read: the client's start-up
# sequence with the backend is over by then.
idle_seconds=${QUORVEL_BENCH_IDLE_SECONDS:-5}

if [ -z "${QUORVEL_BENCH_INSIDE:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    export QUORVEL_BENCH_INSIDE=1
    exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/quorvel-bench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_DATA_HOME="$work/local" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
export QUORVEL_SYSTEM_DRIVE="$work/drive" QUORVEL_INTERNET_SETTINGS_DIR="$work/internet-settings"
mkdir -p "$HOME" "$XDG_DATA_HOME/QuorvelUnified/runtime" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" \
    "$QUORVEL_SYSTEM_DRIVE" "$QUORVEL_INTERNET_SETTINGS_DIR"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
cp "$build/tools/stand_in_core/stand_in_core" "$XDG_DATA_HOME/QuorvelUnified/runtime/sing-box.exe"
: >"$XDG_DATA_HOME/QuorvelUnified/runtime/wintun.dll"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] || sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
trayer --edge top --align right --height 24 >/dev/null 2>&1 &
pids+=($!)
sleep 1

export QT_LOGGING_RULES="quorvel.shell.debug=true"
export QT_MESSAGE_PATTERN="%{time boot} %{category} %{message}"
ticks=$(getconf CLK_TCK)
declare -A time_median=() memory_median=()

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Percent of one core used by the process over the sampling time.
cpu_percent() {
    local before after
    before=$(cpu_ticks "$1")
    sleep "$sample_seconds"
    after=$(cpu_ticks "$1")
    awk -v d=$((after - before)) -v t="$ticks" -v s="$sample_seconds" 'BEGIN {printf "%.2f", 100 * d / t / s}'
}
rss_mb() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# Starts PROGRAM with its log in $work/NAME.log and waits for its first frame; sets program_pid
# and started_at (the monotonic clock just before the program's own code runs, in seconds).
start_program() {
    local name=$1 program=$2
    : >"$work/$name.log"
    # The stamp is taken in the process that then becomes the program, so the time counts the
    # program's loading and nothing of the shell's.
    python3 -c 'import os, sys, time
with open(sys.argv[1], "w") as f:
    f.write("%.4f" % time.clock_gettime(time.CLOCK_MONOTONIC))
os.execv(sys.argv[2], sys.argv[2:])' "$work/$name.started" "$program" 2>"$work/$name.log" &
    program_pid=$!
    for _ in $(seq 400); do
        grep -q "first frame shown" "$work/$name.log" && return 0
        sleep 0.025
    done
    echo "client_startup_bench: no first frame from $name" >&2
    cat "$work/$name.log" >&2
    return 1
}
stop_program() {
    kill -TERM "$program_pid"
    wait "$program_pid" || true
}

# Seconds from the program's start to its first-frame line (stamped with the same monotonic
# clock, QT_MESSAGE_PATTERN's "time boot").
first_frame_seconds() {
    local name=$1 started shown
    started=$(cat "$work/$name.started")
    shown=$(awk '/first frame shown/ {print $1; exit}' "$work/$name.log")
    awk -v s="$started" -v f="$shown" 'BEGIN {printf "%.3f", f - s}'
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR + 1) / 2)]}'; }

# Sends the window manager's close request (WM_DELETE_WINDOW) to the client's window, as the
# window's close button does; the client hides to the tray.
close_window() {
    python3 - "$1" <<'EOF'
import ctypes, ctypes.util, sys
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XDefaultRootWindow.restype = ctypes.c_ulong
for f in (x.XInternAtom, x.XDefaultRootWindow, x.XGetWindowProperty, x.XQueryTree, x.XSendEvent, x.XFlush, x.XFree, x.XCloseDisplay):
    f.argtypes = None
display = x.XOpenDisplay(None)
pid_atom = x.XInternAtom(ctypes.c_void_p(display), b"_NET_WM_PID", True)
protocols = x.XInternAtom(ctypes.c_void_p(display), b"WM_PROTOCOLS", False)
delete = x.XInternAtom(ctypes.c_void_p(display), b"WM_DELETE_WINDOW", False)

def window_pid(window):
    kind, fmt = ctypes.c_ulong(), ctypes.c_int()
    count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    if x.XGetWindowProperty(ctypes.c_void_p(display), ctypes.c_ulong(window), ctypes.c_ulong(pid_atom), ctypes.c_long(0), ctypes.c_long(1), 0, ctypes.c_ulong(0),
                            ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after), ctypes.byref(data)) != 0 or not data.value:
        return None
    pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if count.value else None
    x.XFree(data)
    return pid

def children(window):
    root, parent, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    x.XQueryTree(ctypes.c_void_p(display), ctypes.c_ulong(window), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n))
    result = [kids[i] for i in range(n.value)]
    if kids:
        x.XFree(kids)
    return result

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

target = int(sys.argv[1])
sent = 0
for window in children(x.XDefaultRootWindow(ctypes.c_void_p(display))):
    if window_pid(window) != target:
        continue
    event = Event()
    event.client.type = 33  # ClientMessage
    event.client.window = window
    event.client.message_type = protocols
    event.client.format = 32
    event.client.data[0] = delete
    x.XSendEvent(ctypes.c_void_p(display), ctypes.c_ulong(window), 0, ctypes.c_long(0), ctypes.byref(event))
    sent += 1
x.XFlush(ctypes.c_void_p(display))
x.XCloseDisplay(ctypes.c_void_p(display))
sys.exit(0 if sent else 1)
EOF
}


declare -A times=() memory=() shown_cpu=() hidden_cpu=()
programs=(floor client)
declare -A paths=([floor]="$floor" [client]="$client")
if [ -n "${QUORVEL_BENCH_BASELINE:-}" ]; then
    programs+=(baseline)
    paths[baseline]=$QUORVEL_BENCH_BASELINE
fi

# One start: the time to the first frame, then the resident memory once idle.
measure_start() {
    local name=$1
    start_program "$name" "${paths[$name]}"
    times[$name]+="$(first_frame_seconds "$name") "
    sleep "$idle_seconds"
    memory[$name]+="$(rss_mb "$program_pid") "
    stop_program
}

# CPU while shown and idle, then with the window closed (hidden in the tray, for the client).
measure_cpu() {
    local name=$1
    start_program "$name" "${paths[$name]}"
    sleep "$idle_seconds"
    shown_cpu[$name]=$(cpu_percent "$program_pid")
    close_window "$program_pid" || { echo "client_startup_bench: no window of $name to close" >&2; exit 1; }
    sleep 2
    kill -0 "$program_pid" || { echo "client_startup_bench: $name ended instead of hiding" >&2; exit 1; }
    hidden_cpu[$name]=$(cpu_percent "$program_pid")
    stop_program
}

# In turns, the order reversed every other round, so that no program always meets a machine just
# warmed (or just disturbed) by another.
for round in $(seq "$starts"); do
    if [ $((round % 2)) -eq 1 ]; then order=("${programs[@]}"); else mapfile -t order < <(printf "%s\n" "${programs[@]}" | tac); fi
    for name in "${order[@]}"; do measure_start "$name"; done
done
for name in "${programs[@]}"; do measure_cpu "$name"; done

for name in "${programs[@]}"; do
    read -r -a list <<<"${times[$name]}"
    time_median[$name]=$(median "${list[@]}")
    printf '%-8s first frame after start: %s s (median of %d starts: %s)\n' \
        "$name" "${time_median[$name]}" "$starts" "${list[*]}"
    read -r -a list <<<"${memory[$name]}"
    memory_median[$name]=$(median "${list[@]}")
    printf '%-8s resident memory, idle:   %s MB (median of %d: %s)\n' \
        "$name" "${memory_median[$name]}" "$starts" "${list[*]}"
    printf '%-8s CPU shown and idle:      %s %% of a core (over %d s)\n' "$name" "${shown_cpu[$name]}" "$sample_seconds"
    printf '%-8s CPU hidden:              %s %% of a core (over %d s)\n' "$name" "${hidden_cpu[$name]}" "$sample_seconds"
done
awk -v c="${time_median[client]}" -v f="${time_median[floor]}" -v m="${memory_median[client]}" 'BEGIN {
    printf "client against the floor: first frame %.2fx (goal at most 1.2x), idle memory %.1f MB (goal at most 45 MB)\n", c / f, m
}'
