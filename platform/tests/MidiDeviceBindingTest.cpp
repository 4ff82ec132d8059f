// Without TOLVANE_MIDI_SIM the device layer is WinMM itself (a process of its
// own: the binding is chosen once per process).
#include "MidiDevice.h"
#include "MidiLoopback.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tolvane::midi;

TEST(MidiDeviceBinding, WithoutTheVariableWinMMIsBoundOnceForAllThreads) {
    SetEnvironmentVariableW(L"TOLVANE_MIDI_SIM", nullptr);
    std::vector<const TMidiDeviceApi*> seen(8);
    {
        std::vector<std::jthread> threads;
        for (auto& slot : seen) threads.emplace_back([&slot] { slot = &MidiDevices(); });
    }
    for (const TMidiDeviceApi* api : seen) EXPECT_EQ(api, seen[0]);
    const TMidiDeviceApi& api = *seen[0];
    EXPECT_NE(&api, &LoopbackDevices());
    EXPECT_EQ(api.OutGetNumDevs(), midiOutGetNumDevs());
    EXPECT_EQ(api.InGetNumDevs(), midiInGetNumDevs());
}
