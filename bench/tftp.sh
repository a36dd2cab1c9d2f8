#!/bin/bash
# TFTP throughput, side by side in one run: the server binary itself
# (velmio-server, as users run it, on port 69), tftpd-hpa, atftpd and
# dnsmasq, serving the same files on loopback, each inside a private network
# namespace of its own, fetched with the atftp client. The floor for
# windowed transfers is a UDP blast on the same path to the same client:
# bench_tftp_paced_blast answers each of atftp's ACKs with the next 16
# datagrams of 1468 bytes from memory (one batched send, the ACK polled
# for), so it is paced by the client exactly as a server is and costs
# nothing else. The unpaced blast (bench_tftp_blast: a bare receive loop,
# no ACKs, no file written, datagrams it misses not counted) is printed
# beside it for information only: no TFTP client can take datagrams at
# that rate, so no server can approach it.
#
#   bench/tftp.sh [BUILD_DIR]      (default: build; RUNS=5 repetitions)
#   VELMIO_BEFORE=/path/to/velmio-server bench/tftp.sh   adds an earlier build
#   ROWS=3,4 bench/tftp.sh         only these rows (numbered from 1)
#
# Runs are interleaved across the servers (in rotating order). Each row is
# one measure: the median MiB/s per server with its spread (min-max), and
# this server's ratio against the row's reference with the target.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$repo/$build" ;; esac
server="$build/velmio-server"
blast="$build/bench/bench_tftp_blast"
paced="$build/bench/bench_tftp_paced_blast"
for f in "$server" "$blast" "$paced"; do [ -x "$f" ] || { echo "manca $f: compilare prima il progetto" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "serve root (namespace di rete privati)" >&2; exit 1; }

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

tag="vlmbt$$"
work=$(mktemp -d /tmp/velmio-tftp-bench.XXXXXX)
pids=()
namespaces=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in "${namespaces[@]}"; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
newns() {
  ip netns add "$1"
  namespaces+=("$1")
  ip -n "$1" link set lo up
}
chmod 755 "$work"
mkdir -p "$work/data/pxeroot" "$work/out"
root="$work/data/pxeroot"
head -c $((64 << 20)) /dev/urandom > "$root/big"
head -c $((8 << 20)) /dev/urandom > "$root/mid"
chmod -R a+rX "$root"

# This server (and an earlier build) alone in a namespace each: it takes
# port 69 and its other ports like a real install.
start_velmio() {  # name binary
  local ns="$tag-$1" data="$work/data-$1"
  newns "$ns"
  mkdir -p "$data" && ln -s "$root" "$data/pxeroot"
  ip netns exec "$ns" env ProgramData="$work/pd-$1" "$2" --console --data-dir "$data" \
    > "$work/$1.log" 2>&1 & pids+=($!)
  echo "$1 $ns 69" >> "$work/servers"
}
: > "$work/servers"
start_velmio velmio "$server"
[ -n "${VELMIO_BEFORE:-}" ] && start_velmio velmio-before "$VELMIO_BEFORE"

# The peers share one namespace on different ports (dnsmasq serves TFTP on
# port 69 only). tftpd-hpa resolves its listen address with AI_ADDRCONFIG,
# which ignores loopback: the namespace gets one address of the
# benchmarking range on a veth pair that leads nowhere.
peers="$tag-peers"
newns "$peers"
ip -n "$peers" link add vbench0 type veth peer name vbench1
ip -n "$peers" addr add 198.18.0.1/32 dev vbench0
ip -n "$peers" link set vbench0 up
export LD_LIBRARY_PATH="$cache/root/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
ip netns exec "$peers" "$cache/root/usr/sbin/in.tftpd" --listen --foreground --address 127.0.0.1:16902 \
  --user root --secure "$root" > "$work/hpa.log" 2>&1 & pids+=($!)
ip netns exec "$peers" "$cache/root/usr/sbin/atftpd" --daemon --no-fork --port 16903 --bind-address 127.0.0.1 \
  --user root --group root --logfile /dev/null --maxthread 200 "$root" > "$work/atftpd.log" 2>&1 & pids+=($!)
ip netns exec "$peers" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --enable-tftp \
  --tftp-root="$root" --listen-address=127.0.0.1 --bind-interfaces --user=root --group=root --tftp-max=200 \
  --quiet-tftp --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" & pids+=($!)
printf '%s\n' "tftpd-hpa $peers 16902" "atftpd $peers 16903" "dnsmasq $peers 69" >> "$work/servers"
blastns="$tag-blast"
newns "$blastns"
sleep 2

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
RUNS=${RUNS:-5} ROWS=${ROWS:-} OUT="$work/out" SERVERS="$work/servers" BLAST="$blast" PACED="$paced" BLASTNS="$blastns" python3 - <<'PY'
import os, socket, statistics, subprocess, threading, time

servers = [tuple(l.split()) for l in open(os.environ["SERVERS"]).read().split("\n") if l]
servers = [(n, ns, int(p)) for n, ns, p in servers]
runs = int(os.environ["RUNS"])
out = os.environ["OUT"]
sizes = {"big": 64 << 20, "mid": 8 << 20}

def in_ns(ns, cmd):
    return ["ip", "netns", "exec", ns] + cmd

