/*
 * Carries the setup dialog's values out of the shared settings and back. FillSetup takes a
 * snapshot under one lock; ApplySetup stores what differs, mostly judged against the current
 * settings, and posts a request for each change. Each lock is released before the view or the form
 * is called.
 */
#include "uSetup.h"

#include <mutex>

namespace tolvane::plugin {

namespace {

// Folds only a..z; other letters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

constexpr int kServerAddressChars = 31;

}  // namespace

TSetupEnables setChannelCount(int s) {
    TSetupEnables e;
    // Blocks 1..3 are always enabled, 4..6 from selection 1 and 7..8 only with selection 2.
    for (int k = 1; k <= kBlocks; ++k) e.blocks[k - 1] = k <= 3 || (k <= 6 ? s >= 1 : s == 2);
    // Pair 12 starts at channel 23 and is always enabled; pair 13 starts at 25 and needs selection
    // 1 or 2.
    for (int i = 1; i <= kLinkPairs; ++i) e.links[i - 1] = 2 * i - 1 < 25 || s >= 1;
    return e;
}

TSetupValues FillSetup(TPluginState& state, const TCodePage& codePage) {
    std::lock_guard lock(state.Lock);
    const TGainSettings& s = state.Settings;
    TSetupValues v;
    v.address = codePage.Widen(ServerAddressOf(s));
    v.port = s.Port.Get();
    for (int i = 1; i <= kLinkPairs; ++i) v.links[i - 1] = s.Links[2 * i - 2] != 0;
    for (int k = 1; k <= kBlocks; ++k) v.blocks[k - 1] = BlockAssignOf(s, k);
    const int32_t count = s.ChannelCount.Get();
    // A stored count other than 48 or 72 shows as selection 0.
    v.size = count == 48 ? 1 : count == 72 ? 2 : 0;
    return v;
}

void ApplySetup(TGainForm& form, const TSetupValues& opened, const TSetupValues& confirmed,
                const TCodePage& codePage, IGainFormView& view) {
    TPluginState& state = form.State();
    // Writing only on a changed selection preserves an unusual stored count, which the dialog
    // shows as 24.
    if (confirmed.size != opened.size) {
        std::lock_guard lock(state.Lock);
        state.Settings.ChannelCount.Set(confirmed.size == 1 ? 48 : confirmed.size == 2 ? 72 : 24);
    }

    for (int k = 1; k <= kBlocks; ++k) {
        const int selection = confirmed.blocks[k - 1];
        if (selection < 0 || selection > 7) continue;  // nothing chosen
        {
            std::lock_guard lock(state.Lock);
            if (state.Settings.BlockAssign[k - 1].Get() == selection) continue;
            state.Settings.BlockAssign[k - 1].Set(selection);
        }
        view.PostRequest(grBlockAssign, k);
    }

    bool reconnect;
    {
        std::lock_guard lock(state.Lock);
        TGainSettings& s = state.Settings;
        // The comparison has to come before the new values are stored. A change of letter case
        // alone is saved without a reconnect.
        reconnect = !SameIgnoringCase(confirmed.address, codePage.Widen(ServerAddressOf(s))) ||
                    confirmed.port != s.Port.Get();
        s.ServerAddress.Set(codePage.Narrow(confirmed.address.substr(0, kServerAddressChars)));
        s.Port.Set(confirmed.port);
    }
    if (reconnect) view.PostRequest(grReconnect, 0);

    for (int i = 1; i <= kLinkPairs; ++i) {
        const int left = 2 * i - 1;
        const bool on = confirmed.links[i - 1];
        {
            std::lock_guard lock(state.Lock);
            if ((state.Settings.Links[left - 1] != 0) == on) continue;
            state.Settings.Links[left - 1] = on ? 1 : 0;
            // Index left is the right channel, as the array counts from 0; both flags are kept
            // equal.
            state.Settings.Links[left] = on ? 1 : 0;
        }
        // Runs before the link request, so the matched gain and phantom requests are posted ahead
        // of it.
        if (on) form.SyncLinkedPair(left, left + 1, true, left);
        // Pair 3 switched on gives (5 << 16) | 1 = 327681.
        view.PostRequest(grStereoLink, (intptr_t(left) << 16) | (on ? 1 : 0));
    }

    form.showLinks();
    view.PostRequest(grDump, 0);
}

}  // namespace tolvane::plugin
