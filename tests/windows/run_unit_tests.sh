#!/bin/bash
# Runs every unit-test program of the Windows build under Wine, and the fuzz
# targets over their stored corpus, each with a time limit, and fails when
# any of them fails or is missing.
#
#   tests/windows/run_unit_tests.sh [BUILD_DIR]    (default build-windows)
#
# The programs share one Wine prefix inside the build folder, created on
# first use. Cases that cannot run on Windows are left out or skipped by the
# build itself (cmake/windows_tests.cmake, tests/windows/README.md).
set -uo pipefail
build=$(cd "${1:-build-windows}" && pwd) || exit 1
repo=$(cd "$(dirname "$0")/../.." && pwd)
limit=${VELMIO_WINE_TEST_TIMEOUT:-300}
export WINEPREFIX=${WINEPREFIX:-$build/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
[ -d "$WINEPREFIX/drive_c" ] || timeout 120 wineboot --init >/dev/null 2>&1

shopt -s nullglob
programs=("$build"/tests/test_*.exe "$build"/tests/fuzz_*.exe)
if [ ${#programs[@]} -eq 0 ]; then
    echo "no unit-test programs in $build/tests (make windows)" >&2
    exit 1
fi
logs=$build/wine-unit-logs
mkdir -p "$logs"
failed=()
start=$SECONDS
for exe in "${programs[@]}"; do
    name=$(basename "$exe" .exe)
    t0=$SECONDS
    case $name in
        fuzz_*) args=("$(winepath -w "$repo/tests/fuzz/corpus/$name" 2>/dev/null)") ;;
        *) args=(--gtest_color=no) ;;
    esac
    timeout --kill-after=10 "$limit" wine "$exe" "${args[@]}" >"$logs/$name.log" 2>&1
    rc=$?
    summary=$(grep -E '^\[  (PASSED|FAILED)  \] [0-9]+ test' "$logs/$name.log" | tr '\n' ' ')
    skipped=$(grep -cE '^\[  SKIPPED \] [A-Za-z][^ ]* \(' "$logs/$name.log")
    note="($skipped skipped)"
    case $name in fuzz_*) summary="$(tail -n 1 "$logs/$name.log" | tr -d '\r')" note="" ;; esac
    if [ $rc -eq 0 ]; then
        printf '%-22s ok    %3ds  %s %s\n' "$name" $((SECONDS - t0)) "$summary" "$note"
    else
        [ $rc -eq 124 ] && summary="timed out after ${limit}s"
        printf '%-22s FAIL  %3ds  %s\n' "$name" $((SECONDS - t0)) "$summary"
        grep -E '^\[  FAILED  \] [A-Za-z][^ ]*$' "$logs/$name.log" | sort -u | sed 's/^/    /'
        failed+=("$name")
    fi
done
wineserver -k >/dev/null 2>&1
echo "${#programs[@]} programs in $((SECONDS - start))s; logs in $logs"
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
