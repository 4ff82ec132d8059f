// gainVars: the plug-in's persistent state block TGainSettings (1615 bytes,
// a file format byte for byte) and the plug-in state kept beside it.
//
// The block is kept exactly as it was loaded, so that what a host stored
// comes back unchanged; every reader clamps on use (string lengths, bank,
// block assignments, channel numbers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "GainWindow.h"

namespace tolvane::plugin {

inline constexpr int kChannels = 72;
inline constexpr int kBlocks = 8;
inline constexpr int kPresets = 4;
inline constexpr int kBanks = 7;
inline constexpr int kTopStep = 19;  // gain steps are 0..19
inline constexpr int kLabelChars = 8;
inline constexpr int kNameChars = 40;
inline constexpr uint32_t kBlockSize = 1615;
inline constexpr char kSignature[] = "TVSET2012V405";
inline constexpr int32_t kMinChannelCount = 24;
inline constexpr int32_t kMaxChannelCount = 72;

inline constexpr bool IsChannel(int ch) { return ch >= 1 && ch <= kChannels; }

// A little-endian signed 32-bit integer at any offset.
struct TInt32LE {
    uint8_t Bytes[4];
    int32_t Get() const {
        return static_cast<int32_t>(uint32_t(Bytes[0]) | uint32_t(Bytes[1]) << 8 |
                                    uint32_t(Bytes[2]) << 16 | uint32_t(Bytes[3]) << 24);
    }
    void Set(int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) Bytes[i] = static_cast<uint8_t>(u >> (8 * i));
    }
};

// A short string: one length byte, then N characters of which only
// min(length, N) count.
template <int N>
struct TShortString {
    uint8_t Length;
    char Chars[N];
    std::string Get() const {
        return std::string(Chars, Length < N ? Length : static_cast<std::size_t>(N));
    }
    // Stores at most N characters; the tail of the field keeps what it held.
    void Set(const std::string& s) {
        const std::size_t n = s.size() < std::size_t(N) ? s.size() : std::size_t(N);
        for (std::size_t i = 0; i < n; ++i) Chars[i] = s[i];
        Length = static_cast<uint8_t>(n);
    }
};

struct TWindowRect {
    TInt32LE Left, Top, Right, Bottom;
};

struct TPresetRecord {
    TInt32LE Step;
    TShortString<kNameChars> Name;
};

// TGains, TLabels, TLock: the per-channel arrays (channel n at index n-1).
using TGains = std::array<uint8_t, kChannels>;
using TLabels = std::array<TShortString<kLabelChars>, kChannels>;
using TLock = std::array<bool, kChannels>;

struct TGainSettings {
    TInt32LE HeaderValue;
    char Signature[32];
    TInt32LE ChannelCount;
    uint8_t Gains[kChannels];
    TWindowRect WindowRect;
    TShortString<kLabelChars> Labels[kChannels];
    uint8_t Links[kChannels];
    uint8_t RecallSafe[kChannels];
    uint8_t Phantom[kChannels];
    TInt32LE UnitTypes[kChannels];
    uint8_t VirtualChannels[kChannels];
    TInt32LE BlockAssign[kBlocks];
    TInt32LE Bank;
    TPresetRecord Presets[kPresets];
    uint8_t WindowVisible;
    uint8_t PlaceWindow;
    TInt32LE Port;
    TShortString<kNameChars> ServerAddress;
};

static_assert(alignof(TGainSettings) == 1);
static_assert(sizeof(TGainSettings) == kBlockSize, "the state block is 1615 bytes");
static_assert(offsetof(TGainSettings, HeaderValue) == 0x000);
static_assert(offsetof(TGainSettings, Signature) == 0x004);
static_assert(offsetof(TGainSettings, ChannelCount) == 0x024);
static_assert(offsetof(TGainSettings, Gains) == 0x028);
static_assert(offsetof(TGainSettings, WindowRect) == 0x070);
static_assert(offsetof(TGainSettings, Labels) == 0x080);
static_assert(offsetof(TGainSettings, Links) == 0x308);
static_assert(offsetof(TGainSettings, RecallSafe) == 0x350);
static_assert(offsetof(TGainSettings, Phantom) == 0x398);
static_assert(offsetof(TGainSettings, UnitTypes) == 0x3E0);
static_assert(offsetof(TGainSettings, VirtualChannels) == 0x500);
static_assert(offsetof(TGainSettings, BlockAssign) == 0x548);
static_assert(offsetof(TGainSettings, Bank) == 0x568);
static_assert(offsetof(TGainSettings, Presets) == 0x56C);
static_assert(sizeof(TPresetRecord) == 45);
static_assert(offsetof(TGainSettings, WindowVisible) == 0x620);
static_assert(offsetof(TGainSettings, PlaceWindow) == 0x621);
static_assert(offsetof(TGainSettings, Port) == 0x622);
static_assert(offsetof(TGainSettings, ServerAddress) == 0x626);

// Connection states of the converter client.
enum : int { csInitialising = 1, csConnected = 2, csNotConnected = 3 };

// Clamped readers of the block. Channel, block and preset numbers are checked
// before they index anything; out of range gives the neutral value stated.
std::string LabelOf(const TGainSettings& s, int ch);                // "" outside 1..72
std::string PresetNameOf(const TGainSettings& s, int preset);       // "" outside 1..4
int32_t PresetStepOf(const TGainSettings& s, int preset);           // 0 outside 1..4
std::string ServerAddressOf(const TGainSettings& s);
uint16_t PortOf(const TGainSettings& s);                             // low 16 bits of Port
int EffectiveBank(const TGainSettings& s);                           // Bank, or 0 outside 0..6
int BlockAssignOf(const TGainSettings& s, int block);                // 0..7, or -1 when unusable
int32_t ClampChannelCount(int32_t count);                            // 24..72
bool SignaturesMatch(const char (&a)[32], const char (&b)[32]);

// Everything the plug-in keeps for one loaded library. One instance lives in
// the library; tests make their own.
struct TPluginState {
    TGainSettings Settings{};            // GainSettingsSlots: the one block used
    std::recursive_mutex Lock;           // the settings lock
    TLock LiveRecallSafe{};              // the running recall-safe flags
    bool FirstLoad = false;
    int EffectiveChannelCount = kMinChannelCount;
    int ConnectionState = csInitialising;
    bool MidiOk = false;
    TGainWindowPtr Window;               // the gain window, when one exists
};

// Resets the block to its defaults when slot is 0; any other slot does nothing.
void LoadDefaults(TPluginState& st, uint32_t slot);

// Takes a block from a host buffer of `size` bytes for `slot`. Refused (false,
// nothing changed) unless size is 1615, slot is 0 or 0xFFFFFFFF and the
// signature matches; otherwise merges the recall-safe state and clamps the
// channel count.
bool LoadBlock(TPluginState& st, uint32_t slot, uint32_t size, const uint8_t* buffer);

// Copies the block into a host buffer of at least 1615 bytes for `slot`.
// Returns the size written: 1615, or 0 when the slot is refused.
uint32_t SaveBlock(TPluginState& st, uint32_t slot, uint8_t* buffer);

}  // namespace tolvane::plugin
