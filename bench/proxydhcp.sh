#!/usr/bin/env bash
# ProxyDHCP: velmio-server itself (run as users run it, -console on a data
# directory with a ready boot root) beside dnsmasq in proxy mode, on the
# same request stream. Each server has a private network namespace of its
# own, joined by a veth pair to one client namespace (server k: 10.7x.0.1/16
# on its lan0, the client 10.7x.0.50 on its ethk, storm workstations
# 10.7x.1.0+, with x = 2 + k).
#
#   bench/proxydhcp.sh [BUILD_DIR]      (root; default build dir: build)
#
# Environment: ROUNDS (5), IDLE_COUNT (1000), STORM_COUNT (5000),
# OUTSTANDING (128); VELMIO_BEFORE=/path/to/an/older/velmio-server adds that
# build as a third server (before/after figures in one run).
#
# Each round starts every server afresh and runs, side by side: idle
# DISCOVERs (one at a time, alternating between the servers request by
# request, so that the machine's drifting load weighs on all alike), idle
# REQUESTs to 4011 (the same way), then for each server in a rotating
# order a storm of STORM_COUNT workstations with OUTSTANDING booting at
# once (DISCOVER, then REQUEST to 4011; no retransmission, a reply missing
# after 2 s is lost) while the others idle. For velmio-server the run then
# waits until config.json holds every storm workstation that got an OFFER.
# Rows give the median over the rounds with the spread (min-max), one
# measure per row, and the ratio to the row's target; the load average
# before and after the run is printed with them (another busy program on
# the machine shows in the p99 rows first).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELMIO_BUILD_DIR:-$ROOT/build}}
VELMIO=$BUILD/velmio-server
LOAD=$BUILD/bench/bench_proxydhcp_load
BEFORE=${VELMIO_BEFORE:-}
ROUNDS=${ROUNDS:-5}
IDLE_COUNT=${IDLE_COUNT:-1000}
STORM_COUNT=${STORM_COUNT:-5000}
OUTSTANDING=${OUTSTANDING:-128}

for b in "$VELMIO" "$LOAD" ${BEFORE:+"$BEFORE"}; do
    [[ -x $b ]] || { echo "manca $b (compilare prima)" >&2; exit 1; }
done
command -v dnsmasq >/dev/null || { echo "manca dnsmasq (apt-get install dnsmasq-base)" >&2; exit 1; }

SERVERS=(velmio dnsmasq)
[[ -n $BEFORE ]] && SERVERS=(velmio before dnsmasq)
NSERV=${#SERVERS[@]}

SUF=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
CLI=vlm-bcli-$SUF
WORK=$(mktemp -d /tmp/proxydhcp-bench.XXXXXX)
PIDS=()

srv_ns() { echo "vlm-bsrv$1-$SUF"; }   # k
net() { echo "10.$((72 + $1))"; }     # k -> first two octets

cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    for k in $(seq 0 $((NSERV - 1))); do ip netns del "$(srv_ns "$k")" 2>/dev/null || true; done
    ip netns del "$CLI" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$CLI"
ip -n "$CLI" link set lo up
for k in $(seq 0 $((NSERV - 1))); do
    ns=$(srv_ns "$k")
    n=$(net "$k")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add lan0 netns "$ns" type veth peer name "eth$k" netns "$CLI"
    ip -n "$ns" addr add "$n.0.1/16" brd + dev lan0
    ip -n "$CLI" addr add "$n.0.50/16" brd + dev "eth$k"
    ip -n "$ns" link set lan0 up
    ip -n "$CLI" link set "eth$k" up
    cli_mac=$(ip netns exec "$CLI" cat "/sys/class/net/eth$k/address")
    # The storm's workstation addresses live on the client; the server
    # knows their neighbours already, so no peer pays ARP during the storm.
    python3 - "$STORM_COUNT" "$cli_mac" "$WORK" "$n" "eth$k" <<'PY'
import ipaddress, sys
n, mac, work, net, dev = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
first = ipaddress.ip_address(f"{net}.1.0")
with open(f"{work}/cli.batch", "w") as c, open(f"{work}/srv.batch", "w") as s:
    for i in range(n):
        a = first + i
        c.write(f"addr add {a}/16 dev {dev}\n")
        s.write(f"neigh replace {a} lladdr {mac} dev lan0 nud permanent\n")
    s.write(f"neigh replace {net}.0.50 lladdr {mac} dev lan0 nud permanent\n")
PY
    ip -n "$CLI" -batch "$WORK/cli.batch"
    ip -n "$ns" -batch "$WORK/srv.batch"
done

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

wait_udp() {  # ns port...
    local ns=$1
    shift
    for port in "$@"; do
        local ok=
        for _ in $(seq 200); do
            if ip netns exec "$ns" ss -Hlnu "sport = :$port" | grep -q .; then ok=1; break; fi
            sleep 0.05
        done
        [[ -n $ok ]] || { echo "nessun server su UDP $port in $ns" >&2; return 1; }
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

start_server() {  # k round -> SERVER_PIDS[k], DATA_DIRS[k]
    local k=$1 round=$2 name=${SERVERS[$1]} ns n
    ns=$(srv_ns "$k")
    n=$(net "$k")
    case $name in
        dnsmasq)
            ip netns exec "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
                --user=root --group=root --pid-file="$WORK/dnsmasq.pid" --dhcp-leasefile="$WORK/leases" \
                --log-facility="$WORK/dnsmasq.log" --interface=lan0 --bind-interfaces \
                --dhcp-range="$n.0.0,proxy,255.255.0.0" \
                --pxe-service=x86PC,"Velmio",lpxelinux \
                --pxe-service=BC_EFI,"Velmio",bootx64.efi \
                --pxe-service=X86-64_EFI,"Velmio",bootx64.efi &
            ;;
        *)
            local bin=$VELMIO
            [[ $name == before ]] && bin=$BEFORE
            DATA_DIRS[k]=$WORK/$name-$round
            make_data "${DATA_DIRS[k]}"
            ip netns exec "$ns" "$bin" -console -data-dir "${DATA_DIRS[k]}" >"${DATA_DIRS[k]}.log" 2>&1 &
            ;;
    esac
    SERVER_PIDS[k]=$!
    PIDS+=("${SERVER_PIDS[k]}")
}

