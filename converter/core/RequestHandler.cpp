/*
 * Turns client messages, MIDI from the units and the converter's own operations into changes of
 * the shared gain table, then passes the results on through the host. HandleRequest chooses by
 * kind and leaves channel commands to HandleChannelCommand. Gains reach the units through SetGain
 * and phantom power through SendPhantom, which both translate the channel to its virtual channel
 * with the patch table. HandleMidiIn goes the opposite way, from virtual channel to table channel
 * to clients.
 */
#include "RequestHandler.h"

namespace tolvane::converter {

using namespace protocol;

namespace {

std::string Hex2(uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 0x0F]};
}

uint8_t OnOff(bool on) { return on ? kEchoOn : kEchoOff; }

}  // namespace

std::u16string AsciiText(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string RequestLogLine(size_t index, const TGainPacket& m) {
    return AsciiText("Request from ID: " + std::to_string(index) + ": " + Hex2(m.Kind) + " " + Hex2(m.B1) + " " +
                     Hex2(m.B2) + " " + Hex2(m.B3));
}

std::u16string ResponseLogLine(uint8_t ch, uint8_t value) {
    return AsciiText("Response: " + std::to_string(ch) + ", val: " + std::to_string(value));
}

void TRequestHandler::HandleRequest(TClientId client, const TGainPacket& m) {
    switch (m.Kind) {
    case pkChannel:
        HandleChannelCommand(client, m);
        return;
    case pkStereoLink:
    case pkLabelChar:
    case pkPresetValue:
    case pkPresetLabelChar:
        host_.SendToOthers(client, m);
        return;
    case pkDisconnect:
        if (m.B1 == 0x44) host_.Disconnect(client);
        return;
    case pkPatchInfo: {
        // A channel outside the table is dropped: nothing stored or relayed.
        const uint8_t ch = m.B1;
        if (!IsChannel(ch)) return;
        table_.patch[ch] = m.B2;
        table_.mode[ch] = m.B3;
        host_.ChannelChanged(ch);
        host_.SendToOthers(client, MakePatchInfoEcho(ch, m.B2, m.B3));
        return;
    }
    case pkBlockAssign: {
        const uint8_t n = m.B1;
        // An assignment equal to the stored one ends here, so repeating it causes no further
        // relay.
        if (!IsBlock(n) || table_.bank[n] == m.B2) return;
        table_.bank[n] = m.B2;
        host_.SendToOthers(client, MakeBlockAssignEcho(n, m.B2));
        return;
    }
    default:
        return;
    }
}

void TRequestHandler::HandleChannelCommand(TClientId client, const TGainPacket& m) {
    const uint8_t ch = m.B2;
    switch (m.B1) {
    case scGainS16:
    case scGainRGC: {
        const bool s16 = m.B1 == scGainS16;
        // Without force, a step that leaves the table unchanged is not sent to the units again.
        SetGain(m.B3, ch, static_cast<uint8_t>(s16 ? omS16 : omRGC), false);
        // Relayed also when the step or channel was refused.
        host_.SendToOthers(client, MakeGainEcho(ch, m.B3));
        if (s16 && host_.DebugMode()) host_.Log(ResponseLogLine(ch, m.B3));
        return;
    }
    case scSyncRequest: {
        bool gainsLocked = false;
        // The flag tells BuildSyncAnswer whether the gains may be used. Without them, channels 1
        // to 4 give 8 lines instead of 12.
        const TSyncTables tables = table_.SyncSnapshot(&gainsLocked);
        const auto lines = BuildSyncAnswer(m.B2, m.B3, tables, gainsLocked);
        if (!lines.empty()) host_.SendToRequester(client, lines);
        return;
    }
    case scRecallSafe:
        if (!IsChannel(ch)) return;
        table_.reSave[ch] = m.B3 > 0;
        host_.AllChannelsChanged();
        // The echo carries the stored state, so a B3 of 1 and one of 255 are relayed alike.
        host_.SendToOthers(client, MakeRecallSafeEcho(ch, table_.reSave[ch]));
        return;
    case scPhantom:
        // A channel outside the table is dropped: nothing stored, sent or relayed.
        if (!IsChannel(ch)) return;
        table_.phantom[ch] = m.B3 > 0;
        SendPhantom(ch);
        host_.SendToOthers(client, MakePhantomEcho(ch, OnOff(table_.phantom[ch])));
        return;
    default:
        return;
    }
}

void TRequestHandler::SetGain(uint8_t step, uint8_t ch, uint8_t outMode, bool force) {
    const auto change = table_.ApplyGain(step, ch, outMode);
    // A refused step or channel must end here, before ch is used as an index into the patch table.
    if (!change) return;
    if (!host_.MidiOutputOpen() || !(change->changed || force)) return;
    const auto message = GainMessage(outMode, table_.patch[ch], step, host_.MidiConfig());
    if (!message) return;
    host_.SendMidiAndWait(*message);
}

void TRequestHandler::SendPhantom(uint8_t ch) {
    if (!IsChannel(ch) || table_.mode[ch] != omS16 || !host_.MidiOk()) return;
    const auto message = PhantomMessage(omS16, table_.patch[ch], table_.phantom[ch], host_.MidiConfig());
    if (message) host_.PostMidi(*message);
}

void TRequestHandler::SyncAllS16() {
    if (!host_.MidiOk()) return;
    for (int ch = 1; ch <= TGainTable::kChannels; ++ch) {
        if (table_.mode[ch] != omS16) continue;
        SendPhantom(static_cast<uint8_t>(ch));
        // The step comes from the table itself and so counts as unchanged; force is what gets it
        // sent.
        SetGain(table_.werte[ch], static_cast<uint8_t>(ch), static_cast<uint8_t>(omS16), true);
    }
}

void TRequestHandler::ResetAll() {
    // Forced, so that channels already at step 0 are sent as well. Only the low byte of the mode
    // is the out-mode: 0x102 counts as 2.
    for (int ch = 1; ch <= TGainTable::kChannels; ++ch)
        SetGain(0, static_cast<uint8_t>(ch), static_cast<uint8_t>(table_.mode[ch] & 0xFF), true);
    host_.AllChannelsChanged();
    UpdateClients();
}

void TRequestHandler::UpdateClients() {
    for (int ch = 1; ch <= TGainTable::kChannels; ++ch) {
        uint8_t value;
        {
            // Without the lock the channel's own step is still the one to send.
            TWerteLock lock(table_);
            value = table_.werte[ch];
            if (lock.Owns() && host_.DebugMode())
                host_.Log(AsciiText("Update Clients: " + std::to_string(ch) + ", Val: " + std::to_string(value)));
        }
        // Sent outside the block, so the gain lock is not held while the clients are written to.
        host_.SendToAll(MakeGainEcho(static_cast<uint8_t>(ch), value));
    }
    for (int ch = 1; ch <= TGainTable::kChannels; ++ch)
        host_.SendToAll(MakePhantomState(static_cast<uint8_t>(ch), table_.phantom[ch]));
}

bool TRequestHandler::HandleMidiIn(uint32_t message) {
    const TMidiInput in = DecodeMidiIn(message);
    if (in.kind == TMidiInput::TKind::Other) return in.probeAnswer;
    // The units know only virtual channels. With no table channel for this one, nothing is stored
    // or sent, but a probe answer is still reported.
    const int ch = table_.ChannelOfVirtual(in.virtualChannel);
    if (ch == 0) return in.probeAnswer;
    const auto c = static_cast<uint8_t>(ch);
    if (in.kind == TMidiInput::TKind::Gain) {
        {
            TWerteLock lock(table_);
            // Without the lock the incoming step is not stored, and the echo below carries the
            // step that the table holds.
            if (lock.Owns()) table_.werte[ch] = in.value;
        }
        host_.ChannelChanged(ch);
        host_.SendToAll(MakeGainEcho(c, table_.werte[ch]));
    } else {
        // The controller value is read as a switch: 63 is off, 64 is on.
        table_.phantom[ch] = in.value >= 0x40;
        host_.ChannelChanged(ch);
        // On is reported as kFeedbackOn here, while a client's own request is echoed with kEchoOn;
        // off is the same in both.
        host_.SendToAll(MakePhantomEcho(c, table_.phantom[ch] ? kFeedbackOn : kEchoOff));
    }
    return in.probeAnswer;
}

}  // namespace tolvane::converter
