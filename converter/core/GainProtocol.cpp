/*
 * Packs gain traffic into 4-byte packets, names the meaning of received ones and assembles the
 * answer to a sync request. The builders only fill in bytes and check no ranges, so a caller must
 * pass valid channels, steps and indexes. Meaning depends on the receiver: a kind byte that one
 * side acts on may be ignored by the other. Texts travel one character per packet under a 1-based
 * index and are joined again in order of arrival, so a sender must start at index 1 and keep the
 * order.
 */
#include "GainProtocol.h"

namespace tolvane::protocol {

namespace {
constexpr TGainPacket Packet(uint8_t kind, uint8_t b1, uint8_t b2, uint8_t b3) {
    return TGainPacket{kind, b1, b2, b3};
}
constexpr uint8_t kBlank = 0x20;
}  // namespace

TGainPacket MakeGainS16(uint8_t ch, uint8_t step) { return Packet(pkChannel, scGainS16, ch, step); }
TGainPacket MakeGainRGC(uint8_t ch, uint8_t step) { return Packet(pkChannel, scGainRGC, ch, step); }
TGainPacket MakeSyncRequest(uint8_t from, uint8_t to) { return Packet(pkChannel, scSyncRequest, from, to); }
TGainPacket MakeRecallSafe(uint8_t ch, bool on) {
    return Packet(pkChannel, scRecallSafe, ch, on ? kEchoOn : kEchoOff);
}
TGainPacket MakePhantom(uint8_t ch, bool on) {
    // Off is 0x00 in a request but 0x14 in the state message of MakePhantomState, so the two pairs
    // must not be swapped.
    return Packet(pkChannel, scPhantom, ch, on ? kPhantomRequestOn : kPhantomRequestOff);
}
TGainPacket MakePatchInfo(uint8_t ch, uint8_t vc, uint8_t outMode) { return Packet(pkPatchInfo, ch, vc, outMode); }
TGainPacket MakeBlockAssign(uint8_t block, uint8_t a) { return Packet(pkBlockAssign, block, a, 0); }
TGainPacket MakeDisconnect() { return Packet(pkDisconnect, 0x44, 0x22, 0x44); }

TGainPacket MakeStereoLink(uint8_t a, uint8_t b, bool on) { return Packet(pkStereoLink, a, b, on ? 1 : 0); }
TGainPacket MakeLabelChar(uint8_t ch, uint8_t index, uint8_t c) { return Packet(pkLabelChar, ch, index, c); }
TGainPacket MakePresetValue(uint8_t preset, uint8_t step) { return Packet(pkPresetValue, preset, step, 0); }
TGainPacket MakePresetLabelChar(uint8_t preset, uint8_t index, uint8_t c) {
    return Packet(pkPresetLabelChar, preset, index, c);
}

std::vector<TGainPacket> MakeLabelMessages(uint8_t ch, const std::string& label) {
    std::vector<TGainPacket> out;
    out.reserve(kLabelLength);
    for (int i = 1; i <= kLabelLength; ++i) {
        // The index on the wire counts from 1, the string from 0: for "Kick" index 4 carries the
        // last letter and 5 to 8 carry blanks. A label longer than 8 is cut.
        const auto pos = static_cast<size_t>(i - 1);
        const uint8_t c = pos < label.size() ? static_cast<uint8_t>(label[pos]) : kBlank;
        out.push_back(MakeLabelChar(ch, static_cast<uint8_t>(i), c));
    }
    return out;
}

std::vector<TGainPacket> MakePresetMessages(uint8_t preset, uint8_t step, const std::string& name) {
    std::vector<TGainPacket> out;
    out.reserve(1 + kPresetNameLength);
    out.push_back(MakePresetValue(preset, step));
    // All 40 positions are sent even for a short name, because the receiver reports the name
    // complete only at index 40; a longer name is cut.
    for (int i = 1; i <= kPresetNameLength; ++i) {
        const auto pos = static_cast<size_t>(i - 1);
        const uint8_t c = pos < name.size() ? static_cast<uint8_t>(name[pos]) : kBlank;
        out.push_back(MakePresetLabelChar(preset, static_cast<uint8_t>(i), c));
    }
    return out;
}

TGainPacket MakeMidiFailure() { return Packet(pkMidiFailure, 0, 0, pkMidiFailure); }
TGainPacket MakeMidiOk() { return Packet(pkMidiOk, 0, 0, pkMidiOk); }
TGainPacket MakeShutdown() { return Packet(pkShutdown, 0, 0, pkShutdown); }
TGainPacket MakeGainEcho(uint8_t ch, uint8_t step) { return Packet(pkChannel, scGainEcho, ch, step); }
TGainPacket MakePhantomState(uint8_t ch, bool on) {
    return Packet(pkChannel, scPhantomState, ch, on ? kPhantomStateOn : kPhantomStateOff);
}
TGainPacket MakeRecallSafeEcho(uint8_t ch, bool on) {
    return Packet(pkRecallSafeEcho, ch, on ? kEchoOn : kEchoOff, 0);
}
// Takes the byte itself and not a bool, because on is 0xFF in an echo but 0xF0 in MIDI feedback.
TGainPacket MakePhantomEcho(uint8_t ch, uint8_t on) { return Packet(pkPhantomEcho, ch, on, 0); }
TGainPacket MakePatchInfoEcho(uint8_t ch, uint8_t vc, uint8_t outMode) {
    return Packet(pkPatchInfoEcho, ch, vc, outMode);
}
TGainPacket MakeBlockAssignEcho(uint8_t block, uint8_t a) { return Packet(pkBlockAssignEcho, block, a, 0); }
TGainPacket MakeDumpRequest() { return Packet(pkDumpRequest, 0x10, 0x11, 0x12); }

// Looks at the kind and, where needed, B1; a channel or step out of range is still classified, so
// the handler must check it.
TGainMessage ClassifyAtConverter(const TGainPacket& p) {
    switch (p.Kind) {
    case pkChannel:
        switch (p.B1) {
        case scGainS16: return TGainMessage::gmGainS16;
        case scGainRGC: return TGainMessage::gmGainRGC;
        case scSyncRequest: return TGainMessage::gmSyncRequest;
        case scRecallSafe: return TGainMessage::gmRecallSafe;
        case scPhantom: return TGainMessage::gmPhantom;
        default: return TGainMessage::gmIgnored;
        }
    case pkStereoLink: return TGainMessage::gmStereoLink;
    case pkLabelChar: return TGainMessage::gmLabelChar;
    case pkPresetValue: return TGainMessage::gmPresetValue;
    case pkPresetLabelChar: return TGainMessage::gmPresetLabelChar;
    case pkPatchInfo: return TGainMessage::gmPatchInfo;
    case pkBlockAssign: return TGainMessage::gmBlockAssign;
    // Recognised by kind and first byte alone.
    case pkDisconnect: return p.B1 == 0x44 ? TGainMessage::gmDisconnect : TGainMessage::gmIgnored;
    default: return TGainMessage::gmIgnored;
    }
}

TGainMessage ClassifyAtPlugin(const TGainPacket& p) {
    switch (p.Kind) {
    case pkChannel: return p.B1 == scGainEcho ? TGainMessage::gmGainEcho : TGainMessage::gmIgnored;
    // These four are recognised by their kind byte alone.
    case pkMidiFailure: return TGainMessage::gmMidiFailure;
    case pkMidiOk: return TGainMessage::gmMidiOk;
    case pkShutdown: return TGainMessage::gmShutdown;
    case pkDumpRequest: return TGainMessage::gmDumpRequest;
    case pkRecallSafeEcho: return TGainMessage::gmRecallSafeEcho;
    case pkPhantomEcho: return TGainMessage::gmPhantomEcho;
    case pkPatchInfoEcho: return TGainMessage::gmPatchInfoEcho;
    case pkBlockAssignEcho: return TGainMessage::gmBlockAssignEcho;
    case pkStereoLink: return TGainMessage::gmStereoLink;
    case pkLabelChar: return TGainMessage::gmLabelChar;
    case pkPresetValue: return TGainMessage::gmPresetValue;
    case pkPresetLabelChar: return TGainMessage::gmPresetLabelChar;
    default: return TGainMessage::gmIgnored;
    }
}

std::vector<TGainPacket> BuildSyncAnswer(uint8_t from, uint8_t to, const TSyncTables& t, bool gainsLocked) {
    // From 0 to 255 means 1..72 after both ends are clamped: 216 packets with the gains, 144
    // without. A start above 72 leaves an empty range and so an empty answer.
    const int first = from == 0 ? 1 : from;
    const int last = to > kChannelCount ? kChannelCount : to;
    std::vector<TGainPacket> out;
    if (last < first) return out;
    out.reserve(static_cast<size_t>(3 * (last - first + 1)));
    // Without the lock TGainTable::SyncSnapshot leaves the steps at 0, and sending them would
    // report a false step 0 for each channel.
    if (gainsLocked) {
        for (int ch = first; ch <= last; ++ch)
            out.push_back(MakeGainEcho(static_cast<uint8_t>(ch), t.werte[ch]));
    }
    for (int ch = first; ch <= last; ++ch)
        out.push_back(MakePatchInfoEcho(static_cast<uint8_t>(ch), t.patch[ch],
                                        static_cast<uint8_t>(t.mode[ch] & 0xFF)));
    // A phantom flag is reported as on only while the channel is an S-16 one; with another
    // out-mode it goes out as off.
    for (int ch = first; ch <= last; ++ch)
        out.push_back(MakePhantomEcho(static_cast<uint8_t>(ch),
                                      t.phantom[ch] && t.mode[ch] == omS16 ? kEchoOn : kEchoOff));
    return out;
}

// The index matters only as a restart at 1; otherwise characters are appended as they come, and
// those past the eighth are dropped. After K and i the result is "Ki", so a caller sees the label
// grow.
std::string TLabelBuilder::Feed(uint8_t index, uint8_t c) {
    if (index == 1) buffer_.clear();
    if (buffer_.size() < static_cast<size_t>(kLabelLength)) buffer_.push_back(static_cast<char>(c));
    return buffer_;
}

bool TPresetNameBuilder::Feed(uint8_t index, uint8_t c, std::string* name) {
    if (index == 1) buffer_.clear();
    if (buffer_.size() < static_cast<size_t>(kPresetNameLength)) buffer_.push_back(static_cast<char>(c));
    // Completion hangs on the index and not on the number of characters. The buffer is kept until
    // the next index 1, and the name is handed over with its padding blanks.
    if (index != kPresetNameLength) return false;
    if (name) *name = buffer_;
    return true;
}

}  // namespace tolvane::protocol
