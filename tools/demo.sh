#!/usr/bin/env bash
# Builds the system and starts it: the simulated S-16 and RGC units, the
# converter Midlark.exe on their loopback MIDI devices, and two Benchly.exe
# test hosts whose plug-in windows talk to the converter.
#
#   tools/demo.sh                    run until the unit simulator quits ('q')
#   tools/demo.sh --screenshots DIR  no display needed: save pictures of the
#                                    windows into DIR and stop
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. tools/lib/common.sh

SHOTS=
case "${1:-}" in
    --screenshots) SHOTS=$(realpath -m "${2:?--screenshots needs a folder}") ;;
    "") ;;
    *) echo "usage: tools/demo.sh [--screenshots DIR]" >&2; exit 2 ;;
esac

install_missing
mkdir -p build
for preset in native win64; do
    echo "== build $preset"
    build_preset "$preset"
done

DEMO=$ROOT/build/demo
rm -rf "$DEMO/hostA" "$DEMO/hostB"
mkdir -p "$DEMO/hostA" "$DEMO/hostB"

XVFB_PID=
SIM_PID=
cleanup() {
    set +e
    if [ -n "${WINEPREFIX:-}" ]; then
        # Close the programs as a user would, so that they save their state.
        for exe in Benchly.exe Midlark.exe; do
            /usr/lib/wine/wine64 taskkill /IM "$exe" >/dev/null 2>&1
            sleep 2
        done
        stop_wine
    fi
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    wait 2>/dev/null
    echo "Demo stopped."
}
trap cleanup EXIT INT TERM

if [ -n "$SHOTS" ] || [ -z "${DISPLAY:-}" ]; then
    start_xvfb
    [ -z "$SHOTS" ] && echo "No display: the windows run on the virtual display $DISPLAY."
fi
start_wine "$DEMO/wineprefix"

# Free ports for the converter's TCP server and the two MIDI directions.
read -r TCP_PORT SIM_PORT MIDI_IN_PORT < <(python3 -c '
import socket
socks = []
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_DGRAM):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); socks.append(s)
print(*[s.getsockname()[1] for s in socks])')

cat >"$DEMO/devices.ini" <<INI
; MIDI devices of the demo, played by the unit simulator over UDP
[out0]
name=S-16 Sim Out
technology=port
send=127.0.0.1:$SIM_PORT
[out1]
name=Soft Synth
technology=synth
send=127.0.0.1:9
[in0]
name=S-16 Sim In
listen=127.0.0.1:$MIDI_IN_PORT
INI

# The converter's settings: the simulated devices, MIDI input, the state
# check, and the resync when the S-16 answers again.
KEY='HKCU\SOFTWARE\Quenwick\Tolvane'
reg() { /usr/lib/wine/wine64 reg add "$KEY" "$@" /f >/dev/null; }
/usr/lib/wine/wine64 reg delete "$KEY" /f >/dev/null 2>&1 || true
reg /v Device /t REG_SZ /d "S-16 Sim Out"
reg /v InDevice /t REG_SZ /d "S-16 Sim In"
reg /v PORT /t REG_DWORD /d "$TCP_PORT"
for v in UseMidiIn StateCheck SyncOnConnect SyncOnStart Start_Zero UseU1 UseU2 UseU3; do
    reg /v "$v" /t REG_DWORD /d 1
done
reg /v RGCBase /t REG_DWORD /d 177

# Two test hosts with their own state files.
for host in A B; do
    cp build/win64/testhost/win/Benchly.exe build/win64/plugin/win/Fadrel.dll "$DEMO/host$host/"
done
build/native/tools/demo-settings "$DEMO/hostA/Settings.tvc" --port "$TCP_PORT" --left 40 --top 600 \
    --label 1=Kick --label 2=Snare --label 3=HiHat
build/native/tools/demo-settings "$DEMO/hostB/Settings.tvc" --port "$TCP_PORT" --left 660 --top 600 \
    --label 1=Kick --label 2=Snare --label 3=HiHat

SIM=build/native/platform/sim/unitsim
SIM_ARGS=(--config "$DEMO/devices.ini" --rgc-base 177)
if [ -n "$SHOTS" ] || [ ! -t 0 ] || [ ! -t 1 ]; then
    "$SIM" "${SIM_ARGS[@]}" --plain >"$DEMO/unitsim.log" 2>&1 </dev/null &
    SIM_PID=$!
fi

WIN_INI=$(/usr/lib/wine/wine64 winepath -w "$DEMO/devices.ini" 2>/dev/null)
(cd "$DEMO" && TOLVANE_MIDI_SIM="$WIN_INI" /usr/lib/wine/wine64 "$ROOT/build/win64/converter/win/Midlark.exe" \
    >"$DEMO/midlark.log" 2>&1 &)
sleep 2
for host in A B; do
    (cd "$DEMO/host$host" && /usr/lib/wine/wine64 Benchly.exe >"$DEMO/host$host.log" 2>&1 &)
done

cat <<TEXT

Running:
  unit simulator   $SIM (S-16 master and slave, RGC 1-3) on UDP $SIM_PORT
  Midlark.exe      converter on TCP port $TCP_PORT, MIDI through the simulator
  Benchly.exe x2   test hosts in $DEMO/hostA and $DEMO/hostB
Logs are in $DEMO.
TEXT

if [ -n "$SHOTS" ]; then
    mkdir -p "$SHOTS"
    sleep 6
    # The converter starts minimised: restore it as a user would, with a
    # double click on its caption.
    for w in $(xdotool search --name "^Tolvane: " 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        xdotool mousemove $((X + 30)) $((Y + 8)) click --repeat 2 --delay 80 1
    done
    sleep 2
    import -window root "$SHOTS/desktop.png"
    for name in "Tolvane:" "Tolvane REMOTE" "Tolvane-DUVO"; do
        i=0
        for w in $(xdotool search --name "$name" 2>/dev/null); do
            i=$((i + 1))
            file="$SHOTS/$(tr -c 'A-Za-z0-9\n' '_' <<<"$name" | sed 's/_*$//')-$i.png"
            import -window "$w" "$file" 2>/dev/null && echo "saved $file"
        done
    done
    echo "Screenshots are in $SHOTS."
    exit 0
fi

if [ -n "$SIM_PID" ]; then
    echo "Stop the demo with Ctrl+C."
    wait "$SIM_PID"
else
    echo "The unit simulator takes this terminal: 'q' stops the demo."
    sleep 1
    "$SIM" "${SIM_ARGS[@]}"
fi
