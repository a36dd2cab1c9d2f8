#!/bin/bash
# Extraction throughput of a 1 GiB squashfs inside an ISO: this server's
# extraction (bench_iso_extract, which also flushes every file to disk),
# `xorriso -osirrox on -extract` and `7z x`, in the same run.
#
#   bench/iso_extract.sh [SIZE_MIB] [ROUNDS]
#
# Environment: BENCH_BIN (default build/bench/bench_iso_extract),
# BENCH_DIR (work directory, default a new one under /tmp).
# Each tool runs ROUNDS times (default 3) on a warm page cache; the best
# round is shown, as seconds of the tool alone and with a following `sync`
# (the others leave their data in the page cache; ours is already on disk).
set -euo pipefail

SIZE_MIB=${1:-1024}
ROUNDS=${2:-3}
REPO=$(cd "$(dirname "$0")/.." && pwd)
BIN=${BENCH_BIN:-$REPO/build/bench/bench_iso_extract}
[ -x "$BIN" ] || { echo "bench_iso_extract not found at $BIN (set BENCH_BIN)" >&2; exit 1; }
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
tool_0() { "$BIN" "$ISO" "$WORK/out/pxeroot"; }
tool_1() { xorriso -osirrox on -indev "$ISO" -extract / "$WORK/out/x"; }
tool_2() { 7z x -y "-o$WORK/out/7z" "$ISO"; }
NAMES=("velmio (this server)" "xorriso -osirrox -extract")
command -v 7z >/dev/null && NAMES+=("7z x")
declare -a BEST BEST_SYNC
for _ in $(seq "$ROUNDS"); do
  for i in "${!NAMES[@]}"; do
    rm -rf "$WORK/out"; mkdir -p "$WORK/out"; sync
    t0=$(now)
    "tool_$i" >/dev/null 2>&1 || { echo "${NAMES[$i]} failed" >&2; exit 1; }
    t1=$(now)
    sync
    t2=$(now)
    a=$(echo "$t1 - $t0" | bc -l); b=$(echo "$t2 - $t0" | bc -l)
    if [ -z "${BEST[$i]:-}" ] || [ "$(echo "$a < ${BEST[$i]}" | bc -l)" = 1 ]; then BEST[$i]=$a; fi
    if [ -z "${BEST_SYNC[$i]:-}" ] || [ "$(echo "$b < ${BEST_SYNC[$i]}" | bc -l)" = 1 ]; then BEST_SYNC[$i]=$b; fi
  done
done

echo "ISO $ISO: $(( BYTES >> 20 )) MiB of files, squashfs $SIZE_MIB MiB; best of $ROUNDS rounds"
printf '%-28s %24s   %24s\n' "tool" "extraction" "extraction + sync"
for i in "${!NAMES[@]}"; do
  printf '%-28s %8.3f s %9.1f MB/s   %8.3f s %9.1f MB/s\n' "${NAMES[$i]}" "${BEST[$i]}" \
    "$(echo "$BYTES / ${BEST[$i]} / 1000000" | bc -l)" "${BEST_SYNC[$i]}" \
    "$(echo "$BYTES / ${BEST_SYNC[$i]} / 1000000" | bc -l)"
done
command -v 7z >/dev/null || echo "7z x: not installed (apt-get install p7zip-full)"
rm -f "$ISO"
[ -n "${BENCH_DIR:-}" ] || rm -rf "$WORK"
