#!/usr/bin/env bash
# Builds the native, win64 and win32 presets and runs every test: the native
# tree on Linux, the win64 tree under the 64-bit Wine loader and, where this
# machine runs 32-bit programs, the win32 tree under the 32-bit loader. Each
# Windows tree has a Wine prefix and server of its own; both use one virtual
# X display. Where 32-bit programs cannot run, one line says so and why, and
# only the checks of the 32-bit binaries run; with a guest image made by
# tools/test32-guest.sh, the tests of what a 32-bit host loads run in it too.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
#
#   TOLVANE_NO_WIN32_RUN=1   behave as on a machine that cannot run 32-bit programs
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. tools/lib/common.sh

install_missing || { echo "0 passed, 1 failed"; exit 1; }
mkdir -p build

passed=0
failed=0
skipped=0

# Sets CHILDREN_CPU to the processor seconds (user and system) of this
# shell's ended children so far. `times` must run in this shell: in a
# subshell it would see none of them.
TIMES_FILE=$(mktemp)
CHILDREN_CPU=0
children_cpu() {
    times >"$TIMES_FILE"
    CHILDREN_CPU=$(tail -n1 "$TIMES_FILE" | awk '{ t = 0; for (i = 1; i <= 2; ++i) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')
}

# Runs a step and prints its wall time and processor time when it ends.
timed() {
    local name=$1 start=$SECONDS cpu code
    shift
    children_cpu
    cpu=$CHILDREN_CPU
    "$@"
    code=$?
    local took=$((SECONDS - start))
    children_cpu
    cpu=$((CHILDREN_CPU - cpu))
    local tenths=$(((cpu * 10 + 30) / 60))
    printf '== %s took %d min %02d s (%d.%d processor-min)\n' "$name" $((took / 60)) $((took % 60)) \
        $((tenths / 10)) $((tenths % 10))
    return $code
}

# Finds out whether this machine runs 32-bit Windows programs: a tiny 32-bit
# program, built by the i686 toolchain, runs under the 32-bit loader in the
# win32 tree's own prefix (whose server then stays up for the tests).
# Sets WIN32_RUNS to yes or no and, for no, WIN32_WHY to the reason.
WIN32_RUNS=no
WIN32_WHY=
probe_win32() {
    local loader=/usr/lib/wine/wine dir="$ROOT/build/win32-probe" out code
    if [ "${TOLVANE_NO_WIN32_RUN:-}" = 1 ]; then
        WIN32_WHY="TOLVANE_NO_WIN32_RUN=1 stands for a machine that cannot run 32-bit programs"
        return
    fi
    if [ ! -x "$loader" ]; then
        WIN32_WHY="the 32-bit Wine loader $loader is not installed"
        return
    fi
    out=$("$loader" --version 2>&1 </dev/null)
    code=$?
    if [ "$code" -ne 0 ]; then
        case "$out" in
            *"Exec format error"*) WIN32_WHY="this machine's kernel does not run 32-bit programs ($loader: Exec format error)" ;;
            *) WIN32_WHY="the 32-bit Wine loader does not start (exit code $code: $(head -n1 <<<"$out"))" ;;
        esac
        return
    fi
    mkdir -p "$dir"
    if ! i686-w64-mingw32-gcc-posix -static -O2 -o "$dir/probe32.exe" tools/lib/probe32.c >"$dir/build.log" 2>&1; then
        WIN32_WHY="the 32-bit probe program did not build (build/win32-probe/build.log)"
        return
    fi
    if ! start_wine "$ROOT/build/win32/wineprefix" "$loader"; then
        WIN32_WHY="the 32-bit Wine prefix could not be made (build/win32/wineprefix.boot.log)"
        return
    fi
    # Its output goes to a file: a Wine service started along with it would
    # hold a pipe open long after the probe ended.
    timeout 120 "$loader" "$dir/probe32.exe" >"$dir/probe.out" 2>&1 </dev/null
    code=$?
    if [ "$code" -ne 0 ] || ! tr -d '\r' <"$dir/probe.out" | grep -qx "32-bit program ran"; then
        WIN32_WHY="the 32-bit probe program did not run under $loader (exit code $code: $(head -n1 "$dir/probe.out"))"
        return
    fi
    WIN32_RUNS=yes
}

XVFB_PID=
cleanup() {
    rm -f "$TIMES_FILE"
    stop_wine
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    true
}
trap cleanup EXIT

for preset in native win64; do
    echo "== build $preset"
    if ! timed "build $preset" build_preset "$preset"; then
        echo "build of $preset failed"
        failed=$((failed + 1))
    fi
