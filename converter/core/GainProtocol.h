// GainProtocol: the fixed 4-byte messages that plug-ins and the converter
// exchange over TCP. Platform-free: used by the converter, the plug-in's
// client and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::protocol {

// One message on the wire: kind and three parameter bytes, no framing.
struct TGainPacket {
    uint8_t Kind = 0;
    uint8_t B1 = 0;
    uint8_t B2 = 0;
    uint8_t B3 = 0;

    friend bool operator==(const TGainPacket&, const TGainPacket&) = default;
};
static_assert(sizeof(TGainPacket) == 4, "a gain packet is exactly 4 bytes on the wire");

// Message kinds (byte 0).
inline constexpr uint8_t pkChannel = 0x00;
inline constexpr uint8_t pkStereoLink = 0x08;
inline constexpr uint8_t pkLabelChar = 0x18;
inline constexpr uint8_t pkBlockAssignEcho = 0x1A;
inline constexpr uint8_t pkBlockAssign = 0x1B;
inline constexpr uint8_t pkPatchInfo = 0x20;
inline constexpr uint8_t pkPatchInfoEcho = 0x21;
inline constexpr uint8_t pkDisconnect = 0x22;
inline constexpr uint8_t pkPresetValue = 0x33;
inline constexpr uint8_t pkPresetLabelChar = 0x35;
inline constexpr uint8_t pkMidiFailure = 0x36;
inline constexpr uint8_t pkMidiOk = 0x37;
inline constexpr uint8_t pkShutdown = 0x38;
inline constexpr uint8_t pkRecallSafeEcho = 0x39;
inline constexpr uint8_t pkPhantomEcho = 0x51;
inline constexpr uint8_t pkDumpRequest = 0x7F;

// Sub-commands of pkChannel (byte 1).
inline constexpr uint8_t scGainS16 = 0x18;
inline constexpr uint8_t scGainRGC = 0x19;
inline constexpr uint8_t scSyncRequest = 0x28;
inline constexpr uint8_t scRecallSafe = 0x38;
inline constexpr uint8_t scPhantom = 0x50;
inline constexpr uint8_t scPhantomState = 0x51;
inline constexpr uint8_t scGainEcho = 0x8F;

// Value ranges.
inline constexpr int kChannelCount = 72;
inline constexpr int kBlockCount = 8;
inline constexpr int kPresetCount = 4;
inline constexpr int kMaxGainStep = 19;
inline constexpr int kLabelLength = 8;
inline constexpr int kPresetNameLength = 40;

// Out-modes (unit types) of a channel.
inline constexpr int32_t omNotAssigned = 1;
inline constexpr int32_t omS16 = 2;
inline constexpr int32_t omRGC = 3;

// Phantom power values of scPhantom and scPhantomState.
inline constexpr uint8_t kPhantomRequestOn = 0x60;
inline constexpr uint8_t kPhantomRequestOff = 0x00;
inline constexpr uint8_t kPhantomStateOn = 0x60;
inline constexpr uint8_t kPhantomStateOff = 0x14;
// On/off byte of the converter's echoes; MIDI feedback uses 0xF0 for on.
inline constexpr uint8_t kEchoOn = 0xFF;
inline constexpr uint8_t kEchoOff = 0x00;
inline constexpr uint8_t kFeedbackOn = 0xF0;

inline constexpr bool IsChannel(int ch) { return ch >= 1 && ch <= kChannelCount; }
inline constexpr bool IsBlock(int n) { return n >= 1 && n <= kBlockCount; }

// Builders, plug-in to converter.
TGainPacket MakeGainS16(uint8_t ch, uint8_t step);
TGainPacket MakeGainRGC(uint8_t ch, uint8_t step);
TGainPacket MakeSyncRequest(uint8_t from, uint8_t to);
TGainPacket MakeRecallSafe(uint8_t ch, bool on);
TGainPacket MakePhantom(uint8_t ch, bool on);
TGainPacket MakePatchInfo(uint8_t ch, uint8_t virtualChannel, uint8_t outMode);
TGainPacket MakeBlockAssign(uint8_t block, uint8_t assignment);
TGainPacket MakeDisconnect();

