#!/bin/bash
# The console's VNC relay beside websockify, side by side in one run. Both
# relay a browser-like WebSocket client (bench_vnc_relay_load) to the same
# stand-in VNC server on port 5900 of a workstation namespace joined by a
# veth pair to the private network namespace of the relays:
#   (a) one session, the stand-in sends 256 MiB as fast as it can (MB/s
#       of payload at the browser side);
#   (b) round trips of a 16-byte message browser -> workstation -> browser,
#       one at a time (median and p99 over 2,000);
#   (c) 20 concurrent sessions of 64 MiB each (aggregate MB/s).
# A third column runs the same client straight against the stand-in over
# raw TCP: what the load program and the stand-in manage without any
# relay, so a relay figure near it would mean the bench, not the relay,
# was the limit.
#
# Our side is the real server (velmio-server --console) with one
# workstation whose last IP is the stand-in's and VNC enabled (no consent, so
# nothing waits for a user), reached on /api/admin/vnc-ws over plain ws.
# websockify is Debian's (installed when missing), started by hand with a
# fixed target, so no system service is involved.
#
#   bench/vnc_relay.sh [BUILD_DIR]     (default: build; as root)
#   BASELINE=OTHER/velmio-server bench/vnc_relay.sh   (adds that build)
#
# RUNS=5 repetitions per row (interleaved; median, min and max),
# ROUNDS=2000 round trips, SESSIONS=20. Each row is one measure with its
# ratio to websockify and its target (throughput at least websockify's,
# round trip median and p99 no worse).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
server="$build/velmio-server"
load="$build/bench/bench_vnc_relay_load"
for b in "$server" "$load"; do
  [ -x "$b" ] || { echo "manca $b: compilare prima il progetto" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "serve root (namespace di rete privato)" >&2; exit 1; }

if ! command -v websockify >/dev/null; then
  echo "installing websockify"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq websockify >/dev/null 2>&1 ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq websockify >/dev/null; }
fi

if [ -z "${VELMIO_BENCH_IN_NETNS:-}" ]; then
  exec unshare --net env VELMIO_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/velmio-vnc-bench.XXXXXX)
pids=()
WS_NS=vbench-vncws-$$
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$WS_NS" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The workstation is a host of its own: the relay never connects to
# loopback or to the server's own addresses.
WS_IP=10.79.0.2
ip netns add "$WS_NS"
ip link add vbrelay0 type veth peer name vbws0 netns "$WS_NS"
ip addr add 10.79.0.1/24 dev vbrelay0
ip link set vbrelay0 up
ip -n "$WS_NS" addr add "$WS_IP/24" dev vbws0
ip -n "$WS_NS" link set vbws0 up
ip -n "$WS_NS" link set lo up

VNC_PORT=5900
OURS_PORT=8090
PEER_PORT=6080
MAC=AA:BB:CC:DD:EE:01

mkdir -p "$work/data" "$work/pd"
cat >"$work/data/config.json" <<EOF
{
  "settings": {"http_port": 8080, "admin_port": $OURS_PORT, "enable_tftp": false, "enable_proxy_dhcp": false},
  "global": {"enable_vnc": true, "vnc_password": "segreta", "vnc_require_consent": false},
  "clients": {"$MAC": {"mac": "$MAC", "name": "banco", "last_ip": "$WS_IP"}}
}
EOF

listening() { ss -Hltn "sport = :$1" | grep -q LISTEN; }
ip netns exec "$WS_NS" "$load" standin "$WS_IP:$VNC_PORT" >"$work/standin.log" 2>&1 & pids+=($!)
ProgramData="$work/pd" "$server" --console --data-dir "$work/data" >"$work/server.log" 2>&1 & pids+=($!)
OURS_PID=$!
websockify 127.0.0.1:"$PEER_PORT" "$WS_IP:$VNC_PORT" >"$work/websockify.log" 2>&1 & pids+=($!)
PEER_PID=$!
# BASELINE=/path/to/another/velmio-server adds that build as a further
# relay (an earlier version, say), interleaved with the others.
BASE_PORT=8091
BASE_PID=
if [ -n "${BASELINE:-}" ]; then
  mkdir -p "$work/base/data" "$work/base/pd"
  sed -e "s/\"http_port\": 8080/\"http_port\": 8081/" -e "s/$OURS_PORT/$BASE_PORT/" \
    "$work/data/config.json" >"$work/base/data/config.json"
  ProgramData="$work/base/pd" "$BASELINE" --console --data-dir "$work/base/data" >"$work/base/server.log" 2>&1 & pids+=($!)
  BASE_PID=$!
  for _ in $(seq 200); do listening "$BASE_PORT" && grep -q "Console di Gestione" "$work/base/server.log" && break; sleep 0.1; done
fi

for _ in $(seq 200); do
  ip netns exec "$WS_NS" ss -Hltn "sport = :$VNC_PORT" | grep -q LISTEN && listening "$OURS_PORT" && listening "$PEER_PORT" &&
    grep -q "Console di Gestione" "$work/server.log" && break
  sleep 0.1
