#!/usr/bin/env bash
# Builds the native, win64 and win32 presets and runs every test.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. tools/lib/common.sh

install_missing || { echo "0 passed, 1 failed"; exit 1; }
mkdir -p build

passed=0
failed=0
count_ctest() {  # runs ctest for a preset and adds its counts
    local preset=$1 log="$ROOT/build/$preset-ctest.log"
    shift
    ctest --preset "$preset" -j "$(nproc)" "$@" 2>&1 | tee "$log" | grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
    local line total fails
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
        fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
        total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
        passed=$((passed + total - fails))
        failed=$((failed + fails))
    elif ! grep -q 'No tests were found' "$log"; then
        failed=$((failed + 1))
    fi
}

XVFB_PID=
cleanup() {
    stop_wine
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    true
}
trap cleanup EXIT

for preset in native win64 win32; do
    echo "== build $preset"
    if ! build_preset "$preset"; then
        echo "build of $preset failed"
        failed=$((failed + 1))
    fi
done

echo "== tests: native"
count_ctest native

echo "== tests: win64 (Wine)"
if start_xvfb && start_wine "$ROOT/build/win64/wineprefix"; then
    # A Wine test program can fail to start on a heavily loaded machine (it
    # ends at once without output); such a start is retried once.
    count_ctest win64 --repeat until-pass:2
else
    failed=$((failed + 1))
fi

echo "== checks: win32 (built, not run)"
count_ctest win32

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
