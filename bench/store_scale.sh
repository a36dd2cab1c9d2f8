#!/bin/bash
# The workstations' configuration call against the server binary itself,
# as a site runs it, at 1,000, 10,000 and 50,000 workstations, beside the
# floor set by the disk: a durable replace (write, fsync, rename, fsync of
# the folder) of a file as large as config.json. Every call names another
# workstation, so every call is a contact that config.json must hold before
# the reply.
#
# Each repeat measures, per size, the floor and then the server (and then
# the baseline server, when one is given) one after the other, so that a
# machine whose load drifts shifts them alike. One measure per row: the
# median over the repeats with its spread (min-max), the target and the
# ratio of the median to it.
#
# Usage (root: the servers run in a private network namespace, where they
# may bind their UDP and TCP ports without touching the machine's network):
#   bench/store_scale.sh [build-dir] [server-binary] [baseline-binary]
# Environment: REPEATS (3), DURATION per load row (8s), SIZES ("1000 10000 50000").
# Needs wrk (Debian package wrk).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
BIN=${2:-$BUILD/velmio-server}
BASE=${3:-}
MAKE_CONFIG="$BUILD/bench/bench_make_config"
DURATION=${DURATION:-8s}
REPEATS=${REPEATS:-3}
SIZES=${SIZES:-1000 10000 50000}
for f in "$BIN" "$MAKE_CONFIG" ${BASE:+"$BASE"}; do [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }; done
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
RESULTS="$WORK/results"
: >"$RESULTS"
# One measured value: "<row key> <value>".
record() { echo "$1 $2" >>"$RESULTS"; }

# Median durable replace of SIZE bytes, in ms.
floor_ms() { /usr/bin/python3 "$HERE/durable_floor.py" "$WORK" "$1" --median; }

start_server() {
    local bin=$1 dir=$2
    # ip netns exec runs the server in its own process: $! is the server.
    ip netns exec "$NS" "$bin" --console --data-dir "$dir" >"$WORK/server.log" 2>&1 &
    PID=$!
    for _ in $(seq 1 600); do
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


# One server run at one size: the load rows, then its peak memory.
measure_server() {
    local label=$1 bin=$2 n=$3
    rm -rf "$WORK/data"
    cp -r "$WORK/pristine-$n" "$WORK/data"
    start_server "$bin" "$WORK/data"
    local conns="16"
    [ "$n" = 50000 ] && conns="16 256"
    for c in $conns; do
        local t=$((c < 8 ? c : 8))
        read -r rps p50 p99 errs < <(inns wrk --latency -t$t -c$c -d"$DURATION" --timeout 10s -s "$WORK/macs-$n.lua" \
            http://127.0.0.1:8080 2>&1 | /usr/bin/python3 "$HERE/wrk_row.py")
        record "rps|$n|$c|$label" "$rps"
        record "p50|$n|$c|$label" "$p50"
        record "p99|$n|$c|$label" "$p99"
        [ "$errs" = 0 ] || echo "  $label, $n ws, $c conns: errors (non-2xx, sockets) $errs" >&2
    done
    record "mem|$n|-|$label" "$(awk '/VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status")"
    stop_server
    # The server's own file must still be whole JSON after the load.
    /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); assert len(d['clients']) >= $n" \
        "$WORK/data/config.json"
}

echo "machine: $(nproc) CPUs, load average at start $(cut -d' ' -f1-3 /proc/loadavg); server: $BIN${BASE:+; baseline: $BASE}"
echo "repeats: $REPEATS, $DURATION per load row"
for n in $SIZES; do
    bytes=$("$MAKE_CONFIG" "$WORK/pristine-$n" "$n")
    record "bytes|$n|-|-" "$bytes"
    cat >"$WORK/macs-$n.lua" <<LUA
local i = math.random(0, $n - 1)
request = function()
    i = (i + 7919) % $n
    return wrk.format("GET", string.format("/api/v1/client-config?mac=02:00:00:%02X:%02X:%02X",
        math.floor(i / 65536) % 256, math.floor(i / 256) % 256, i % 256))
end
LUA
done
for r in $(seq 1 "$REPEATS"); do
    for n in $SIZES; do
        bytes=$(awk -v k="bytes|$n|-|-" '$1 == k {print $2}' "$RESULTS")
        record "floor|$n|-|-" "$(floor_ms "$bytes")"
        measure_server server "$BIN" "$n"
        [ -z "$BASE" ] || measure_server baseline "$BASE" "$n"
    done
    echo "repeat $r done, load average $(cut -d' ' -f1-3 /proc/loadavg)"
done

/usr/bin/python3 - "$RESULTS" <<'PY'
import statistics, sys
vals = {}
for line in open(sys.argv[1]):
    key, v = line.split()
    vals.setdefault(key, []).append(float(v))
def med(key): return statistics.median(vals[key])
sizes = sorted({int(k.split("|")[1]) for k in vals})
labels = [l for l in ("server", "baseline") if any(k.endswith("|" + l) for k in vals)]
print(f"{'measure':<46} {'median':>9} {'min-max':>17} {'target':>10} {'ratio':>6}")
def row(name, key, target=None, fmt="{:.1f}"):
    v = vals[key]
    m = statistics.median(v)
    spread = f"{fmt.format(min(v))}-{fmt.format(max(v))}"
    ratio = f"{m / target[1]:.2f}" if target else "-"
    tgt = f"{target[0]} {target[1]:.0f}" if target else "-"
    print(f"{name:<46} {fmt.format(m):>9} {spread:>17} {tgt:>10} {ratio:>6}")
for n in sizes:
    mb = med(f"bytes|{n}|-|-") / 1048576
    fl = med(f"floor|{n}|-|-")
    row(f"durable-save floor ms, {n} ws ({mb:.1f} MB)", f"floor|{n}|-|-")
    for label in labels:
        tag = "" if label == "server" else " [baseline]"
        for c in (16, 256):
            if f"rps|{n}|{c}|{label}" not in vals: continue
            row(f"req/s, {n} ws, {c} conns{tag}", f"rps|{n}|{c}|{label}", (">=", 200), "{:.0f}")
            row(f"p50 ms, {n} ws, {c} conns{tag}", f"p50|{n}|{c}|{label}")
            row(f"p99 ms, {n} ws, {c} conns{tag}", f"p99|{n}|{c}|{label}", ("<=", 3 * fl + 50))
        row(f"peak memory MB, {n} ws{tag}", f"mem|{n}|-|{label}", ("<=", 3 * mb + 150), "{:.0f}")
print("(req/s: a ratio of at least 1 meets the target; p99 and memory: at most 1;")
print(" the p99 target is 3 x the median floor + 50 ms)")
PY
echo "load average at end $(cut -d' ' -f1-3 /proc/loadavg)"
