#!/bin/bash
# Extraction throughput of a 1 GiB squashfs inside an ISO: the server binary
# itself (`velmio-server -data-dir DIR -extract-iso ISO`, which also flushes
# every file to disk), `xorriso -osirrox on -extract` and `7z x`, in the
# same run.
#
#   bench/iso_extract.sh [SIZE_MIB] [ROUNDS]
#
# Environment: VELMIO_BIN (default build/velmio-server),
# BENCH_DIR (work directory, default a new one under /tmp).
# The tools run in turn, ROUNDS times (default 3), on a warm page cache; each
# row gives the median [min-max] of the tool alone and with a following
# `sync` (the others leave their data in the page cache; ours is already on
# disk), and its ratio to xorriso's median.
set -euo pipefail

SIZE_MIB=${1:-1024}
ROUNDS=${2:-3}
REPO=$(cd "$(dirname "$0")/.." && pwd)
BIN=${VELMIO_BIN:-$REPO/build/velmio-server}
[ -x "$BIN" ] || { echo "velmio-server not found at $BIN (set VELMIO_BIN)" >&2; exit 1; }
command -v xorriso >/dev/null || { echo "xorriso is needed" >&2; exit 1; }

WORK=${BENCH_DIR:-$(mktemp -d /tmp/velmio-bench-iso.XXXXXX)}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"/tree "$WORK"/out' EXIT

ISO=$WORK/bench-$SIZE_MIB.iso
if [ ! -f "$ISO" ]; then
  mkdir -p "$WORK/tree/boot" "$WORK/tree/live" "$WORK/tree/pxe"
  head -c $((8 << 20)) /dev/urandom > "$WORK/tree/boot/vmlinuz"
  head -c $((32 << 20)) /dev/urandom > "$WORK/tree/boot/initrd.img"
  head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/tree/live/filesystem.squashfs"
  head -c $((1 << 20)) /dev/urandom > "$WORK/tree/pxe/bootx64.efi"
  echo bench-1 > "$WORK/tree/pxe/version.txt"
  xorriso -as mkisofs -quiet -R -J -o "$ISO" "$WORK/tree" 2>/dev/null
  rm -rf "$WORK/tree"
fi
BYTES=$(( (8 + 32 + SIZE_MIB + 1) << 20 ))
cat "$ISO" > /dev/null  # every tool reads from a warm page cache

now() { date +%s.%N; }

# Tools, run in turn in every round so that a busy machine affects all alike.
tool_0() { "$BIN" -data-dir "$WORK/out/data" -extract-iso "$ISO"; }
tool_1() { xorriso -osirrox on -indev "$ISO" -extract / "$WORK/out/x"; }
tool_2() { 7z x -y "-o$WORK/out/7z" "$ISO"; }
NAMES=("velmio (this server)" "xorriso -osirrox -extract")
command -v 7z >/dev/null && NAMES+=("7z x")
: >"$WORK/times"
for _ in $(seq "$ROUNDS"); do
  for i in "${!NAMES[@]}"; do
    rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync
    t0=$(now)
    "tool_$i" >/dev/null 2>&1 || { echo "${NAMES[$i]} failed" >&2; exit 1; }
    t1=$(now)
    sync
    t2=$(now)
    echo "$i $(echo "$t1 - $t0" | bc -l) $(echo "$t2 - $t0" | bc -l)" >>"$WORK/times"
  done
done

echo "ISO $ISO: $(( BYTES >> 20 )) MiB of files, squashfs $SIZE_MIB MiB; $ROUNDS interleaved rounds, median [min-max]"
/usr/bin/python3 - "$WORK/times" "$BYTES" "${NAMES[@]}" <<'PY'
import statistics, sys
rows, size, names = open(sys.argv[1]).read().split("\n"), int(sys.argv[2]), sys.argv[3:]
t = {i: ([], []) for i in range(len(names))}
for line in filter(None, rows):
    i, a, b = line.split()
    t[int(i)][0].append(float(a)); t[int(i)][1].append(float(b))
def cell(v):
    m = statistics.median(v)
    return f"{m:7.3f} s [{min(v):.3f}-{max(v):.3f}] {size / m / 1e6:7.1f} MB/s"
print(f"{'tool':<28} {'extraction':>38}   {'extraction + sync':>38}  speed vs xorriso, with sync")
ref = statistics.median(t[1][1])
for i, n in enumerate(names):
    print(f"{n:<28} {cell(t[i][0]):>38}   {cell(t[i][1]):>38}  {ref / statistics.median(t[i][1]):.2f}")
PY
command -v 7z >/dev/null || echo "7z x: not installed (apt-get install p7zip-full)"
rm -f "$ISO"
[ -n "${BENCH_DIR:-}" ] || rm -rf "$WORK"