# One storm against server k: a JSON line with the storm's figures, the
# server's CPU from the storm's start until its boots are recorded, and
# for velmio-server the time until config.json holds them.
storm_one() {  # k
    local k=$1 name=${SERVERS[$1]} n storm c0 c1 t0 t1 recorded=-1 record_s=-1
    n=$(net "$k")
    c0=$(cpu_ticks "${SERVER_PIDS[k]}")
    storm=$(ip netns exec "$CLI" "$LOAD" storm "eth$k" "$n.0.1" "$STORM_COUNT" "$OUTSTANDING" "$n.1.0" | tail -1)
    t0=$(date +%s.%N)
    if [[ $name != dnsmasq ]]; then
        # Every workstation that got an OFFER is recorded (at most 30 s).
        local offered
        offered=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("offers", 0))' "$storm" 2>/dev/null || echo 0)
        while :; do
            recorded=$(count_storm "${DATA_DIRS[k]}")
            [[ $recorded -ge $offered ]] && break
            [[ $(python3 -c "import time; print(int(time.time() - $t0 > 30))") == 1 ]] && { recorded=-1; break; }
            sleep 0.05
        done
        t1=$(date +%s.%N)
        record_s=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
    fi
    c1=$(cpu_ticks "${SERVER_PIDS[k]}")
    python3 -c 'import json,sys; print(json.dumps({"storm": json.loads(sys.argv[1]) if sys.argv[1] else {}, "cpu_s": int(sys.argv[2]) / int(sys.argv[3]), "recorded": int(sys.argv[4]), "record_s": float(sys.argv[5])}))' \
        "$storm" "$((c1 - c0))" "$(getconf CLK_TCK)" "$recorded" "$record_s"
}

run_round() {  # round: one JSON line of figures per server
    local round=$1 k ifaces="" servers="" clients="" idle req
    declare -ga SERVER_PIDS=() DATA_DIRS=()
    for k in $(seq 0 $((NSERV - 1))); do
        start_server "$k" "$round"
        ifaces+=${ifaces:+,}eth$k
        servers+=${servers:+,}$(net "$k").0.1
        clients+=${clients:+,}$(net "$k").0.50
    done
    for k in $(seq 0 $((NSERV - 1))); do wait_udp "$(srv_ns "$k")" 67 4011; done
    sleep 0.3
    idle=$(ip netns exec "$CLI" "$LOAD" latency "$ifaces" "$servers" "$IDLE_COUNT")
    req=$(ip netns exec "$CLI" "$LOAD" request "$ifaces" "$servers" "$IDLE_COUNT" "$clients")
    local -a storms=()
    for j in $(seq 0 $((NSERV - 1))); do
        k=$(((j + round) % NSERV))
        echo "round $round: storm ${SERVERS[k]}" >&2
        storms[k]=$(storm_one "$k")
    done
    for k in $(seq 0 $((NSERV - 1))); do stop_pid "${SERVER_PIDS[k]}"; done
    for k in $(seq 0 $((NSERV - 1))); do
        python3 - "${SERVERS[k]}" "$(sed -n "$((k + 1))p" <<<"$idle")" "$(sed -n "$((k + 1))p" <<<"$req")" \
            "${storms[k]}" <<'PY'
import json, sys
name, idle, req, storm = sys.argv[1:]
def load(s):
    try:
        return json.loads(s)
    except Exception:
        return {}
out = {"server": name, "idle": load(idle), "request": load(req)}
out.update(load(storm) or {"storm": {}, "cpu_s": -1, "recorded": -1, "record_s": -1})
print(json.dumps(out))
PY
    done
}

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
: >"$WORK/results.jsonl"
for round in $(seq "$ROUNDS"); do
    echo "round $round: idle, side by side" >&2
    run_round "$round" >>"$WORK/results.jsonl"
done

python3 - "$WORK/results.jsonl" "$STORM_COUNT" "$OUTSTANDING" "$ROUNDS" "$IDLE_COUNT" "$LOAD_BEFORE" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
n, outstanding, rounds, idle = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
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
print(f"ProxyDHCP, {rounds} rounds, {idle} idle requests of each kind per round alternating between the servers, "
      "storms one server at a time: median (min-max)")
print(f"load average before: {sys.argv[6]}, after: {sys.argv[7]}")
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