def acked_window(ns, port, want):
    """The windowsize a server acknowledges for `want` (0: none)."""
    probe = ("import socket,sys\n"
             "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(2)\n"
             f"s.sendto(b'\\0\\1mid\\0octet\\0blksize\\0' + b'1468\\x00windowsize\\x00{want}\\x00',('127.0.0.1',{port}))\n"
             "try:\n p,a=s.recvfrom(2048);s.sendto(b'\\0\\5\\0\\0stop\\0',a)\n"
             " f=p[2:].split(b'\\0') if p[:2]==b'\\0\\6' else []\n"
             " print(int(f[f.index(b'windowsize')+1]) if b'windowsize' in f else 0)\n"
             "except socket.timeout: print(0)\n")
    r = subprocess.run(in_ns(ns, ["python3", "-c", probe]), capture_output=True, text=True, timeout=10)
    return int(r.stdout.strip() or 0)

def one(ns, port, name, opts, parallel=1):
    dests = [f"{out}/{port}-{i}" for i in range(parallel)]
    cmd = ["atftp"] + [a for o in opts for a in ("--option", o)]
    t0 = time.monotonic()
    procs = [subprocess.Popen(in_ns(ns, cmd + ["-g", "-r", name, "-l", d, "127.0.0.1", str(port)]),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for d in dests]
    # Blocking waits return the moment each client exits (a wait with a
    # timeout polls, and its sleeps of up to 50 ms would be timed too: a
    # seventh of a 64 MiB windowed fetch); a watchdog bounds them.
    watchdog = threading.Timer(600, lambda: [p.kill() for p in procs])
    watchdog.start()
    codes = [p.wait() for p in procs]
    dt = time.monotonic() - t0
    watchdog.cancel()
    ok = all(c == 0 for c in codes)
    ok = ok and all(os.path.getsize(d) == sizes[name] for d in dests)
    for d in dests:
        if os.path.exists(d):
            os.unlink(d)
    return sizes[name] * parallel / dt / (1 << 20) if ok else None

def raw_blast():
    r = subprocess.run(in_ns(os.environ["BLASTNS"], [os.environ["BLAST"], "64"]), capture_output=True,
                       text=True, timeout=120)
    return float(r.stdout.strip())

def paced_blast(name, opts):
    """atftp fetching from the paced blast: the floor for this row."""
    port = 17000
    sender = subprocess.Popen(in_ns(os.environ["BLASTNS"], [os.environ["PACED"], str(port), str(sizes[name] >> 20)]))
    time.sleep(0.05)
    try:
        return one(os.environ["BLASTNS"], port, name, opts)
    finally:
        try:
            sender.wait(10)
        except subprocess.TimeoutExpired:
            sender.kill()
            sender.wait()

w16 = {n: acked_window(ns, p, 16) for n, ns, p in servers}
w64 = {n: acked_window(ns, p, 64) for n, ns, p in servers}
ws = lambda n, want: [f"windowsize {want}"] if (w16 if want == 16 else w64)[n] else []
rows = [
    # label, file, options per server, parallel, reference, target
    ("64 MiB, 512-byte blocks", "big", lambda n: [], 1, "tftpd-hpa", 1.0),
    ("64 MiB, blksize 1468", "big", lambda n: ["blksize 1468"], 1, "tftpd-hpa", 1.0),
    ("64 MiB, blksize 1468 windowsize 16", "big", lambda n: ["blksize 1468"] + ws(n, 16), 1, "udp-blast", 0.8),
    ("64 MiB, blksize 1468 windowsize 64 asked", "big", lambda n: ["blksize 1468", "windowsize 64"], 1,
     "atftpd", 0.9),
    ("50 x 8 MiB concurrent (aggregate)", "mid", lambda n: ["blksize 1468"] + ws(n, 16), 50, "tftpd-hpa", 1.0),
]
if os.environ["ROWS"]:
    rows = [rows[int(i) - 1] for i in os.environ["ROWS"].split(",")]
names = [n for n, _, _ in servers] + ["udp-blast", "udp-raw-blast"]
print(f"TFTP throughput on loopback, atftp client, {runs} interleaved runs: median MiB/s [min-max]")
print("windowsize acknowledged for 16: " + ", ".join(f"{n} {w16[n] or '-'}" for n in w16)
      + "; for 64: " + ", ".join(f"{n} {w64[n] or '-'}" for n in w64))
for label, name, opts, parallel, ref, target in rows:
    vals = {n: [] for n in names}
    # The floor takes its turn in the rotation like a server.
    contenders = servers + ([("udp-blast", None, None)] if ref == "udp-blast" else [])
    for r in range(runs):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for sname, ns, port in order:
            if sname == "udp-blast":
                v = paced_blast(name, ["blksize 1468", "windowsize 16"])
                vals["udp-raw-blast"].append(raw_blast())
            else:
                v = one(ns, port, name, opts(sname), parallel)
            if v is not None:
                vals[sname].append(v)
    med = {n: statistics.median(v) for n, v in vals.items() if v}
    print(f"\n{label}")
    for n in names:
        v = vals[n]
        if v:
            note = "  (unpaced, information only)" if n == "udp-raw-blast" else ""
            print(f"  {n:14} {med[n]:8.1f}  [{min(v):.1f}-{max(v):.1f}]" + ("" if len(v) == runs else f"  ({runs - len(v)} failed)") + note)
        elif not n.startswith("udp-"):
            print(f"  {n:14} {'-':>8}  (all runs failed)")
    for ours in [n for n in med if n.startswith("velmio")]:
        if ref in med:
            ratio = med[ours] / med[ref]
            print(f"  ratio {ours} / {ref}: {ratio:.2f} (target >= {target}: {'met' if ratio >= target else 'NOT met'})")
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
