// The converter's authoritative channel state: gain steps, out-modes,
// virtual channels, phantom and recall-safe flags of the 72 channels, and the
// block assignments. Connection threads, the MIDI input and the window thread
// all use it; every entry is a single atomic value and the steps (with the
// out-modes that SetGain writes alongside) are guarded by the gain-table
// mutex, taken with a 100 ms time-out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "ConverterSettings.h"
#include "GainProtocol.h"
#include "MidiMapping.h"

namespace tolvane::converter {

inline constexpr std::chrono::milliseconds kLockTimeout{100};

class TGainTable {
public:
    static constexpr int kChannels = protocol::kChannelCount;
    static constexpr int kBlocks = protocol::kBlockCount;

    TGainTable();
    TGainTable(const TGainTable&) = delete;
    TGainTable& operator=(const TGainTable&) = delete;

    // Takes the start values of the settings; copies the saved values back.
    void Load(const TConverterSettings& s);
    void Store(TConverterSettings& s) const;

    // Index 0 is unused; channels 1..72, blocks 1..8. Callers check ranges.
    std::array<std::atomic<uint8_t>, kChannels + 1> werte;
    std::array<std::atomic<bool>, kChannels + 1> reSave;
    std::array<std::atomic<bool>, kChannels + 1> phantom;
    std::array<std::atomic<int32_t>, kChannels + 1> mode;
    std::array<std::atomic<uint8_t>, kChannels + 1> patch;
    std::array<std::atomic<uint8_t>, kBlocks + 1> bank;

    // Guards werte (and the out-modes SetGain writes); re-entrant for its
    // owner. Its place in the converter's lock order: Midlark_Main.h.
    std::recursive_timed_mutex muWerte;
    // How long a thread waits for muWerte.
    std::chrono::milliseconds lockTimeout = kLockTimeout;

    // The gain-table part of SetGain: refuses a step of 20 or more and a
    // channel outside 1..72 (nullopt); otherwise tells whether the step or
    // out-mode changed and stores both under the mutex (not stored when the
    // mutex stays taken for 100 ms).
    struct TGainChange {
        bool changed = false;
        bool stored = false;
    };
    std::optional<TGainChange> ApplyGain(uint8_t step, uint8_t ch, uint8_t outMode);

    // The lowest channel on virtual channel vc, or 0.
    int ChannelOfVirtual(uint8_t vc) const;

    // The tables as the sync answer reads them; gainsLocked tells whether
    // the steps were read under the mutex (they are left 0 otherwise).
    protocol::TSyncTables SyncSnapshot(bool* gainsLocked);
};

// Holds the gain-table mutex, waiting for it no longer than its time-out.
class TWerteLock {
public:
    explicit TWerteLock(TGainTable& t) : lock_(t.muWerte, t.lockTimeout) {}
    bool Owns() const { return lock_.owns_lock(); }

private:
    std::unique_lock<std::recursive_timed_mutex> lock_;
};

}  // namespace tolvane::converter
