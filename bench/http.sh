#!/bin/bash
# The boot-image HTTP service and the workstations' API of the server binary
# itself, as a site runs it, beside nginx (sendfile on) serving the same
# bytes, in one run and in a private network namespace:
#   1. 50 concurrent downloads of a 256 MiB file (aggregate MB/s,
#      bench_download_load);
#   2. a 64 KiB range on a kept-alive connection (p50, wrk, one connection);
#   3. the configuration call with 1,000 workstations in the inventory
#      (requests/s and p99 with 1, 16 and 64 connections, wrk), each call
#      for another workstation and so a save of config.json, beside nginx
#      serving a static JSON file of the same size.
# Each measure is taken in ROUNDS interleaved rounds (velmio, nginx, velmio,
# nginx ...); a row gives the median, the min-max spread and its ratio to
# the target. nginx runs from its own configuration in a temporary
# directory, never as a system service.
# Usage (root: the server binds its UDP and TCP ports inside the namespace):
#   bench/http.sh [build-dir] [server-binary]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
BIN=${2:-$BUILD/velmio-server}
LOAD="$BUILD/bench/bench_download_load"
MAKE_CONFIG="$BUILD/bench/bench_make_config"
for b in "$BIN" "$LOAD" "$MAKE_CONFIG"; do
    [ -x "$b" ] || { echo "missing $b: build first (make build)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "run as root (network namespace)" >&2; exit 1; }
export PATH="$PATH:/usr/sbin"
need=()
for tool in nginx wrk curl; do command -v "$tool" >/dev/null 2>&1 || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}"
    apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
        { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; }
fi
NGINX=$(command -v nginx)

OURS_PORT=8080
NGINX_PORT=18480
CLIENTS=1000
DOWNLOADS=50
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}