done
for port in "$OURS_PORT" "$PEER_PORT"; do
  listening "$port" || { echo "nothing listens on $port" >&2; tail -n 20 "$work"/*.log >&2; exit 1; }
done

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
echo "websockify $(dpkg-query -W -f='${Version}' websockify 2>/dev/null), python $(python3 -c 'import sys; print(sys.version.split()[0])')"

LOAD="$load" BASE_PID=$BASE_PID BASE_PORT=$BASE_PORT OURS_PID=$OURS_PID PEER_PID=$PEER_PID OURS_PORT=$OURS_PORT PEER_PORT=$PEER_PORT VNC_PORT="$WS_IP:$VNC_PORT" MAC=$MAC \
RUNS=${RUNS:-5} ROUNDS=${ROUNDS:-2000} SESSIONS=${SESSIONS:-20} /usr/bin/python3 - <<'PY'
import os, statistics, subprocess, sys, time

load = os.environ["LOAD"]
runs, rounds, sessions = int(os.environ["RUNS"]), int(os.environ["ROUNDS"]), int(os.environ["SESSIONS"])
path = "/api/admin/vnc-ws?mac=" + os.environ["MAC"]
relays = [("velmio", os.environ["OURS_PORT"], path),
          ("websockify", os.environ["PEER_PORT"], path),
          ("direct TCP", os.environ["VNC_PORT"], "-")]
pids = {"velmio": os.environ["OURS_PID"], "websockify": os.environ["PEER_PID"]}
if os.environ["BASE_PID"]:
    relays.insert(1, ("baseline", os.environ["BASE_PORT"], path))
    pids["baseline"] = os.environ["BASE_PID"]
base = "baseline" in pids
tick = os.sysconf("SC_CLK_TCK")

def cpu_seconds(name):
    """User and system time of a relay process and of its reaped children
    (websockify serves each session in a child of its own)."""
    if name not in pids:
        return 0.0
    with open(f"/proc/{pids[name]}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / tick

def run(*args):
    p = subprocess.run([load, *map(str, args)], capture_output=True, text=True, timeout=600)
    if p.returncode != 0:
        sys.exit(f"bench_vnc_relay_load {' '.join(map(str, args))}: {p.stderr.strip()}")
    return [float(x) for x in p.stdout.split()]

def interleaved(measure):
    """RUNS measurements per relay, in rotating order so that a change in
    the machine's load hits every relay alike."""
    got = {name: [] for name, _, _ in relays}
    for r in range(runs):
        order = relays[r % len(relays):] + relays[:r % len(relays)]
        for name, port, target in order:
            got[name].append(measure(name, port, target))
    return got

def throughput(name, port, target, size, n):
    """(MB/s at the browser side, relay CPU seconds per GiB relayed)."""
    before = cpu_seconds(name)
    total, seconds = run("down", port, target, size, n)
    # websockify's children are counted once reaped, just after they end.
    time.sleep(0.3)
    return total / seconds / 1e6, (cpu_seconds(name) - before) / (total / 2**30)

one = interleaved(lambda name, p, t: throughput(name, p, t, 256 << 20, 1))
many = interleaved(lambda name, p, t: throughput(name, p, t, 64 << 20, sessions))
rtts = interleaved(lambda name, p, t: run("rtt", p, t, rounds, 16))

def spread(data, i):
    """Per relay: (median, min, max) of measure i over the runs."""
    return {n: (statistics.median(x[i] for x in v), min(x[i] for x in v), max(x[i] for x in v))
            for n, v in data.items()}

# One measure per row: velmio and websockify as median [min-max] of the
# runs, the ratio of the medians, and the row's target on that ratio.
rows = [
    ("(a) 256 MiB to the browser, MB/s", spread(one, 0), ">= 1"),
    ("(a)   relay CPU per GiB, s", spread(one, 1), None),
    ("(b) round trip 16 B, median us", spread(rtts, 0), "<= 1"),
    ("(b) round trip 16 B, p99 us", spread(rtts, 1), "<= 1"),
    (f"(c) {sessions} sessions x 64 MiB, aggregate MB/s", spread(many, 0), ">= 1"),
    ("(c)   relay CPU per GiB, s", spread(many, 1), None),
]
print()
print(f"VNC relay, median [min-max] of {runs} interleaved runs ({rounds} round trips each for (b))")
print(f"{'':42}{'velmio':>22}" + (f"{'baseline':>22}" if base else "") +
      f"{'websockify':>22}{'ratio':>7}{'target':>8}{'':>9}" + (f"{'base ratio':>11}" if base else "") + f"{'direct TCP':>12}")
def cell(m):
    return f"{m[0]:.1f} [{m[1]:.0f}-{m[2]:.0f}]" if m[0] >= 100 else f"{m[0]:.2f} [{m[1]:.2f}-{m[2]:.2f}]"
unmet = 0
for label, v, target in rows:
    ratio = v["velmio"][0] / v["websockify"][0]
    verdict = "-"
    if target:
        ok = ratio >= 1 if target.startswith(">=") else ratio <= 1
        verdict = "met" if ok else "NOT MET"
        unmet += not ok
    direct = f"{v['direct TCP'][0]:12.1f}" if "CPU" not in label else f"{'-':>12}"
    extra = f"{cell(v['baseline']):>22}" if base else ""
    base_ratio = f"{v['baseline'][0] / v['websockify'][0]:11.2f}" if base else ""
    print(f"{label:42}{cell(v['velmio']):>22}{extra}{cell(v['websockify']):>22}{ratio:7.2f}{target or '-':>8}"
          f"{verdict:>9}{base_ratio}{direct}")
print("ratio = velmio / websockify (medians): MB/s higher is better, latency and CPU lower"
      + ("; base ratio = baseline / websockify" if base else ""))
print(f"targets: {'all met' if unmet == 0 else f'{unmet} not met'}")
print(f"load average after the run: {open('/proc/loadavg').read().split()[0:3]}")
PY

# Every session through the console must have been recorded as closed.
audit="$work/data/vnc-audit.log"
ends=$(grep -c " END outcome=CLOSED " "$audit" 2>/dev/null || true)
starts=$(grep -c " START " "$audit" 2>/dev/null || true)
echo "velmio audit log: ${starts:-0} START, ${ends:-0} END outcome=CLOSED"
