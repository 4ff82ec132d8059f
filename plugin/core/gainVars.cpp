/*
 * Reads, resets, loads and saves the plug-in's settings block. The small readers turn raw fields
 * into usable values without altering the block, while LoadDefaults, LoadBlock and SaveBlock work
 * on the whole of it under the state's lock. LoadDefaults has to come first in normal use, since
 * it writes the signature that LoadBlock compares with an incoming block. FirstLoad decides
 * whether a load adopts the stored recall-safe flags or keeps the running ones.
 */
#include "gainVars.h"

#include <cstring>

namespace tolvane::plugin {

std::string LabelOf(const TGainSettings& s, int ch) {
    return IsChannel(ch) ? s.Labels[ch - 1].Get() : std::string();
}

std::string PresetNameOf(const TGainSettings& s, int preset) {
    return preset >= 1 && preset <= kPresets ? s.Presets[preset - 1].Name.Get() : std::string();
}

int32_t PresetStepOf(const TGainSettings& s, int preset) {
    return preset >= 1 && preset <= kPresets ? s.Presets[preset - 1].Step.Get() : 0;
}

std::string ServerAddressOf(const TGainSettings& s) { return s.ServerAddress.Get(); }

// Keeps the result in the 16-bit range whatever was stored: 65550 becomes 14.
uint16_t PortOf(const TGainSettings& s) { return static_cast<uint16_t>(s.Port.Get() & 0xFFFF); }

int EffectiveBank(const TGainSettings& s) {
    const int32_t b = s.Bank.Get();
    return b >= 0 && b < kBanks ? b : 0;
}

int BlockAssignOf(const TGainSettings& s, int block) {
    if (block < 1 || block > kBlocks) return -1;
    const int32_t a = s.BlockAssign[block - 1].Get();
    return a >= 0 && a <= 7 ? a : -1;
}

int32_t ClampChannelCount(int32_t count) {
    if (count < kMinChannelCount) return kMinChannelCount;
    if (count > kMaxChannelCount) return kMaxChannelCount;
    return count;
}

namespace {

// Folds ASCII letters only, so the comparison does not depend on the locale.
char FoldCase(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// A signature filling all 32 bytes has no terminator; the size check then ends the scan at 32.
std::size_t TextLength(const char (&sig)[32]) {
    std::size_t n = 0;
    while (n < sizeof sig && sig[n] != '\0') ++n;
    return n;
}

}  // namespace

// Ignores case and whatever follows the terminator, so leftover bytes in the field cannot cause a
// mismatch.
bool SignaturesMatch(const char (&a)[32], const char (&b)[32]) {
    const std::size_t na = TextLength(a);
    if (na != TextLength(b)) return false;
    for (std::size_t i = 0; i < na; ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

void LoadDefaults(TPluginState& st, uint32_t slot) {
    if (slot != 0) return;
    std::lock_guard lock(st.Lock);
    TGainSettings& s = st.Settings;
    s.HeaderValue.Set(22);
    // Zeroing first ends the 13-character signature with a terminator, as the copy leaves its own
    // out.
    std::memset(s.Signature, 0, sizeof s.Signature);
    std::memcpy(s.Signature, kSignature, sizeof kSignature - 1);
    for (int n = 1; n <= kChannels; ++n) {
        const int i = n - 1;
        s.Gains[i] = 0;
        s.Labels[i].Set("Input " + std::to_string(n));
        s.Links[i] = 0;
        s.RecallSafe[i] = 0;
        s.Phantom[i] = 0;
        s.UnitTypes[i].Set(1);
        // Numbering restarts halfway: channel 36 gets 36, channel 37 gets 1 and channel 72 gets
        // 36.
        s.VirtualChannels[i] = static_cast<uint8_t>(n <= 36 ? n : n - 36);
        st.LiveRecallSafe[i] = false;
    }
    s.Bank.Set(0);
    for (int j = 0; j < kBlocks; ++j) s.BlockAssign[j].Set(j);
    s.WindowRect.Left.Set(400);
    s.WindowRect.Top.Set(100);
    for (int p = 0; p < kPresets; ++p) {
        s.Presets[p].Step.Set(0);
        s.Presets[p].Name.Set("Preset " + std::to_string(p + 1));
    }
    s.ChannelCount.Set(24);
    st.FirstLoad = false;
    s.WindowVisible = 0;
    s.PlaceWindow = 1;
    s.Port.Set(14);
    s.ServerAddress.Set("127.0.0.1");
}

bool LoadBlock(TPluginState& st, uint32_t slot, uint32_t size, const uint8_t* buffer) {
    if (size != kBlockSize || (slot != 0 && slot != 0xFFFFFFFFu) || buffer == nullptr) return false;
    // The buffer is copied aside so that a refused signature leaves the current block untouched.
    TGainSettings scratch;
    std::memcpy(&scratch, buffer, kBlockSize);

    std::lock_guard lock(st.Lock);
    TGainSettings& s = st.Settings;
    if (!SignaturesMatch(s.Signature, scratch.Signature)) return false;

    // Saved before the assignment overwrites them, because recall-safe channels get their gains
    // back below.
    uint8_t previousGains[kChannels];
    std::memcpy(previousGains, s.Gains, sizeof previousGains);
    s = scratch;

    if (st.FirstLoad) {
        for (int i = 0; i < kChannels; ++i) st.LiveRecallSafe[i] = s.RecallSafe[i] != 0;
        st.FirstLoad = false;
    } else {
        // A recall-safe channel keeps its gain, and the running recall-safe
        // state wins over the stored one.
        for (int i = 0; i < kChannels; ++i) {
            // If channel 3 is recall safe at step 12 and the loaded block holds 5, it stays at 12.
            if (st.LiveRecallSafe[i]) s.Gains[i] = previousGains[i];
            s.RecallSafe[i] = st.LiveRecallSafe[i] ? 1 : 0;
        }
    }

    // Unlike the other fields, the count is corrected in the block itself: 100 becomes 72.
    s.ChannelCount.Set(ClampChannelCount(s.ChannelCount.Get()));
    st.EffectiveChannelCount = s.ChannelCount.Get();
    return true;
}

uint32_t SaveBlock(TPluginState& st, uint32_t slot, uint8_t* buffer) {
    if (slot != 0 && slot != 0xFFFFFFFFu) return 0;
    if (buffer == nullptr) return 0;
    std::lock_guard lock(st.Lock);
    if (st.Window) {
        TScreenRect r;
        // If the position cannot be read, the rectangle already in the block is the one saved.
        if (st.Window->GetScreenRect(r)) {
            st.Settings.WindowRect.Left.Set(r.Left);
            st.Settings.WindowRect.Top.Set(r.Top);
            st.Settings.WindowRect.Right.Set(r.Right);
            st.Settings.WindowRect.Bottom.Set(r.Bottom);
        }
        st.Settings.WindowVisible = st.Window->IsVisible() ? 1 : 0;
    }
    std::memcpy(buffer, &st.Settings, kBlockSize);
    return kBlockSize;
}

}  // namespace tolvane::plugin
