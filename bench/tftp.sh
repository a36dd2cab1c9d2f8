#!/bin/bash
# TFTP throughput, side by side in one run: bench_tftp_serve (this server),
# tftpd-hpa, atftpd and dnsmasq, each serving the same temporary root on
# loopback inside a private network namespace (dnsmasq only serves TFTP on
# port 69), fetched with the atftp client.
#
#   bench/tftp.sh [BUILD_DIR]       (default: build; RUNS=3 repetitions)
#
# Rows: one 64 MiB file with 512-byte blocks, with blksize 1468, with
# blksize 1468 and windowsize 16 (servers that do not acknowledge the window
# fall back to lock-step and are marked "-"), and 50 concurrent 8 MiB
# transfers (blksize 1468, windowsize 16 where supported). Prints the median
# MiB/s per server and this server's ratio to the best peer.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
serve="$build/bench/bench_tftp_serve"
[ -x "$serve" ] || { echo "manca $serve: compilare prima il progetto" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "serve root (namespace di rete privato)" >&2; exit 1; }

# The peers come as Debian packages unpacked into a cache folder, so no
# system service is installed or started.
cache=${VELMIO_BENCH_CACHE:-/tmp/velmio-bench-peers}
if [ ! -x "$cache/root/usr/sbin/in.tftpd" ] || [ ! -x "$cache/root/usr/sbin/atftpd" ]; then
  mkdir -p "$cache/debs"
  (cd "$cache/debs" && apt-get download tftpd-hpa atftpd libwrap0 >/dev/null 2>&1) ||
    { apt-get update -qq && (cd "$cache/debs" && apt-get download tftpd-hpa atftpd libwrap0 >/dev/null 2>&1); }
  for d in "$cache"/debs/*.deb; do dpkg-deb -x "$d" "$cache/root"; done
fi
command -v atftp >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq atftp >/dev/null
command -v dnsmasq >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq dnsmasq-base >/dev/null

if [ -z "${VELMIO_BENCH_IN_NETNS:-}" ]; then
  exec unshare --net env VELMIO_BENCH_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
# tftpd-hpa resolves its listen address with AI_ADDRCONFIG, which ignores
# loopback: give the private namespace one address of the benchmarking
# range on a veth pair that leads nowhere.
ip link add vbench0 type veth peer name vbench1
ip addr add 198.18.0.1/32 dev vbench0
ip link set vbench0 up

work=$(mktemp -d /tmp/velmio-tftp-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/data/pxeroot" "$work/out"
root="$work/data/pxeroot"
head -c $((64 << 20)) /dev/urandom > "$root/big"
head -c $((8 << 20)) /dev/urandom > "$root/mid"
chmod -R a+rX "$root"

export LD_LIBRARY_PATH="$cache/root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$serve" "$work/data" 16901 127.0.0.1 > "$work/serve.log" 2>&1 & pids+=($!)
"$cache/root/usr/sbin/in.tftpd" --listen --foreground --address 127.0.0.1:16902 --user root --secure "$root" \
  > "$work/hpa.log" 2>&1 & pids+=($!)
"$cache/root/usr/sbin/atftpd" --daemon --no-fork --port 16903 --bind-address 127.0.0.1 --user root --group root \
  --logfile /dev/null --maxthread 200 "$root" > "$work/atftpd.log" 2>&1 & pids+=($!)
dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --enable-tftp --tftp-root="$root" \
  --listen-address=127.0.0.1 --bind-interfaces --user=root --group=root --tftp-max=200 --quiet-tftp \
  --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" & pids+=($!)
sleep 0.5

RUNS=${RUNS:-3} OUT="$work/out" python3 - <<'PY'
import os, socket, statistics, subprocess, time

servers = [("velmio", 16901), ("tftpd-hpa", 16902), ("atftpd", 16903), ("dnsmasq", 69)]
runs = int(os.environ["RUNS"])
out = os.environ["OUT"]
sizes = {"big": 64 << 20, "mid": 8 << 20}

def acks_window(port):
    """Whether the server acknowledges windowsize (one RRQ, then an ERROR)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    s.sendto(b"\0\1mid\0octet\0blksize\0" + b"1468\0windowsize\x0016\0", ("127.0.0.1", port))
    try:
        pkt, peer = s.recvfrom(2048)
        s.sendto(b"\0\5\0\0stop\0", peer)
        return pkt[:2] == b"\0\6" and b"windowsize" in pkt
    except socket.timeout:
        return False
    finally:
        s.close()

def fetch_cmd(port, name, dest, opts):
    cmd = ["atftp"]
    for o in opts:
        cmd += ["--option", o]
    return cmd + ["-g", "-r", name, "-l", dest, "127.0.0.1", str(port)]

def one(port, name, opts, parallel=1):
    dests = [f"{out}/{port}-{i}" for i in range(parallel)]
    t0 = time.monotonic()
    procs = [subprocess.Popen(fetch_cmd(port, name, d, opts), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL) for d in dests]
    ok = all(p.wait(600) == 0 for p in procs)
    dt = time.monotonic() - t0
    ok = ok and all(os.path.getsize(d) == sizes[name] for d in dests)
    for d in dests:
        os.unlink(d)
    return sizes[name] * parallel / dt / (1 << 20) if ok else None

window = {name: acks_window(port) for name, port in servers}
rows = [
    ("64 MiB, 512-byte blocks", "big", [], 1, False),
    ("64 MiB, blksize 1468", "big", ["blksize 1468"], 1, False),
    ("64 MiB, blksize 1468 windowsize 16", "big", ["blksize 1468", "windowsize 16"], 1, True),
    ("50 x 8 MiB concurrent (aggregate)", "mid", ["blksize 1468", "windowsize 16"], 50, None),
]
print(f"TFTP throughput on loopback, atftp client, median of {runs} runs, MiB/s")
print(f"{'':38}" + "".join(f"{n:>11}" for n, _ in servers) + f"{'ratio':>8}")
for label, name, opts, parallel, needs_window in rows:
    # Runs are interleaved across the servers (in rotating order) so that a
    # change in the machine's load during the row hits all of them alike.
    vals = {sname: [] for sname, _ in servers}
    for r in range(runs):
        order = servers[r % len(servers):] + servers[:r % len(servers)]
        for sname, port in order:
            if needs_window and not window[sname]:
                continue
            o = opts if window[sname] else [x for x in opts if not x.startswith("windowsize")]
            v = one(port, name, o, parallel)
            if v is not None:
                vals[sname].append(v)
    figures = {n: (statistics.median(v) if v else None) for n, v in vals.items()}
    peers = [v for n, v in figures.items() if n != "velmio" and v]
    best = max(peers) if peers else None
    ours = figures["velmio"]
    ratio = f"{ours / best:8.2f}" if ours and best else f"{'-':>8}"
    print(f"{label:38}" + "".join(f"{v:11.1f}" if v else f"{'-':>11}" for v in figures.values()) + ratio,
          flush=True)
print("windowsize acknowledged by: " + ", ".join(n for n, ok in window.items() if ok))
PY
