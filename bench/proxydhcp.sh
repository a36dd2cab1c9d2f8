#!/usr/bin/env bash
# ProxyDHCP: velmio-server itself (run as users run it, -console on a data
# directory with a ready boot root) beside dnsmasq in proxy mode, on the
# same request stream, inside two private network namespaces joined by a
# veth pair (server 10.72.0.1/16, workstations 10.72.0.50 and 10.72.1.0+).
#
#   bench/proxydhcp.sh [BUILD_DIR]      (root; default build dir: build)
#
# Environment: ROUNDS (5), IDLE_COUNT (300), STORM_COUNT (5000),
# OUTSTANDING (128); VELMIO_BEFORE=/path/to/an/older/velmio-server adds that
# build as a third server (before/after figures in one run).
#
# Each round runs every server once, in a rotating order: idle DISCOVERs
# (one at a time), idle REQUESTs to 4011 (one at a time), then a storm of
# STORM_COUNT workstations with OUTSTANDING booting at once (DISCOVER, then
# REQUEST to 4011; no retransmission, a reply missing after 2 s is lost).
# For velmio-server the run then waits until config.json holds every storm
# workstation that got an OFFER. Rows give the median over the rounds with the spread
# (min-max), one measure per row, and the ratio to the row's target.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELMIO_BUILD_DIR:-$ROOT/build}}
VELMIO=$BUILD/velmio-server
LOAD=$BUILD/bench/bench_proxydhcp_load
BEFORE=${VELMIO_BEFORE:-}
ROUNDS=${ROUNDS:-5}
IDLE_COUNT=${IDLE_COUNT:-300}
STORM_COUNT=${STORM_COUNT:-5000}
OUTSTANDING=${OUTSTANDING:-128}

for b in "$VELMIO" "$LOAD" ${BEFORE:+"$BEFORE"}; do
    [[ -x $b ]] || { echo "manca $b (compilare prima)" >&2; exit 1; }
done
command -v dnsmasq >/dev/null || { echo "manca dnsmasq (apt-get install dnsmasq-base)" >&2; exit 1; }

SUF=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
SRV=vlm-bsrv-$SUF
CLI=vlm-bcli-$SUF
WORK=$(mktemp -d /tmp/proxydhcp-bench.XXXXXX)
PIDS=()

cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$SRV" 2>/dev/null || true
    ip netns del "$CLI" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$SRV"
ip netns add "$CLI"
ip -n "$SRV" link set lo up
ip -n "$CLI" link set lo up
ip link add lan0 netns "$SRV" type veth peer name eth0 netns "$CLI"
ip -n "$SRV" addr add 10.72.0.1/16 brd + dev lan0
ip -n "$CLI" addr add 10.72.0.50/16 brd + dev eth0
ip -n "$SRV" link set lan0 up
ip -n "$CLI" link set eth0 up
CLI_MAC=$(ip netns exec "$CLI" cat /sys/class/net/eth0/address)

# The storm's workstation addresses live on the client; the server knows
# their neighbours already, so neither peer pays ARP during the storm.
python3 - "$STORM_COUNT" "$CLI_MAC" "$WORK" <<'PY'
import ipaddress, sys
n, mac, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
first = ipaddress.ip_address("10.72.1.0")
with open(f"{work}/cli.batch", "w") as c, open(f"{work}/srv.batch", "w") as s:
    for i in range(n):
        a = first + i
        c.write(f"addr add {a}/16 dev eth0\n")
        s.write(f"neigh replace {a} lladdr {mac} dev lan0 nud permanent\n")
    s.write(f"neigh replace 10.72.0.50 lladdr {mac} dev lan0 nud permanent\n")
PY
ip -n "$CLI" -batch "$WORK/cli.batch"
ip -n "$SRV" -batch "$WORK/srv.batch"

# Unicast replies land on bound sockets, so the client sends no ICMP errors.
ip netns exec "$CLI" python3 -c '
import select, socket
socks = []
for port in (68, 4011):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port)); s.setblocking(False); socks.append(s)
while True:
    for s in select.select(socks, [], [])[0]:
        try:
            while True: s.recv(2048)
        except BlockingIOError:
            pass