NS=vbench-http-$$
WORK=$(mktemp -d)
OURS_PID=""
NGINX_PID=""
cleanup() {
    [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
ip netns add "$NS"
ip -n "$NS" link set lo up
inns() { ip netns exec "$NS" "$@"; }

# --- the servers ------------------------------------------------------
DATA="$WORK/data"
CONFIG_BYTES=$("$MAKE_CONFIG" "$DATA" "$CLIENTS")
mkdir -p "$DATA/pxeroot/live" "$WORK/www/live" "$WORK/nginx/logs"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$DATA/pxeroot/live/filesystem.squashfs"
ln "$DATA/pxeroot/live/filesystem.squashfs" "$WORK/www/live/filesystem.squashfs"

# ip netns exec runs the server in its own process: $! is the server.
ip netns exec "$NS" "$BIN" --console --data-dir "$DATA" >"$WORK/ours.log" 2>&1 &
OURS_PID=$!

cat >"$WORK/nginx/nginx.conf" <<EOF
user root;
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    types { application/json json; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
    }
}
EOF
ip netns exec "$NS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

OURS="http://127.0.0.1:$OURS_PORT"
PEER="http://127.0.0.1:$NGINX_PORT"
for _ in $(seq 300); do
    inns curl -sf -o /dev/null "$OURS/healthz" && inns curl -s -o /dev/null "$PEER/" && break
    sleep 0.1
done
inns curl -sf -o /dev/null "$OURS/healthz" || { cat "$WORK/ours.log" >&2; exit 1; }

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run; server: $BIN"
echo "$ROUNDS interleaved rounds per measure; value = median [min-max]"

# The reply of one configuration call, served by nginx as a static file.
inns curl -sf "$OURS/api/v1/client-config?mac=02:00:00:00:00:01" -o "$WORK/www/client-config.json"
JSON_BYTES=$(stat -c %s "$WORK/www/client-config.json")

# One line of numbers in, "median [min-max]" and the median out.
cat >"$WORK/stats.py" <<'PY'
import statistics, sys
v = [float(x) for x in sys.argv[1:]]
def f(x):
    return f"{x:.0f}" if abs(x) >= 1000 else f"{x:.4g}"
print(f(statistics.median(v)), f(min(v)), f(max(v)))
PY
stats() { /usr/bin/python3 "$WORK/stats.py" "$@"; }

# measure | value | target | ratio (at least 1 meets a "higher is better"
# target, at most 1 a "lower is better" one)
printf '%-58s %26s %12s %7s\n' measure "value median [min-max]" target ratio
row() {  # name, values..., then the target and the median divided by it
    local name=$1 target=$2 divisor=$3; shift 3
    read -r med lo hi < <(stats "$@")
    local ratio=-
    [ "$target" = - ] || ratio=$(/usr/bin/python3 -c "print(f'{$med / $divisor:.2f}')")
    printf '%-58s %26s %12s %7s\n' "$name" "$med [$lo-$hi]" "$target" "$ratio"
}

wrk_row() { inns wrk --latency --timeout 10s "$@" 2>&1 | /usr/bin/python3 "$HERE/wrk_row.py"; }

# --- 1. concurrent downloads -------------------------------------------
# DOWNLOADS whole-file downloads at once by bench_download_load (one
# thread and one connection each, 1 MiB reads); aggregate MB/s.
download_mbps() {
    local out
    out=$(inns "$LOAD" 127.0.0.1 "$1" /live/filesystem.squashfs "$DOWNLOADS") ||
        { echo "a download failed or came back short" >&2; exit 1; }
    /usr/bin/python3 -c "import sys; b, t = int(sys.argv[1]), float(sys.argv[2]); print(f'{b/t/1e6:.0f}')" $out
}
ours=(); peer=(); ratios=()
for _ in $(seq "$ROUNDS"); do
    o=$(download_mbps "$OURS_PORT"); p=$(download_mbps "$NGINX_PORT")
    ours+=("$o"); peer+=("$p"); ratios+=("$(/usr/bin/python3 -c "print(f'{$o / $p:.3f}')")")
done
row "nginx: $DOWNLOADS downloads of 256 MiB, MB/s" "-" - "${peer[@]}"
row "velmio: $DOWNLOADS downloads of 256 MiB, MB/s" "-" - "${ours[@]}"
row "velmio/nginx download throughput, pair by pair" ">= 0.90" 0.90 "${ratios[@]}"

# --- 2. one range on a kept-alive connection ---------------------------
ours=(); peer=()
for _ in $(seq "$ROUNDS"); do
    for side in ours peer; do
        url=$OURS; [ $side = peer ] && url=$PEER
        read -r _rps p50 _p99 errs < <(wrk_row -t1 -c1 -d"$DURATION" -H "Range: bytes=1048576-1114111" \
            "$url/live/filesystem.squashfs")
        [ "$errs" = 0 ] || echo "  $side: $errs errors on the range row" >&2
        [ $side = ours ] && ours+=("$p50") || peer+=("$p50")
    done
done
row "nginx: 64 KiB range, one connection, p50 ms" "-" - "${peer[@]}"
row "velmio: 64 KiB range, one connection, p50 ms" "< 1 ms" 1 "${ours[@]}"

# --- 3. the configuration call ----------------------------------------
# Each request names another of the 1,000 workstations, so each is a
# contact that saves config.json before the reply.
cat >"$WORK/macs.lua" <<'EOF'
local i = 0
request = function()
    i = (i + 1) % 1000
    return wrk.format("GET", string.format("/api/v1/client-config?mac=02:00:00:00:%02X:%02X",
        math.floor(i / 256), i % 256))
end
EOF
echo "(configuration call: config.json $CONFIG_BYTES bytes, reply $JSON_BYTES bytes; nginx serves that reply as a static file)"
for c in 1 16 64; do
    t=$((c < 8 ? c : 8))
    o_rps=(); o_p99=(); p_rps=()
    for _ in $(seq "$ROUNDS"); do
        read -r rps _p50 p99 errs < <(wrk_row -t$t -c$c -d"$DURATION" -s "$WORK/macs.lua" "$OURS")
        [ "$errs" = 0 ] || echo "  velmio: $errs errors with $c connections" >&2
        o_rps+=("$rps"); o_p99+=("$p99")
        read -r rps _p50 _p99 _errs < <(wrk_row -t$t -c$c -d"$DURATION" "$PEER/client-config.json")
        p_rps+=("$rps")
    done
    row "nginx: static reply, $c conns, requests/s" "-" - "${p_rps[@]}"
    row "velmio: configuration call, $c conns, requests/s" ">= 200" 200 "${o_rps[@]}"
    row "velmio: configuration call, $c conns, p99 ms" "-" - "${o_p99[@]}"
done

# The floor under the API rows: one durable replace of a file the size of
# config.json (write, fsync, rename, fsync of the folder), median of 21.
floor=$(/usr/bin/python3 "$HERE/durable_floor.py" "$WORK" "$CONFIG_BYTES")
# shellcheck disable=SC2086
row "floor: durable replace of $CONFIG_BYTES bytes, ms (21 runs)" "-" - $floor
echo "(rows with target '-' are context for the rows below them)"
