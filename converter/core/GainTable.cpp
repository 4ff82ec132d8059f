/*
 * Fills the live channel tables from the settings, updates them with gains, copies them back and
 * takes the snapshot for a sync answer. The entries are atomics, so single values are read without
 * the mutex; ApplyGain and SyncSnapshot take it for the steps and, when it stays taken, report
 * that to the caller.
 */
#include "GainTable.h"

namespace tolvane::converter {

TGainTable::TGainTable() {
    for (int ch = 0; ch <= kChannels; ++ch) {
        werte[ch] = 0;
        reSave[ch] = false;
        phantom[ch] = false;
        mode[ch] = 0;
        patch[ch] = static_cast<uint8_t>(ch);
    }
    for (int n = 0; n <= kBlocks; ++n) bank[n] = static_cast<uint8_t>(n);
}

void TGainTable::Load(const TConverterSettings& s) {
    for (int ch = 1; ch <= kChannels; ++ch) {
        werte[ch] = s.werte[ch];
        mode[ch] = s.mode[ch];
        patch[ch] = s.patch[ch];
        reSave[ch] = false;
        phantom[ch] = false;
    }
    for (int n = 1; n <= kBlocks; ++n) bank[n] = s.bank[n];
}

void TGainTable::Store(TConverterSettings& s) const {
    for (int ch = 1; ch <= kChannels; ++ch) {
        s.werte[ch] = werte[ch];
        s.mode[ch] = mode[ch];
        s.patch[ch] = patch[ch];
    }
    for (int n = 1; n <= kBlocks; ++n) s.bank[n] = bank[n];
}

std::optional<TGainTable::TGainChange> TGainTable::ApplyGain(uint8_t step, uint8_t ch, uint8_t outMode) {
    if (step > protocol::kMaxGainStep || !protocol::IsChannel(ch)) return std::nullopt;
    TGainChange result;
    // Compared before the lock is taken, so repeating the current step and out-mode costs no wait.
    // Changed without stored means the mutex timed out.
    result.changed = werte[ch] != step || mode[ch] != outMode;
    if (result.changed) {
        TWerteLock lock(*this);
        if (lock.Owns()) {
            werte[ch] = step;
            mode[ch] = outMode;
            result.stored = true;
        }
    }
    return result;
}

int TGainTable::ChannelOfVirtual(uint8_t vc) const {
    for (int ch = 1; ch <= kChannels; ++ch)
        if (patch[ch] == vc) return ch;
    return 0;
}

protocol::TSyncTables TGainTable::SyncSnapshot(bool* gainsLocked) {
    protocol::TSyncTables t;
    {
        TWerteLock lock(*this);
        *gainsLocked = lock.Owns();
        if (lock.Owns())
            for (int ch = 1; ch <= kChannels; ++ch) t.werte[ch] = werte[ch];
    }
    // The mutex is already released here: these tables are read entry by entry and may change in
    // between.
    for (int ch = 1; ch <= kChannels; ++ch) {
        t.patch[ch] = patch[ch];
        t.mode[ch] = mode[ch];
        t.phantom[ch] = phantom[ch];
    }
    return t;
}

}  // namespace tolvane::converter