' &
PIDS+=($!)

wait_udp() {  # port...
    for port in "$@"; do
        local ok=
        for _ in $(seq 200); do
            if ip netns exec "$SRV" ss -Hlnu "sport = :$port" | grep -q .; then ok=1; break; fi
            sleep 0.05
        done
        [[ -n $ok ]] || { echo "nessun server su UDP $port" >&2; return 1; }
    done
}

wait_gone() {  # no socket left on 67 (the next server needs it)
    for _ in $(seq 200); do
        ip netns exec "$SRV" ss -Hlnu 'sport = :67' | grep -q . || return 0
        sleep 0.05
    done
}

make_data() {
    local d=$1
    mkdir -p "$d/pxeroot/boot" "$d/pxeroot/live"
    for f in boot/vmlinuz boot/initrd.img live/filesystem.squashfs lpxelinux.0 ldlinux.c32 bootx64.efi; do
        printf 'x' >"$d/pxeroot/$f"
    done
}

# Workstations of the storm (MACs 02:56:4C:..., index below STORM_COUNT)
# in config.json.
count_storm() {
    python3 - "$1/config.json" "$STORM_COUNT" <<'PY' 2>/dev/null || echo 0
import json, sys
n = int(sys.argv[2])
c = json.load(open(sys.argv[1])).get("clients", {})
print(sum(1 for m in c if m.startswith("02:56:4C:") and int(m[9:].replace(":", ""), 16) < n))
PY
}

cpu_ticks() {
    awk '{print $14 + $15}' "/proc/$1/stat"
}

stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

start_server() {  # name round -> SERVER_PID
    local name=$1 round=$2
    case $name in
        dnsmasq)
            ip netns exec "$SRV" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
                --user=root --group=root --pid-file="$WORK/dnsmasq.pid" --dhcp-leasefile="$WORK/leases" \
                --log-facility="$WORK/dnsmasq.log" --interface=lan0 --bind-interfaces \
                --dhcp-range=10.72.0.0,proxy,255.255.0.0 \
                --pxe-service=x86PC,"Velmio",lpxelinux \
                --pxe-service=BC_EFI,"Velmio",bootx64.efi \
                --pxe-service=X86-64_EFI,"Velmio",bootx64.efi &
            ;;
        *)
            local bin=$VELMIO
            [[ $name == before ]] && bin=$BEFORE
            DATA=$WORK/$name-$round
            make_data "$DATA"
            ip netns exec "$SRV" "$bin" -console -data-dir "$DATA" >"$DATA.log" 2>&1 &
            ;;
    esac
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    wait_udp 67 4011
    sleep 0.3
}

run_one() {  # name round: one JSON line of figures
    local name=$1 round=$2
    start_server "$name" "$round"
    local idle req storm c0 c1 t0 t1 recorded=-1 record_s=-1
    idle=$(ip netns exec "$CLI" "$LOAD" latency eth0 10.72.0.1 "$IDLE_COUNT" | tail -1)
    req=$(ip netns exec "$CLI" "$LOAD" request eth0 10.72.0.1 "$IDLE_COUNT" 10.72.0.50 | tail -1)
    c0=$(cpu_ticks "$SERVER_PID")
    storm=$(ip netns exec "$CLI" "$LOAD" storm eth0 10.72.0.1 "$STORM_COUNT" "$OUTSTANDING" 10.72.1.0 | tail -1)
    t0=$(date +%s.%N)
    if [[ $name != dnsmasq ]]; then
        # Every workstation that got an OFFER is recorded (at most 30 s).
        local offered
        offered=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("offers", 0))' "$storm" 2>/dev/null || echo 0)
        while :; do
            recorded=$(count_storm "$DATA")
            [[ $recorded -ge $offered ]] && break
            [[ $(python3 -c "import time; print(int(time.time() - $t0 > 30))") == 1 ]] && { recorded=-1; break; }
            sleep 0.05
        done
        t1=$(date +%s.%N)
        record_s=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
    fi
    # Server CPU from the storm's start until its boots are recorded.
    c1=$(cpu_ticks "$SERVER_PID")
    stop_pid "$SERVER_PID"
    wait_gone
    python3 - "$name" "$idle" "$req" "$storm" "$((c1 - c0))" "$(getconf CLK_TCK)" "$recorded" "$record_s" <<'PY'
