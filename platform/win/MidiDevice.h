// The MIDI device layer: the WinMM MIDI calls the converter uses, as one
// table of functions with WinMM's own types and result codes.
//
// MidiDevices() binds WinMM, unless the environment variable
// TOLVANE_MIDI_SIM names a loopback configuration file; then it binds the
// loopback back end, which plays the devices of that file over UDP.
#pragma once

#include <windows.h>
#include <mmsystem.h>

namespace tolvane::midi {

struct TMidiDeviceApi {
    UINT(WINAPI* OutGetNumDevs)();
    MMRESULT(WINAPI* OutGetDevCapsW)(UINT_PTR deviceId, LPMIDIOUTCAPSW caps, UINT capsSize);
    MMRESULT(WINAPI* OutOpen)(LPHMIDIOUT handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                              DWORD flags);
    MMRESULT(WINAPI* OutShortMsg)(HMIDIOUT handle, DWORD message);
    MMRESULT(WINAPI* OutClose)(HMIDIOUT handle);
    MMRESULT(WINAPI* OutGetErrorTextW)(MMRESULT error, LPWSTR text, UINT textSize);

    UINT(WINAPI* InGetNumDevs)();
    MMRESULT(WINAPI* InGetDevCapsW)(UINT_PTR deviceId, LPMIDIINCAPSW caps, UINT capsSize);
    // callback is a MidiInProc (flags CALLBACK_FUNCTION): MIM_OPEN during open,
    // MIM_DATA after start on a thread of the layer's own, MIM_CLOSE during close.
    MMRESULT(WINAPI* InOpen)(LPHMIDIIN handle, UINT deviceId, DWORD_PTR callback, DWORD_PTR instance,
                             DWORD flags);
    MMRESULT(WINAPI* InStart)(HMIDIIN handle);
    MMRESULT(WINAPI* InStop)(HMIDIIN handle);
    MMRESULT(WINAPI* InReset)(HMIDIIN handle);
    MMRESULT(WINAPI* InClose)(HMIDIIN handle);
};

// The bound device layer of this process (chosen once, on first use).
const TMidiDeviceApi& MidiDevices();

}  // namespace tolvane::midi
