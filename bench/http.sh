#!/bin/bash
# The boot-image HTTP service and the thin-client API on loopback, beside
# nginx (sendfile on) serving the same bytes, in one run:
#   1. 50 concurrent downloads of a 256 MiB file (aggregate MB/s,
#      bench_download_load);
#   2. a 64 KiB range on a kept-alive connection (p50, wrk, one connection);
#   3. the configuration call with 1,000 workstations in the inventory
#      (requests/s and p99 with 1, 16 and 64 connections, wrk), each call
#      for another workstation and so a save of config.json, against nginx
#      serving a static JSON file of the same size.
# Our side is bench_api_serve: a real controller's boot-image route table
# on a store in a temporary data directory (the file rows go through the
# "/live/" handler). nginx runs from its own configuration in a temporary
# directory, never as a system service.
# Usage: bench/http.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
SERVE="$BUILD/bench/bench_api_serve"
LOAD="$BUILD/bench/bench_download_load"
for b in "$SERVE" "$LOAD"; do
    [ -x "$b" ] || { echo "missing $b: build first (make build)" >&2; exit 1; }
done
export PATH="$PATH:/usr/sbin"
need=()
for tool in nginx wrk curl; do command -v "$tool" >/dev/null 2>&1 || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}"
    apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
        { apt-get update >/dev/null && apt-get install -y "${need[@]}" >/dev/null; }
fi
NGINX=$(command -v nginx)

OURS_PORT=${OURS_PORT:-18481}
NGINX_PORT=${NGINX_PORT:-18480}
CLIENTS=1000
DOWNLOADS=50
DURATION=${DURATION:-10s}

WORK=$(mktemp -d)
OURS_PID=""
NGINX_PID=""
cleanup() {
    [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# --- the servers ------------------------------------------------------
DATA="$WORK/data"
mkdir -p "$DATA/pxeroot/live" "$WORK/www/live" "$WORK/nginx/logs"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$DATA/pxeroot/live/filesystem.squashfs"
ln "$DATA/pxeroot/live/filesystem.squashfs" "$WORK/www/live/filesystem.squashfs"

"$SERVE" "$DATA" "$OURS_PORT" "$CLIENTS" >"$WORK/ours.log" 2>&1 &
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
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!

for i in $(seq 100); do
    grep -q "listening on" "$WORK/ours.log" 2>/dev/null &&
        curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break
    sleep 0.1
done
grep -q "listening on" "$WORK/ours.log" || { cat "$WORK/ours.log" >&2; exit 1; }
CONFIG_BYTES=$(sed -n 's/^config.json \([0-9]*\) bytes/\1/p' "$WORK/ours.log")

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
echo
OURS="http://127.0.0.1:$OURS_PORT"
PEER="http://127.0.0.1:$NGINX_PORT"

# The reply of one configuration call, served by nginx as a static file.
curl -sf "$OURS/api/v1/client-config?mac=02:00:00:00:00:01" -o "$WORK/www/client-config.json"
JSON_BYTES=$(stat -c %s "$WORK/www/client-config.json")

# --- 1. concurrent downloads -------------------------------------------
# DOWNLOADS whole-file downloads at once by bench_download_load (one
# thread and one connection each, 1 MiB reads); median of three rounds.
downloads() {
    local port=$1 r out rows=()
    for r in 1 2 3; do
        out=$("$LOAD" 127.0.0.1 "$port" /live/filesystem.squashfs "$DOWNLOADS") ||
            { echo "a download failed or came back short" >&2; exit 1; }
        rows+=("$out")
    done
    printf '%s\n' "${rows[@]}" | sort -k2 -g | sed -n 2p
}

mbps() {  # "<bytes> <seconds>" -> aggregate MB/s and GiB/s
    /usr/bin/python3 -c "import sys; b, t = int(sys.argv[1]), float(sys.argv[2]); print(f'{b/t/1e6:10.0f} MB/s ({b/t/2**30:.2f} GiB/s, {t:.2f} s)')" $1
}

echo "== $DOWNLOADS concurrent downloads of 256 MiB (median of 3 rounds) =="
T_OURS=$(downloads "$OURS_PORT")
T_PEER=$(downloads "$NGINX_PORT")
printf '%-8s %s\n' velmio "$(mbps "$T_OURS")" nginx "$(mbps "$T_PEER")"
/usr/bin/python3 -c "import sys; print(f'ratio velmio/nginx: {float(sys.argv[2])/float(sys.argv[1]):.2f} (target >= 0.90)')" "${T_OURS#* }" "${T_PEER#* }"

# --- wrk helpers ---------------------------------------------------------
# Prints "<requests/s> <p50> <p99> <errors>" from a wrk --latency run.
wrk_row() {
    local out
    out=$(wrk --latency --timeout 10s "$@")
    echo "$out" >>"$WORK/wrk.log"
    local rps p50 p99 errs
    rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
    p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
    p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
    errs=$(echo "$out" | awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}')
    echo "$rps $p50 $p99 ${errs:-none}"
}

echo
echo "== 64 KiB range on one kept-alive connection (wrk, $DURATION) =="
printf '%-8s %12s %10s %10s  %s\n' server "requests/s" p50 p99 errors
for side in velmio nginx; do
    url=$OURS; [ $side = nginx ] && url=$PEER
    read -r rps p50 p99 errs < <(wrk_row -t1 -c1 -d"$DURATION" -H "Range: bytes=1048576-1114111" \
        "$url/live/filesystem.squashfs")
    printf '%-8s %12s %10s %10s  %s\n' $side "$rps" "$p50" "$p99" "$errs"
done
echo "(target: velmio p50 under 1 ms)"

# Each request names another of the 1,000 workstations, so each is a
# contact that saves config.json.
cat >"$WORK/macs.lua" <<'EOF'
local i = 0
request = function()
    i = (i + 1) % 1000
    return wrk.format("GET", string.format("/api/v1/client-config?mac=02:00:00:00:%02X:%02X",
        math.floor(i / 256), i % 256))
end
EOF

echo
echo "== configuration call, $CLIENTS workstations (config.json $CONFIG_BYTES bytes; reply $JSON_BYTES bytes) =="
printf '%-8s %5s %12s %10s %10s  %s\n' server conns "requests/s" p50 p99 errors
for c in 1 16 64; do
    t=$((c < 8 ? c : 8))
    read -r rps p50 p99 errs < <(wrk_row -t$t -c$c -d"$DURATION" -s "$WORK/macs.lua" "$OURS")
    printf '%-8s %5s %12s %10s %10s  %s\n' velmio $c "$rps" "$p50" "$p99" "$errs"
    read -r rps p50 p99 errs < <(wrk_row -t$t -c$c -d"$DURATION" "$PEER/client-config.json")
    printf '%-8s %5s %12s %10s %10s  %s\n' "nginx" $c "$rps" "$p50" "$p99" "$errs"
done
echo "(target: velmio at least 200 requests/s; nginx serves a static file of the same size)"

# The floor under the API rows: one durable replace of a file the size of
# config.json (write, fsync, rename, fsync of the folder), median of 21.
echo
echo "== floor: durable replace of $CONFIG_BYTES bytes (median of 21) =="
/usr/bin/python3 - "$WORK" "$CONFIG_BYTES" <<'PY'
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
ms = statistics.median(once() for _ in range(21))
print(f"{ms:.3f} ms per save -> at most {1000 / ms:.0f} saves/s one at a time")
PY