done

display=no
start_xvfb && display=yes

echo "== build win32"
probe_win32
# Where 32-bit programs cannot run, only the checks of the 32-bit binaries
# are tests: the tree builds what they read (the deliverables, the probes and
# fixtures they name), not its test programs.
build_win32() {
    if [ "$WIN32_RUNS" = yes ]; then
        build_preset win32 -DTOLVANE_RUN_WIN32_TESTS=ON
        return
    fi
    cmake --preset win32 -DTOLVANE_WERROR=ON -DTOLVANE_RUN_WIN32_TESTS=OFF >"$ROOT/build/win32-configure.log" 2>&1 \
        || { cat "$ROOT/build/win32-configure.log"; return 1; }
    local checked
    checked=$(python3 tools/lib/checked_files.py "$ROOT/build/win32" | tr '\n' ' ') || return 1
    BUILD_ONLY=$checked build_preset win32 -DTOLVANE_RUN_WIN32_TESTS=OFF
}
# Where this machine refuses 32-bit programs but has a guest image made by
# tools/test32-guest.sh, the tests of what a 32-bit host loads run in that
# guest: the plug-in and its guard, the foundation's frames, hooks and stack
# walks, Benchly's release build and Midlark's reporting, and the call
# stacks of both against Wine's debugger. The tree is configured with its
# test programs and builds those of the subset only. Without an image (CI)
# nothing of this runs.
WIN32_GUEST_TESTS='^(plugin_|testhost_plugin_fault$|testhost_plugin_walk$|testhost_release_|elowlevel_win_tests$|elowlevel_frames32$|ehook_win_tests$|errorreport_foundation_win_tests$|midlark_reporting_tests$|midlark_thread_walk$)'
WIN32_GUEST_MINUTES=20
guest_win32() {
    local targets out
    if ! cmake --preset win32 -DTOLVANE_WERROR=ON -DTOLVANE_RUN_WIN32_TESTS=ON >"$ROOT/build/win32-configure.log" 2>&1 ||
        ! targets=$(python3 tools/lib/checked_files.py "$ROOT/build/win32" "$WIN32_GUEST_TESTS" | tr '\n' ' ') ||
        ! BUILD_ONLY=$targets build_preset win32 -DTOLVANE_RUN_WIN32_TESTS=ON; then
        echo "build of the win32 tests for the guest failed (build/win32-configure.log, build/win32-build.log)"
        failed=$((failed + 1))
        return 1
    fi
    TOLVANE_GUEST_MINUTES=$WIN32_GUEST_MINUTES tools/test32-guest.sh "$WIN32_GUEST_TESTS" | tee "$ROOT/build/win32-guest.log"
    out=$(tail -n1 "$ROOT/build/win32-guest.log")
    if [[ "$out" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
        passed=$((passed + BASH_REMATCH[1]))
        failed=$((failed + BASH_REMATCH[2]))
    else
        failed=$((failed + 1))
    fi
}

if ! timed "build win32" build_win32; then
    echo "build of win32 failed"
    failed=$((failed + 1))
fi

# What the trees take, and what is left for the tests' own Wine prefixes.
echo "== disk: $(du -sh build | cut -f1) in build/, $(df -h --output=avail . | tail -1 | tr -d ' ') free"

echo "== tests: native"
timed "tests native" count_ctest native

echo "== tests: win64 (Wine)"
if [ "$display" = yes ] && start_wine "$ROOT/build/win64/wineprefix"; then
    timed "tests win64" count_ctest win64
else
    failed=$((failed + 1))
fi

if [ "$WIN32_RUNS" = yes ]; then
    echo "== tests: win32 (32-bit Wine)"
    if [ "$display" = yes ]; then
        timed "tests win32" count_ctest win32
    else
        failed=$((failed + 1))
    fi
else
    echo "== checks: win32"
    echo "32-bit tests built but not run: $WIN32_WHY"
    timed "checks win32" count_ctest win32
    if [ -f build/guest32/image/rootfs.ext4 ]; then
        echo "== tests: win32 in the guest (what a 32-bit host loads)"
        timed "tests win32 in the guest" guest_win32
    fi
fi

[ "$skipped" -gt 0 ] && echo "$skipped test cases skipped themselves (listed above)"
took=$SECONDS
children_cpu
printf '== the whole command took %d min %02d s (%d processor-min)\n' $((took / 60)) $((took % 60)) \
    $(((CHILDREN_CPU + 30) / 60))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
