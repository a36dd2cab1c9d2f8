#!/bin/bash
# The release archive for Windows users: velmio-server.exe, LEGGIMI.txt and
# the commands that install, start, stop and remove the service, with
# Windows line ends.
#
#   packaging/windows/build-zip.sh BUILD_DIR   -> BUILD_DIR/velmio-server-windows.zip
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
exe=$build/velmio-server.exe
[ -f "$exe" ] || { echo "$exe is missing (make windows)" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/VelmioServer"
# Without the debugging sections, which are nine tenths of the build's file.
x86_64-w64-mingw32-strip -o "$stage/VelmioServer/velmio-server.exe" "$exe"
for f in LEGGIMI.txt install-service.cmd start-service.cmd stop-service.cmd remove-service.cmd; do
    sed 's/$/\r/' "$here/$f" >"$stage/VelmioServer/$f"
done
out=$(cd "$build" && pwd)/velmio-server-windows.zip
rm -f "$out"
(cd "$stage" && /usr/bin/python3 -m zipfile -c "$out" VelmioServer)
echo "$out"
