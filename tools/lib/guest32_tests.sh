#!/usr/bin/env bash
# Runs inside the 32-bit test guest that tools/test32-guest.sh starts: the
# win32 tree's tests, the way the test command runs them where 32-bit
# programs run natively (one virtual X display, the tree's own 32-bit Wine
# prefix and server, ctest's win32 preset, test cases counted).
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
# A regular expression that matches no test is a failure. With a command in
# build/guest32/run/command (tools/test32-guest.sh --run), runs that instead
# where the tests would run, its output in build/guest32/run/command.log and
# its exit code in build/guest32/run/command-exit-code.
#
#   guest32_tests.sh [CTEST_REGEX]
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"
. tools/lib/common.sh

passed=0
failed=0
skipped=0
XVFB_PID=
WATCH_PID=
cleanup() {
    [ -n "$WATCH_PID" ] && kill "$WATCH_PID" 2>/dev/null
    stop_wine
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    true
}
trap cleanup EXIT

# What runs in the guest, once a minute: the one view into a run that hangs.
while sleep 60; do
    echo "== $(date -u +%T)"
    ps -eo pid,ppid,etime,time,stat,args --forest | cut -c1-250
done >"$ROOT/build/guest32/run/processes.log" 2>&1 &
WATCH_PID=$!

# The checks run the Python the tree was configured with, a path on the host
# that may not exist here (a Python of the user's own, say): that path leads
# to Debian's python3 in the guest, which has the modules the checks import.
python=$(sed -n 's/^_\{0,1\}Python3_EXECUTABLE:[A-Z]*=//p' build/win32/CMakeCache.txt | head -n1)
if [ -n "$python" ] && [ ! -e "$python" ]; then
    mkdir -p "$(dirname "$python")" && ln -s /usr/bin/python3 "$python"
fi

echo "== guest: $(nproc) processors, $(free -m | awk '/^Mem:/ { print $2 }') MiB, kernel $(uname -r)"
start=$SECONDS
if ! start_xvfb; then
    failed=$((failed + 1))
elif ! start_wine "$ROOT/build/win32/wineprefix" /usr/lib/wine/wine; then
    echo "the 32-bit Wine prefix could not be made (build/win32/wineprefix.boot.log)"
    failed=$((failed + 1))
else
    # Nobody sees the guest's screen: a program that crashes past its own
    # handlers gets Wine's backtrace in its output and ends, instead of
    # waiting for someone to close Wine's crash dialog.
    "$WINELOADER" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
        </dev/null >/dev/null 2>&1
    # A prefix made in the guest lacks the user's own temporary folder, so
    # that programs got the system's (C:\windows\temp): the tests' copies of
    # Benchly and its plug-in there lay inside the Windows folder, where the
    # facility takes code for the system's (its faults in a callback are then
    # left to the system's guard). The user's folder, as on the host.
    for name in TEMP TMP; do
        "$WINELOADER" reg add 'HKCU\Environment' /v "$name" /t REG_EXPAND_SZ /d '%USERPROFILE%\Temp' /f \
            </dev/null >/dev/null 2>&1
    done
    echo "== Wine ready after $((SECONDS - start)) s"
    # Programs start and write their reports many times slower under the
    # emulator: the tests' waits for them are stretched to match.
    export TOLVANE_TEST_WAIT_SCALE=${TOLVANE_TEST_WAIT_SCALE:-10}
    run=$ROOT/build/guest32/run
    if [ -s "$run/command" ]; then
        echo "== the command: $(cat "$run/command")"
        bash -c "$(cat "$run/command")" </dev/null 2>&1 | tee "$run/command.log"
        code=${PIPESTATUS[0]}
        echo "$code" >"$run/command-exit-code"
        echo "== the command exited with $code"
    else
        LOG_NAME=win32-guest count_ctest win32 ${1:+-R "$1"}
        if [ -n "${1:-}" ] && grep -q 'No tests were found' "$ROOT/build/win32-guest-ctest.log"; then
            echo "the regular expression '$1' matches no test"
            failed=$((failed + 1))
        fi
    fi
fi
echo "== tests in the guest took $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