import json, sys
name, idle, req, storm, ticks, hz, rec, rec_s = sys.argv[1:]
def load(s):
    try:
        return json.loads(s)
    except Exception:
        return {}
print(json.dumps({"server": name, "idle": load(idle), "request": load(req), "storm": load(storm),
                  "cpu_s": int(ticks) / int(hz), "recorded": int(rec), "record_s": float(rec_s)}))
PY
}

SERVERS=(velmio dnsmasq)
[[ -n $BEFORE ]] && SERVERS=(velmio before dnsmasq)
: >"$WORK/results.jsonl"
for round in $(seq "$ROUNDS"); do
    n=${#SERVERS[@]}
    for k in $(seq 0 $((n - 1))); do
        name=${SERVERS[$(((k + round) % n))]}
        echo "round $round: $name" >&2
        run_one "$name" "$round" >>"$WORK/results.jsonl"
    done
done

python3 - "$WORK/results.jsonl" "$STORM_COUNT" "$OUTSTANDING" "$ROUNDS" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
n, outstanding, rounds = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
servers = [s for s in ("velmio", "before", "dnsmasq") if any(r["server"] == s for r in rows)]

def values(server, get):
    out = []
    for r in rows:
        if r["server"] != server:
            continue
        try:
            v = get(r)
        except (KeyError, TypeError):
            continue
        if isinstance(v, (int, float)) and v >= 0:
            out.append(float(v))
    return out

def med(server, get):
    v = values(server, get)
    return statistics.median(v) if v else None

def cell(server, get, digits):
    v = values(server, get)
    if not v:
        return "-"
    return f"{statistics.median(v):.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})"

measures = [
    # label, getter, digits, target kind
    ("idle DISCOVER p50 ms", lambda r: r["idle"]["median_ms"], 3, "peer"),
    ("idle DISCOVER p99 ms", lambda r: r["idle"]["p99_ms"], 3, "peer"),
    ("idle REQUEST(4011) p50 ms", lambda r: r["request"]["median_ms"], 3, "peer"),
    ("idle REQUEST(4011) p99 ms", lambda r: r["request"]["p99_ms"], 3, "peer"),
    (f"storm {n}/{outstanding} DISCOVER p99 ms", lambda r: r["storm"]["discover_p99_ms"], 3, "peer"),
    (f"storm {n}/{outstanding} lost answers", lambda r: r["storm"]["lost"], 0, "lost"),
    (f"storm {n}/{outstanding} server CPU s", lambda r: r["cpu_s"], 2, "cpu"),
    (f"storm: all {n} in config.json, s", lambda r: r["record_s"], 2, "record"),
]
print(f"ProxyDHCP, {rounds} rounds interleaved: median (min-max)")
head = f"{'measure':36}" + "".join(f"{s:>26}" for s in servers) + f"{'target':>22}{'ratio':>8}  met"
print(head)
for label, get, digits, kind in measures:
    ours, peer = med("velmio", get), med("dnsmasq", get)
    target = ratio = None
    if kind == "peer" and peer:
        target, tlabel = peer, "<= dnsmasq"
    elif kind == "cpu" and peer is not None:
        target, tlabel = 2 * max(peer, 0.01), "<= 2x dnsmasq"
    elif kind == "lost":
        target, tlabel = peer, "<= dnsmasq"
    elif kind == "record":
        target, tlabel = 5.0, "<= 5 s"
    else:
        tlabel = "-"
    if ours is not None and target:
        ratio = ours / target
    met = "-" if ours is None or target is None else ("yes" if ours <= target else "NO")
    line = f"{label:36}" + "".join(f"{cell(s, get, digits):>26}" for s in servers)
    line += f"{tlabel:>22}{(f'{ratio:.2f}' if ratio is not None else '-'):>8}  {met}"
    print(line)
for s in servers:
    peaks = values(s, lambda r: r["storm"]["max_ms"])
    if peaks:
        print(f"{s}: storm max reply {statistics.median(peaks):.1f} ms (median of rounds)")
PY
