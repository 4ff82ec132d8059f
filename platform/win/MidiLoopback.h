// The loopback back end of the MIDI device layer: simulated devices that
// speak UDP on this machine instead of MIDI.
//
// Outputs send every short message as one datagram of three bytes (status,
// data 1, data 2) to their configured address. Inputs listen on theirs; each
// datagram of exactly three bytes that arrives while the input is started
// becomes one MIM_DATA callback on the input's own receive thread (dwParam1
// the packed message, dwParam2 milliseconds since start). MIM_OPEN is called
// during open and MIM_CLOSE during close, both on the caller's thread. A
// close waits for a callback that runs, never for the receive thread's start
// or end (both wait for the system's loader lock while another thread keeps
// it); the input's address is free again when the close returns.
// Datagrams of another size, and those that arrive while the input is not
// started, are dropped.
//
// Opening accepts CALLBACK_NULL for outputs and CALLBACK_NULL or
// CALLBACK_FUNCTION for inputs (MMSYSERR_INVALFLAG otherwise). A device that
// is already open gives MMSYSERR_ALLOCATED; a device number out of range
// MMSYSERR_BADDEVICEID; an unknown or closed handle MMSYSERR_INVALHANDLE.
// Error texts are WinMM's.
#pragma once

#include "MidiDevice.h"

#include <string>

namespace tolvane::midi {

// The back end's table of functions.
const TMidiDeviceApi& LoopbackDevices();

// Replaces the back end's device list by the devices of a configuration file.
// When the file cannot be read or has a bad line, the back end has no devices;
// the reason goes to the debug output once and is returned (empty on success).
// Devices that are open keep working until they are closed.
std::wstring LoadLoopbackConfig(const std::wstring& path);

}  // namespace tolvane::midi
