// The MIDI messages of the S-16 and RGC units: how a channel's gain and
// phantom power become control changes, the state probe, and how incoming
// MIDI is read back.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::converter {

// A short message packed as status + data1 * 256 + data2 * 65536.
constexpr uint32_t PackMidi(uint8_t status, uint8_t d1, uint8_t d2) {
    return uint32_t(status) | (uint32_t(d1) << 8) | (uint32_t(d2) << 16);
}
constexpr uint8_t MidiStatus(uint32_t m) { return static_cast<uint8_t>(m & 0xFF); }
constexpr uint8_t MidiData1(uint32_t m) { return static_cast<uint8_t>((m >> 8) & 0xFF); }
constexpr uint8_t MidiData2(uint32_t m) { return static_cast<uint8_t>((m >> 16) & 0xFF); }

inline constexpr uint8_t kStatusS16Master = 0xB0;
inline constexpr uint8_t kStatusS16Slave = 0xB1;
inline constexpr uint8_t kStatusProbe = 0xEE;
// The state probe [EE 7E 7E] and its answer's status byte.
inline constexpr uint32_t kProbeMessage = PackMidi(kStatusProbe, 0x7E, 0x7E);

// RGC ranges of the menu: the status byte of RGC unit 1.
inline constexpr uint8_t kRgcBases[] = {177, 180, 183, 186};

// Which units are present; read by the sending threads while the window
// thread's menu may change them, so callers pass a snapshot.
struct TMidiConfig {
    uint8_t rgcBase = 177;
    bool useSlave = false;
    bool useU1 = true;
    bool useU2 = true;
    bool useU3 = true;
};

// The gain control of a channel of out-mode `outMode` on virtual channel
// `vc`; nullopt when that channel has no unit to send to.
std::optional<uint32_t> GainMessage(int32_t outMode, uint8_t vc, uint8_t step, const TMidiConfig& cfg);

// The phantom-power control of an S-16 channel; RGC channels have none.
std::optional<uint32_t> PhantomMessage(int32_t outMode, uint8_t vc, bool on, const TMidiConfig& cfg);

// What an incoming MIDI message means to the gain table.
struct TMidiInput {
    enum class TKind { Other, Gain, Phantom };
    TKind kind = TKind::Other;
    uint8_t virtualChannel = 0;  // 1..16 master, 17..32 slave; 0 for none
    uint8_t value = 0;           // the controller value
    bool probeAnswer = false;    // status 0xEE
};

TMidiInput DecodeMidiIn(uint32_t message);

}  // namespace tolvane::converter