// Builders, both directions.
TGainPacket MakeStereoLink(uint8_t a, uint8_t b, bool on);
TGainPacket MakeLabelChar(uint8_t ch, uint8_t index, uint8_t c);
TGainPacket MakePresetValue(uint8_t preset, uint8_t step);
TGainPacket MakePresetLabelChar(uint8_t preset, uint8_t index, uint8_t c);

// The 8 pkLabelChar messages of an edited label; positions past its end carry blanks.
std::vector<TGainPacket> MakeLabelMessages(uint8_t ch, const std::string& label);
// pkPresetValue followed by 40 pkPresetLabelChar; positions past the name's end carry blanks.
std::vector<TGainPacket> MakePresetMessages(uint8_t preset, uint8_t step, const std::string& name);

// Builders, converter to plug-in.
TGainPacket MakeMidiFailure();
TGainPacket MakeMidiOk();
TGainPacket MakeShutdown();
TGainPacket MakeGainEcho(uint8_t ch, uint8_t step);
TGainPacket MakePhantomState(uint8_t ch, bool on);
TGainPacket MakeRecallSafeEcho(uint8_t ch, bool on);
TGainPacket MakePhantomEcho(uint8_t ch, uint8_t on);
TGainPacket MakePatchInfoEcho(uint8_t ch, uint8_t virtualChannel, uint8_t outMode);
TGainPacket MakeBlockAssignEcho(uint8_t block, uint8_t assignment);
TGainPacket MakeDumpRequest();

// What a packet means to its receiver. Anything not listed is gmIgnored.
enum class TGainMessage {
    gmIgnored,
    // received by the converter
    gmGainS16,
    gmGainRGC,
    gmSyncRequest,
    gmRecallSafe,
    gmPhantom,
    gmStereoLink,
    gmLabelChar,
    gmPresetValue,
    gmPresetLabelChar,
    gmPatchInfo,
    gmBlockAssign,
    gmDisconnect,
    // received by the plug-in
    gmMidiFailure,
    gmMidiOk,
    gmShutdown,
    gmDumpRequest,
    gmGainEcho,
    gmRecallSafeEcho,
    gmPhantomEcho,
    gmPatchInfoEcho,
    gmBlockAssignEcho,
};

// How the converter reads a packet from a plug-in.
TGainMessage ClassifyAtConverter(const TGainPacket& p);
// How the plug-in reads a packet from the converter.
TGainMessage ClassifyAtPlugin(const TGainPacket& p);

// The converter's channel tables as the sync answer reads them (index 0 unused).
struct TSyncTables {
    std::array<uint8_t, kChannelCount + 1> werte{};
    std::array<uint8_t, kChannelCount + 1> patch{};
    std::array<int32_t, kChannelCount + 1> mode{};
    std::array<bool, kChannelCount + 1> phantom{};
};

// The answer to scSyncRequest [00 28 from to]: the gains (only when the
// caller obtained the gain-table lock), the patch lines and the phantom lines.
// The patch lines carry pkPatchInfoEcho, so that a plug-in stores them as
// channel data and not as block assignments.
std::vector<TGainPacket> BuildSyncAnswer(uint8_t from, uint8_t to, const TSyncTables& tables,
                                         bool gainsLocked);

// Plug-in side: rebuilds channel labels from pkLabelChar messages. One buffer
// serves every channel, so interleaved senders mix their characters.
class TLabelBuilder {
public:
    // Feeds [18 ch i c]; returns the channel's label as it now stands.
    std::string Feed(uint8_t index, uint8_t c);

private:
    std::string buffer_;
};

// Plug-in side: rebuilds preset names from pkPresetLabelChar messages.
class TPresetNameBuilder {
public:
    // Feeds [35 n i c]; true when i is 40 and the name is complete in *name.
    bool Feed(uint8_t index, uint8_t c, std::string* name);

private:
    std::string buffer_;
};

}  // namespace tolvane::protocol
