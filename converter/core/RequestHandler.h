// What the converter does with a message from a plug-in, with MIDI coming
// back from the units, and with its own gain operations (SetGain,
// SendPhantom, the sync of all S-16 channels, "RESET ALL"). The effects
// leave through IConverterHost: the window program sends MIDI on its window
// thread and writes to its clients; tests record them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GainProtocol.h"
#include "GainTable.h"
#include "MidiMapping.h"

namespace tolvane::converter {

// Identifies a connection; equal for the same socket.
using TClientId = const void*;

class IConverterHost {
public:
    virtual ~IConverterHost() = default;

    // MIDI state.
    virtual bool MidiOutputOpen() const = 0;  // an output handle is open
    virtual bool MidiOk() const = 0;
    virtual TMidiConfig MidiConfig() const = 0;
    virtual bool DebugMode() const = 0;
    // Sends a MIDI message on the window thread and returns once it was sent.
    virtual void SendMidiAndWait(uint32_t message) = 0;
    // Queues a MIDI message for the window thread without waiting.
    virtual void PostMidi(uint32_t message) = 0;

    // Clients.
    virtual void SendToOthers(TClientId sender, const protocol::TGainPacket& p) = 0;
    virtual void SendToAll(const protocol::TGainPacket& p) = 0;
    virtual void SendToRequester(TClientId client, const std::vector<protocol::TGainPacket>& lines) = 0;
    virtual void Disconnect(TClientId client) = 0;

    // Window.
    virtual void ChannelChanged(int ch) = 0;  // UpdateChannelLabel
    virtual void AllChannelsChanged() = 0;    // UpdateAllLabels
    virtual void Log(const std::u16string& line) = 0;
};

class TRequestHandler {
public:
    TRequestHandler(TGainTable& table, IConverterHost& host) : table_(table), host_(host) {}

    // One message from a client (ServerExecute after the read).
    void HandleRequest(TClientId client, const protocol::TGainPacket& m);

    // Stores a gain step and sends its MIDI control when something changed
    // (or when forced) and an output is open.
    void SetGain(uint8_t step, uint8_t ch, uint8_t outMode, bool force);
    // Queues the phantom control of an S-16 channel while MIDI is ok.
    void SendPhantom(uint8_t ch);
    // Phantom and gain of every S-16 channel, while MIDI is ok.
    void SyncAllS16();
    // "RESET ALL": every channel to step 0, labels, then every client refreshed.
    void ResetAll();
    // Every channel's gain and phantom state to all clients.
    void UpdateClients();

    // MIDI from the units; true when it answers the state probe.
    bool HandleMidiIn(uint32_t message);

private:
    void HandleChannelCommand(TClientId client, const protocol::TGainPacket& m);

    TGainTable& table_;
    IConverterHost& host_;
};

// The debug lines of a request and of its response.
std::u16string RequestLogLine(size_t index, const protocol::TGainPacket& m);
std::u16string ResponseLogLine(uint8_t ch, uint8_t value);

std::u16string AsciiText(const std::string& s);

}  // namespace tolvane::converter
