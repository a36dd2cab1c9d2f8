#!/usr/bin/env bash
# ProxyDHCP reply latency and boot storm: this server against dnsmasq in
# proxy mode, in one run, inside two private network namespaces joined by a
# veth pair (server 10.72.0.1/16, workstations 10.72.0.50 and 10.72.1.0+).
#
#   bench/proxydhcp.sh [BUILD_DIR]      (root; default build dir: build)
#
# (a) idle: 500 DISCOVERs of one workstation, distinct xids, one at a time;
# (b) storm: 1,000 workstations within 5 s, each a DISCOVER and then a
#     REQUEST to port 4011; afterwards config.json must hold all of them.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-${VELMIO_BUILD_DIR:-$ROOT/build}}
SERVE=$BUILD/bench/bench_proxydhcp_serve
LOAD=$BUILD/bench/bench_proxydhcp_load
IDLE_COUNT=${IDLE_COUNT:-500}
STORM_COUNT=${STORM_COUNT:-1000}
STORM_WINDOW_MS=${STORM_WINDOW_MS:-5000}

for b in "$SERVE" "$LOAD"; do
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
python3 - "$STORM_COUNT" "$CLI_MAC" "$WORK" <<'EOF'
import ipaddress, sys
n, mac, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
first = ipaddress.ip_address("10.72.1.0")
with open(f"{work}/cli.batch", "w") as c, open(f"{work}/srv.batch", "w") as s:
    for i in range(n):
        a = first + i
        c.write(f"addr add {a}/16 dev eth0\n")
        s.write(f"neigh replace {a} lladdr {mac} dev lan0 nud permanent\n")
    s.write(f"neigh replace 10.72.0.50 lladdr {mac} dev lan0 nud permanent\n")
EOF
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

wait_udp67() {
    for _ in $(seq 100); do
        if ip netns exec "$SRV" ss -Hlnu 'sport = :67' | grep -q .; then return 0; fi
        sleep 0.05
    done
    echo "nessun server su UDP 67" >&2
    return 1
}

make_data() {
    local d=$1
    mkdir -p "$d/pxeroot/boot" "$d/pxeroot/live"
    for f in boot/vmlinuz boot/initrd.img live/filesystem.squashfs lpxelinux.0 ldlinux.c32 bootx64.efi; do
        printf 'x' >"$d/pxeroot/$f"
    done
}

count_clients() {
    python3 -c 'import json,sys
try: print(len(json.load(open(sys.argv[1])).get("clients", {})))
except Exception: print(0)' "$1/config.json"
}

run_load() {  # mode args...
    ip netns exec "$CLI" "$LOAD" "$@" || true
}

start_velmio() {
    local d=$1
    ip netns exec "$SRV" "$SERVE" "$d" >"$d.log" 2>&1 &
    VELMIO_PID=$!
    PIDS+=("$VELMIO_PID")
    wait_udp67
}

stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# --- this server ---------------------------------------------------------
make_data "$WORK/idle"
start_velmio "$WORK/idle"
sleep 0.2
OUR_IDLE=$(run_load latency eth0 10.72.0.1 "$IDLE_COUNT")
stop_pid "$VELMIO_PID"

make_data "$WORK/storm"
start_velmio "$WORK/storm"
sleep 0.2
OUR_STORM=$(run_load storm eth0 10.72.0.1 "$STORM_COUNT" "$STORM_WINDOW_MS" 10.72.1.0)
T0=$(date +%s.%N)
RECORDED=0
for _ in $(seq 600); do
    RECORDED=$(count_clients "$WORK/storm")
    [[ $RECORDED -ge $STORM_COUNT ]] && break
    sleep 0.1
done
T1=$(date +%s.%N)
stop_pid "$VELMIO_PID"
RECORDED_AFTER_STOP=$(count_clients "$WORK/storm")
BOOTS=$(python3 -c 'import json,sys
c=json.load(open(sys.argv[1])).get("clients",{})
print(sum(v.get("boot_count",0) for v in c.values()))' "$WORK/storm/config.json")

# --- dnsmasq ---------------------------------------------------------------
start_dnsmasq() {
    ip netns exec "$SRV" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
        --user=root --group=root --pid-file="$WORK/dnsmasq.pid" --dhcp-leasefile="$WORK/leases" \
        --log-facility="$WORK/dnsmasq.log" --interface=lan0 --bind-interfaces \
        --dhcp-range=10.72.0.0,proxy,255.255.0.0 \
        --pxe-service=x86PC,"Velmio",lpxelinux \
        --pxe-service=BC_EFI,"Velmio",bootx64.efi \
        --pxe-service=X86-64_EFI,"Velmio",bootx64.efi &
    DNSMASQ_PID=$!
    PIDS+=("$DNSMASQ_PID")
    wait_udp67
}
start_dnsmasq
sleep 0.2
DNS_IDLE=$(run_load latency eth0 10.72.0.1 "$IDLE_COUNT")
DNS_STORM=$(run_load storm eth0 10.72.0.1 "$STORM_COUNT" "$STORM_WINDOW_MS" 10.72.1.0)
stop_pid "$DNSMASQ_PID"

python3 - "$OUR_IDLE" "$OUR_STORM" "$DNS_IDLE" "$DNS_STORM" "$RECORDED" "$RECORDED_AFTER_STOP" \
    "$BOOTS" "$T0" "$T1" "$STORM_COUNT" <<'EOF'
import json, sys
def load(s):
    try:
        return json.loads(s.strip().splitlines()[-1])
    except Exception:
        return {}
oi, os_, di, ds = (load(a) for a in sys.argv[1:5])
recorded, after_stop, boots = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
t0, t1, n = float(sys.argv[8]), float(sys.argv[9]), int(sys.argv[10])
rows = [
    ("(a) idle DISCOVER median ms", "median_ms", oi, di),
    ("(a) idle DISCOVER p99 ms", "p99_ms", oi, di),
    ("(a) idle unanswered", "lost", oi, di),
    ("(b) storm lost requests", "lost", os_, ds),
    ("(b) storm p99 ms (all replies)", "p99_ms", os_, ds),
    ("(b) storm DISCOVER p99 ms", "discover_p99_ms", os_, ds),
    ("(b) storm REQUEST p99 ms", "request_p99_ms", os_, ds),
    ("(b) storm max ms", "max_ms", os_, ds),
]
print(f"{'ProxyDHCP':34} {'velmio':>10} {'dnsmasq':>10}")
for label, key, a, b in rows:
    fa = a.get(key, "-"); fb = b.get(key, "-")
    fmt = lambda v: f"{v:10.3f}" if isinstance(v, float) else f"{v!s:>10}"
    print(f"{label:34} {fmt(fa)} {fmt(fb)}")
print(f"(b) workstations in config.json   {recorded}/{n} {t1 - t0:.1f} s after the storm; "
      f"{after_stop}/{n} after stop; boot_count total {boots}")
ok = (isinstance(oi.get("median_ms"), float) and isinstance(di.get("median_ms"), float)
      and oi["median_ms"] <= di["median_ms"] + 0.5
      and os_.get("lost") == 0 and os_.get("p99_ms", 1e9) < 200 and after_stop == n)
print("targets:", "met" if ok else "NOT met")
EOF
