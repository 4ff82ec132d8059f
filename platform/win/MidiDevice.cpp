/*
 * Picks the table of MIDI functions, WinMM or loopback, on the first request and keeps that choice
 * for the process.
 */
#include "MidiDevice.h"

#include "MidiLoopback.h"

#include <string>

namespace tolvane::midi {
namespace {

constexpr TMidiDeviceApi kWinMM = {
    midiOutGetNumDevs, midiOutGetDevCapsW, midiOutOpen, midiOutShortMsg, midiOutClose,
    midiOutGetErrorTextW, midiInGetNumDevs, midiInGetDevCapsW, midiInOpen, midiInStart,
    midiInStop, midiInReset, midiInClose,
};

// The loopback back end when TOLVANE_MIDI_SIM names a configuration file,
// otherwise WinMM.
const TMidiDeviceApi& Bind() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"TOLVANE_MIDI_SIM", buffer, MAX_PATH);
    std::wstring path;
    // A result this large is the needed size including the terminator; on success the count
    // excludes it, hence m < n below.
    if (n >= MAX_PATH) {
        path.resize(n);
        const DWORD m = GetEnvironmentVariableW(L"TOLVANE_MIDI_SIM", path.data(), n);
        path.resize(m < n ? m : 0);
    } else {
        path.assign(buffer, n);
    }
    if (path.empty()) return kWinMM;
    LoadLoopbackConfig(path);
    return LoopbackDevices();
}

}  // namespace

const TMidiDeviceApi& MidiDevices() {
    // If Bind throws, the static stays uninitialised and the next call runs it again.
    static const TMidiDeviceApi& api = Bind();  // initialised once, thread-safe
    return api;
}

}  // namespace tolvane::midi
