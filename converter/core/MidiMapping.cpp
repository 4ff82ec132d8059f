/*
 * Translates between gains or phantom switches and packed MIDI messages. Outgoing, the out-mode
 * and virtual channel choose the status byte and controller, and nullopt means there is nothing to
 * send. DecodeMidiIn goes the other way, for the S-16 units only.
 */
#include "MidiMapping.h"

#include <utility>

#include "GainProtocol.h"

namespace tolvane::converter {

namespace {

constexpr uint8_t kGainBase = 0x50;     // S-16 gain controllers 0x50..0x5F
constexpr uint8_t kPhantomBase = 0x60;  // S-16 phantom controllers 0x60..0x6F
constexpr uint8_t kRgcGainBase = 0x18;  // RGC gain controllers 0x18..0x1F
constexpr uint8_t kPhantomOn = 0x60;
constexpr uint8_t kPhantomOff = 0x20;
// The highest step, 19, becomes 114 and so stays within the 7-bit range of a MIDI data byte.
constexpr int kRgcStepScale = 6;

// Status byte and controller offset (0..15) of an S-16 virtual channel.
// Virtual channels 1..16 are the master, 17..32 the slave when present;
// anything else has no controller.
std::optional<std::pair<uint8_t, uint8_t>> S16Address(uint8_t vc, const TMidiConfig& cfg) {
    if (vc >= 1 && vc <= 16) return std::pair<uint8_t, uint8_t>{kStatusS16Master, uint8_t(vc - 1)};
    // Virtual channel 20 has offset 3, so its gain controller is 0x53.
    if (vc >= 17 && vc <= 32 && cfg.useSlave) return std::pair<uint8_t, uint8_t>{kStatusS16Slave, uint8_t(vc - 17)};
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> GainMessage(int32_t outMode, uint8_t vc, uint8_t step, const TMidiConfig& cfg) {
    if (outMode == protocol::omS16) {
        const auto a = S16Address(vc, cfg);
        if (!a) return std::nullopt;
        return PackMidi(a->first, uint8_t(kGainBase + a->second), step);
    }
    if (outMode == protocol::omRGC) {
        if (vc < 1 || vc > 24) return std::nullopt;
        const int unit = (vc - 1) / 8;  // 0..2
        const bool present = unit == 0 ? cfg.useU1 : unit == 1 ? cfg.useU2 : cfg.useU3;
        if (!present) return std::nullopt;
        // Each further unit uses the next status byte: with the base at 177, virtual channel 10 is
        // unit 1, status 178, controller 0x19.
        const uint8_t status = uint8_t(cfg.rgcBase + unit);
        const uint8_t controller = uint8_t(kRgcGainBase + (vc - 1) % 8);
        return PackMidi(status, controller, uint8_t(step * kRgcStepScale));
    }
    return std::nullopt;
}

std::optional<uint32_t> PhantomMessage(int32_t outMode, uint8_t vc, bool on, const TMidiConfig& cfg) {
    if (outMode != protocol::omS16) return std::nullopt;
    const auto a = S16Address(vc, cfg);
    if (!a) return std::nullopt;
    return PackMidi(a->first, uint8_t(kPhantomBase + a->second), on ? kPhantomOn : kPhantomOff);
}

TMidiInput DecodeMidiIn(uint32_t message) {
    TMidiInput in;
    const uint8_t status = MidiStatus(message);
    const uint8_t d1 = MidiData1(message);
    // Set before the early return below, so that messages with another status carry their value
    // and the probe flag too.
    in.value = MidiData2(message);
    in.probeAnswer = status == kStatusProbe;
    // Only the S-16's own control changes name a channel.
    if (status == kStatusS16Master)
        in.virtualChannel = uint8_t((d1 & 0x0F) + 1);
    else if (status == kStatusS16Slave)
        in.virtualChannel = uint8_t((d1 & 0x0F) + 17);
    else
        return in;
    // The high half of the controller tells the kind, the low half the channel: 0x63 from the
    // master is phantom on virtual channel 4.
    if ((d1 & 0xF0) == kGainBase)
        in.kind = TMidiInput::TKind::Gain;
    else if ((d1 & 0xF0) == kPhantomBase)
        in.kind = TMidiInput::TKind::Phantom;
    return in;
}

}  // namespace tolvane::converter
