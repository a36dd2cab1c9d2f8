#!/bin/sh
# Save cost of config.json for 100, 1,000 and 10,000 workstations, beside the
# floor set by the file system: writing the same number of bytes to a
# temporary file and renaming it over the old one, without and with fsync.
# Usage: bench/store_save.sh [build-dir]
set -eu
BUILD=${1:-build}
BIN="$BUILD/bench/bench_store_save"
[ -x "$BIN" ] || { echo "missing $BIN: build first (make build)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM

echo "== Velmio store (bench_store_save) =="
"$BIN" "$WORK/store" | tee "$WORK/out.txt"

echo
echo "== floor: same bytes, temporary file + rename (python3, median ms) =="
/usr/bin/python3 - "$WORK" "$WORK/out.txt" <<'PY'
import os, statistics, sys, time
work, out = sys.argv[1], sys.argv[2]
rows = [l.split() for l in open(out) if l[:1].isdigit()]
print("%-8s %11s %11s" % ("clients", "write", "write+sync"))
for row in rows:
    n, size = row[0], int(row[-1])
    data = b"x" * size
    path = os.path.join(work, "floor.json")
    def once(sync):
        t = time.perf_counter()
        fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, data)
        if sync:
            os.fsync(fd)
        os.close(fd)
        os.replace(path + ".tmp", path)
        if sync:
            d = os.open(work, os.O_RDONLY)
            os.fsync(d)
            os.close(d)
        return (time.perf_counter() - t) * 1000
    rounds = 15 if size > 10_000_000 else 41
    plain = statistics.median(once(False) for _ in range(rounds))
    synced = statistics.median(once(True) for _ in range(rounds))
    print("%-8s %11.3f %11.3f" % (n, plain, synced))
PY
