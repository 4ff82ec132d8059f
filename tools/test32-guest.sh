#!/usr/bin/env bash
# Runs the win32 tree's tests on a machine whose kernel refuses 32-bit
# programs: inside a guest of a full-system emulator (qemu-system-x86_64,
# plain emulation), whose own kernel, Debian's, runs them. The guest is
# Debian's kernel package and a root file system made from Debian's packages
# (the host's package sources) with what the tests need; it is built once
# into build/guest32/image and reused. The guest sees this clone at the same
# path through a shared folder (9p) and runs tools/lib/guest32_tests.sh,
# which runs the tests as the test command does where 32-bit programs run;
# their results and logs land in build/ as in any test run.
# Ends with one line "N passed, N failed"; exits non-zero on any failure.
#
#   tools/test32-guest.sh [CTEST_REGEX]     the whole win32 suite, or a subset;
#                                           a regular expression that matches
#                                           no test is a failure
#   tools/test32-guest.sh --run COMMAND     a command of one's own instead, run by
#                                           bash in the clone's folder where the
#                                           tests run (the display, the 32-bit
#                                           prefix and its server ready); its
#                                           output is shown and kept in
#                                           build/guest32/run/command.log, and
#                                           the script exits with its exit code
#
#   TOLVANE_GUEST_CPUS      processors of the guest (default 2)
#   TOLVANE_GUEST_MEMORY    memory of the guest in MiB (default 4096)
#   TOLVANE_GUEST_MINUTES   how long the run may take before it is stopped (default 480)
#   TOLVANE_GUEST_BOOT_SECONDS  how long the guest may take to boot (default 600)
#   TOLVANE_GUEST_TIME_SCALE    factor on each test's time limit (default 5): the
#                           emulator runs the tests several times slower
#
# The win32 tree must be built with its test programs (TOLVANE_RUN_WIN32_TESTS=ON).
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. tools/lib/common.sh

GUEST=$ROOT/build/guest32
IMAGE=$GUEST/image
LOGS=$GUEST/logs
RUN=$GUEST/run
CPUS=${TOLVANE_GUEST_CPUS:-2}
MEMORY=${TOLVANE_GUEST_MEMORY:-4096}
RUN_MINUTES=${TOLVANE_GUEST_MINUTES:-480}
BOOT_SECONDS=${TOLVANE_GUEST_BOOT_SECONDS:-600}
TIME_SCALE=${TOLVANE_GUEST_TIME_SCALE:-5}
mkdir -p "$LOGS"

