#!/usr/bin/env bash
# Builds the system and starts the converter with the simulated units and
# test-host windows.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
. tools/lib/common.sh

install_missing
mkdir -p build
for preset in native win64; do
    echo "== build $preset"
    build_preset "$preset"
done

echo
echo "Built: build/win64/converter/win/Midlark.exe, build/win64/plugin/win/Fadrel.dll,"
echo "       build/win64/testhost/win/Benchly.exe"
echo "The demo will start the unit simulator, Midlark.exe on the simulated MIDI"
echo "devices and two Benchly.exe test hosts once those programs are complete."
