#!/bin/bash
# The workstations' configuration call against the server binary itself,
# as a site runs it, at 1,000, 10,000 and 50,000 workstations, beside the
# floor set by the disk: a durable replace (write, fsync, rename, fsync of
# the folder) of a file as large as config.json. Every call names another
# workstation, so every call is a contact that config.json must hold before
# the reply. One measure per row, each with its target and ratio.
#
# Usage (root: the server runs in a private network namespace, where it may
# bind its UDP and TCP ports without touching the machine's network):
#   bench/store_scale.sh [build-dir] [server-binary]
# Needs wrk (Debian package wrk).
set -euo pipefail
BUILD=${1:-build}
BIN=${2:-$BUILD/velmio-server}
MAKE_CONFIG="$BUILD/bench/bench_make_config"
DURATION=${DURATION:-10s}
for f in "$BIN" "$MAKE_CONFIG"; do [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }; done
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root (network namespace)" >&2; exit 1; }

NS=vbench-store-$$
WORK=$(mktemp -d)
PID=
cleanup() {
    [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$WORK" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$NS"
ip -n "$NS" link set lo up
inns() { ip netns exec "$NS" "$@"; }

# Median durable replace of SIZE bytes, in ms.
floor_ms() {
    /usr/bin/python3 - "$WORK" "$1" <<'PY'
import os, statistics, sys, time
work, size = sys.argv[1], int(sys.argv[2])
data, path = b"x" * size, os.path.join(work, "floor.json")
def once():
    t = time.perf_counter()
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data); os.fsync(fd); os.close(fd)
    os.replace(path + ".tmp", path)
    d = os.open(work, os.O_RDONLY); os.fsync(d); os.close(d)
    return (time.perf_counter() - t) * 1000
rounds = 9 if size > 20_000_000 else 21
print(f"{statistics.median(once() for _ in range(rounds)):.1f}")
PY
}

start_server() {
    local dir=$1
    # ip netns exec runs the server in its own process: $! is the server.
    ip netns exec "$NS" "$BIN" --console --data-dir "$dir" >"$WORK/server.log" 2>&1 &
    PID=$!
    for _ in $(seq 1 300); do
        inns curl -sf -o /dev/null http://127.0.0.1:8080/healthz && return 0
        sleep 0.1
    done
    echo "the server did not answer:" >&2
    cat "$WORK/server.log" >&2
    exit 1
}

stop_server() {
    kill "$PID" 2>/dev/null || true
    wait "$PID" 2>/dev/null || true
    PID=
}

# wrk output -> "requests/s p99_ms errors"
cat >"$WORK/wrk_row.py" <<'PY'
import re, sys
t = sys.stdin.read()
unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}
rps = re.search(r"Requests/sec:\s+([\d.]+)", t)
p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", t, re.M)
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
sock = re.search(r"Socket errors: (.*)", t)
errs = str(int(non2xx.group(1)) if non2xx else 0)
if sock:
    errs += "," + sock.group(1).replace(" ", "")
print("%.0f %.1f %s" % (float(rps.group(1)) if rps else 0,
                        float(p99.group(1)) * unit[p99.group(2)] if p99 else 0, errs))
PY
wrk_row() { inns wrk --latency "$@" 2>&1 | /usr/bin/python3 "$WORK/wrk_row.py"; }

ratio() { /usr/bin/python3 -c "print(f'{$1 / $2:.2f}')"; }

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); server: $BIN"
printf '%-44s %12s %12s %7s\n' measure value target ratio

row() { printf '%-44s %12s %12s %7s\n' "$1" "$2" "$3" "$4"; }

for n in 1000 10000 50000; do
    dir="$WORK/data-$n"
    bytes=$("$MAKE_CONFIG" "$dir" "$n")
    doc_mb=$(/usr/bin/python3 -c "print(f'{$bytes / 1048576:.1f}')")
    cat >"$WORK/macs.lua" <<LUA
local i = math.random(0, $n - 1)
request = function()
    i = (i + 7919) % $n
    return wrk.format("GET", string.format("/api/v1/client-config?mac=02:00:00:%02X:%02X:%02X",
        math.floor(i / 65536) % 256, math.floor(i / 256) % 256, i % 256))
end
LUA
    fl=$(floor_ms "$bytes")
    row "durable-save floor, $n ws (${doc_mb} MB), ms" "$fl" "-" "-"
    start_server "$dir"
    conns="16"
    [ "$n" = 50000 ] && conns="16 256"
    for c in $conns; do
        t=$((c < 8 ? c : 8))
        read -r rps p99 errs < <(wrk_row -t$t -c$c -d"$DURATION" --timeout 10s -s "$WORK/macs.lua" http://127.0.0.1:8080)
        row "kiosk API req/s, $n ws, $c conns" "$rps" ">= 200" "$(ratio "$rps" 200)"
        p99_target=$(/usr/bin/python3 -c "print(f'{3 * $fl + 50:.1f}')")
        row "kiosk API p99 ms, $n ws, $c conns" "$p99" "<= $p99_target" "$(ratio "$p99" "$p99_target")"
        [ "$errs" = 0 ] || row "  errors (non-2xx, sockets), $c conns" "$errs" "0" "-"
    done
    hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")
    stop_server
    peak_mb=$(/usr/bin/python3 -c "print(f'{$hwm_kb / 1024:.0f}')")
    mem_target=$(/usr/bin/python3 -c "print(f'{3 * $bytes / 1048576 + 150:.0f}')")
    row "peak memory MB, $n ws" "$peak_mb" "<= $mem_target" "$(ratio "$peak_mb" "$mem_target")"
    # The server's own file must still be whole JSON after the load.
    /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert len(d['clients']) >= $n" "$dir/config.json"
done
echo "(req/s ratio: at least 1 meets the target; p99 and memory ratios: at most 1 meets it)"