QEMU_PID=
HOST_SCALE=
cleanup() {
    if [ -n "$QEMU_PID" ] && kill -0 "$QEMU_PID" 2>/dev/null; then
        kill "$QEMU_PID" 2>/dev/null
        sleep 1
        kill -9 "$QEMU_PID" 2>/dev/null
    fi
    # Once the guest is gone, the tree's time limits go back to the host's.
    if [ -n "$HOST_SCALE" ]; then
        cmake -S "$ROOT" -B build/win32 -DTOLVANE_TEST_TIMEOUT_SCALE="$HOST_SCALE" >>"$LOGS/configure.log" 2>&1
        HOST_SCALE=
    fi
    true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() {
    echo "test32-guest: $*"
    echo "guest logs: $LOGS"
    echo "0 passed, 1 failed"
    exit 1
}

minutes() {
    printf '%d min %02d s' $(($1 / 60)) $(($1 % 60))
}

# What the host needs to build and start the guest.
host_tools() {
    local missing=() pkg
    for pkg in qemu-system-x86 mmdebstrap e2fsprogs; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >"$LOGS/host-packages.log" 2>&1
}

# The guest's packages: those of tools/packages.txt that running the tests
# needs (not the compilers and build tools), binutils for c++filt (which the
# host has with its compiler), Wine's fonts, which apt installs on the host
# as packages Wine recommends and mmdebstrap leaves out (without them the
# dialogs measure their texts in another font), Debian's kernel, and the
# tools the guest's start-up uses.
guest_packages() {
    grep -vE '^[[:space:]]*(#|$)' tools/packages.txt |
        grep -vxE 'g\+\+|googletest|ninja-build|zlib1g-dev|libpixman-1-dev|libz-mingw-w64-dev|g\+\+-mingw-w64-.*'
    printf '%s\n' binutils fonts-wine fonts-liberation linux-image-amd64 mount procps
}

# The host's own Debian package sources, so that the guest gets the same
# Debian release and the same Wine.
package_sources() {
    local file
    for file in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
        [ -s "$file" ] && grep -qE '^[^#]*deb' "$file" && { echo "$file"; return 0; }
    done
    return 1
}

# The guest's first process: mounts what the tests need and the host's
# clone (at the path the kernel's command line names), runs the tests the
# host asked for, and powers the guest off.
write_guest_init() {
    cat >"$1" <<'INIT'
#!/bin/sh
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
ip link set lo up
root=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^tolvane.root=//p')
mkdir -p "$root"
# Without the page cache (cache=loose) Wine found pages of the programs it
# loads from the shared folder zeroed.
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose tree "$root"; then
    run=$root/build/guest32/run
    echo "guest booted" >"$run/booted"
    regex=$(cat "$run/regex")
    bash "$root/tools/lib/guest32_tests.sh" "$regex" >"$run/output.log" 2>&1 </dev/null
    echo $? >"$run/exit-code"
else
    echo "tolvane-guest-init: the shared folder did not mount at $root"
fi
sync
echo o >/proc/sysrq-trigger
sleep 60
INIT
    chmod 755 "$1"
}

build_image() {
    local sources codename packages size rootfs=$GUEST/rootfs new=$IMAGE.new
    sources=$(package_sources) || fail "no Debian package sources found on this host (/etc/apt)"
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    packages=$(guest_packages | paste -sd,)
    rm -rf "$rootfs" "$new"
    mkdir -p "$new"
    echo "== guest image: Debian $codename from $sources, with $packages"
    # Documentation and translations take room in the image and serve no test.
    # Debian's own tools only: a python3 found first on PATH would run the
    # file filter for each of several hundred packages.
    if ! PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout 3600 mmdebstrap --variant=apt --architectures=amd64,i386 --include="$packages" \
        --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        "$codename" "$rootfs" "$sources" >"$LOGS/image-packages.log" 2>&1; then
        fail "the guest's root file system could not be made from Debian's packages (log: $LOGS/image-packages.log)"
    fi
    write_guest_init "$rootfs/sbin/tolvane-guest-init"
    cp "$(ls "$rootfs"/boot/vmlinuz-* | sort -V | tail -n1)" "$new/vmlinuz" &&
        cp "$(ls "$rootfs"/boot/initrd.img-* | sort -V | tail -n1)" "$new/initrd.img" ||
        fail "Debian's kernel package left no kernel or initial RAM disk in the guest's /boot (log: $LOGS/image-packages.log)"
    # Room for what the run writes besides the shared tree (logs, caches).
    size=$(($(du -sm "$rootfs" | cut -f1) + 1024))
    if ! mkfs.ext4 -q -F -L tolvane32 -d "$rootfs" "$new/rootfs.ext4" "${size}M" >"$LOGS/image-filesystem.log" 2>&1; then
        fail "the guest's disk image could not be made (log: $LOGS/image-filesystem.log)"
    fi
    rm -rf "$rootfs"
    echo "$packages" >"$new/packages"
    rm -rf "$IMAGE"
    mv "$new" "$IMAGE"
}

COMMAND=
REGEX=${1:-}
if [ "${1:-}" = --run ]; then
    [ $# -eq 2 ] && [ -n "$2" ] || fail "usage: tools/test32-guest.sh [CTEST_REGEX] | --run COMMAND"
    COMMAND=$2
    REGEX=
fi

[ -f build/win32/CTestTestfile.cmake ] && grep -q 'TOLVANE_RUN_WIN32_TESTS:BOOL=ON' build/win32/CMakeCache.txt ||
    fail "build the win32 tree with its test programs first: cmake --preset win32 -DTOLVANE_RUN_WIN32_TESTS=ON && cmake --build --preset win32"
# A subset that names no test is a mistake, found before the guest boots.
if [ -n "$REGEX" ] && ! ctest --test-dir build/win32 -N -R "$REGEX" 2>&1 | grep -qE '^Total Tests: [1-9]'; then
    fail "the regular expression '$REGEX' matches no test of the win32 tree (ctest --test-dir build/win32 -N)"
fi
# The tests' time limits, stretched for the emulator (CTest reads them from
# the tree's configuration; nothing is rebuilt for it).
HOST_SCALE=$(sed -n 's/^TOLVANE_TEST_TIMEOUT_SCALE:[A-Z]*=//p' build/win32/CMakeCache.txt | head -n1)
HOST_SCALE=${HOST_SCALE:-1}
cmake -S "$ROOT" -B build/win32 -DTOLVANE_TEST_TIMEOUT_SCALE="$TIME_SCALE" >"$LOGS/configure.log" 2>&1 ||
    fail "the win32 tree could not be configured with the guest's time limits (log: $LOGS/configure.log)"
host_tools || fail "the host's emulator and image tools could not be installed (log: $LOGS/host-packages.log)"

start=$SECONDS
# An image made with other packages than those wanted now is made again.
if [ -f "$IMAGE/rootfs.ext4" ] && [ "$(cat "$IMAGE/packages" 2>/dev/null)" = "$(guest_packages | paste -sd,)" ]; then
    echo "== guest image: reusing $IMAGE"
else
    build_image
    echo "== guest image build took $(minutes $((SECONDS - start)))"
fi

rm -rf "$RUN"
mkdir -p "$RUN"
printf '%s\n' "$REGEX" >"$RUN/regex"
[ -n "$COMMAND" ] && printf '%s\n' "$COMMAND" >"$RUN/command"
console=$LOGS/console.log
start=$SECONDS
# The image stays as built: what the guest writes to its own disk goes to a
# temporary overlay. The guest has no network; the tests use its loopback.
# The processor model is a plain one: with the emulator's "max" model (SMAP
# on) the guest's kernel faulted on Wine's IRET back into 32-bit code. One
# host thread runs all the guest's processors: with a thread for each, a
# processor translating code that another one was rewriting read a torn
# instruction (the hooks' tests patch code that other threads call), which
# no real processor does.
qemu-system-x86_64 -machine q35 -accel tcg,thread=single -cpu qemu64 -smp "$CPUS" -m "$MEMORY" \
    -kernel "$IMAGE/vmlinuz" -initrd "$IMAGE/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 init=/sbin/tolvane-guest-init tolvane.root=$ROOT" \
    -drive "file=$IMAGE/rootfs.ext4,if=virtio,format=raw,snapshot=on" \
    -virtfs "local,path=$ROOT,mount_tag=tree,security_model=passthrough,id=tree" \
    -nic none -display none -monitor none -serial "file:$console" -no-reboot \
    </dev/null >"$LOGS/qemu.log" 2>&1 &
QEMU_PID=$!
echo "== guest started: $CPUS processors, $MEMORY MiB (console: $console)"

while [ ! -f "$RUN/booted" ]; do
    kill -0 "$QEMU_PID" 2>/dev/null ||
        fail "the guest stopped before it booted (console: $console, emulator: $LOGS/qemu.log)"
    [ $((SECONDS - start)) -lt "$BOOT_SECONDS" ] ||
        fail "the guest did not boot within $BOOT_SECONDS s (console: $console)"
    sleep 2
done
echo "== guest booted after $((SECONDS - start)) s"

# The guest's output, as it comes, until the guest powers itself off.
touch "$RUN/output.log"
tail -n +1 -f --pid="$QEMU_PID" "$RUN/output.log" &
TAIL_PID=$!
deadline=$((start + RUN_MINUTES * 60))
while kill -0 "$QEMU_PID" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 5
done
if kill -0 "$QEMU_PID" 2>/dev/null; then
    cleanup
    wait "$TAIL_PID" 2>/dev/null
    fail "the guest run did not end within $RUN_MINUTES min and was stopped (output so far: $RUN/output.log, console: $console, emulator: $LOGS/qemu.log)"
fi
wait "$TAIL_PID" 2>/dev/null
QEMU_PID=
took=$((SECONDS - start))

echo "== guest run took $(minutes "$took")"
if [ -n "$COMMAND" ]; then
    echo "guest logs: $LOGS (console), $RUN/output.log (the guest's run), $RUN/command.log (the command)"
    [ -s "$RUN/command-exit-code" ] ||
        fail "the guest ended without finishing the command (console: $console, output: $RUN/output.log, emulator: $LOGS/qemu.log)"
    code=$(cat "$RUN/command-exit-code")
    echo "the command exited with $code"
    exit "$code"
fi
echo "guest logs: $LOGS (console), $RUN/output.log (tests), $ROOT/build/win32-guest-ctest.log (ctest)"
[ -s "$RUN/exit-code" ] ||
    fail "the guest ended without finishing the tests (console: $console, output: $RUN/output.log, emulator: $LOGS/qemu.log)"
result=$(tail -n1 "$RUN/output.log")
[[ "$result" =~ ^[0-9]+\ passed,\ [0-9]+\ failed$ ]] ||
    fail "the guest's tests ended without a count (output: $RUN/output.log)"
echo "$result"
[ "$(cat "$RUN/exit-code")" = 0 ]
