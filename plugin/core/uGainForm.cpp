/*
 * Turns strip presses, menu items, slider drags and client calls into gain steps, repaints and
 * posted requests. A press stores a channel number in se_id, and the later menu, click and drag
 * handlers act on that channel even if the bank has changed meanwhile. A gain handler typically
 * writes dida_, lets SyncLinkedPair bring a linked partner along, then calls showValue to repaint
 * and send. CS_DIDA goes with the steps and lock flags, state_.Lock with the shared settings
 * block, which also holds the bank that maps strips to channels.
 */
#include "uGainForm.h"

#include <algorithm>

#include "GainProtocol.h"

namespace tolvane::plugin {

namespace {

// Widens byte by byte, so it is right only for ASCII text such as the digits Number passes in.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::u16string Number(int v) { return Ascii(std::to_string(v)); }

// v / 2 written in the general format: whole numbers without decimals,
// halves with one.
std::u16string Halves(int twice, char16_t decimal) {
    std::u16string out;
    // The sign is written by hand because integer division would lose it: for twice = -1, twice /
    // 2 is 0, yet the text has to read -0.5.
    if (twice < 0) {
        out.push_back(u'-');
        twice = -twice;
    }
    out += Number(twice / 2);
    if (twice % 2 != 0) {
        out.push_back(decimal);
        out.push_back(u'5');
    }
    return out;
}

}  // namespace

// Steps of popS16 are 2.5 dB apart and start below zero: step 0 gives -5 halves, "-2.5 dB", step 1
// "0 dB" and step 2 "2.5 dB". Any other menu value takes the 2 dB scale, where step 0 is "10 dB"
// and step 3 is "16 dB". A step out of range gives an empty text.
std::u16string GainItemText(TGainMenu menu, int step) {
    if (step < 0 || step > kTopStep) return {};
    if (menu == TGainMenu::popS16) return Halves(5 * (step - 1), u'.') + u" dB";
    return Number(2 * step + 10) + u" dB";
}

// Uses the same scales as GainItemText but without the unit and without a range check, so a
// received step above kTopStep is shown as the number it works out to. Unit types not listed give
// an empty text.
std::u16string StripText(int32_t unitType, int step, char16_t decimal) {
    switch (unitType) {
    case 1: return u"---";
    case protocol::omS16: return Halves(5 * (step - 1), decimal);
    case protocol::omRGC: return Number(2 * step + 10);
    default: return {};
    }
}

// Returns at the first work area the window overlaps, and meanwhile remembers the nearest one as
// the fallback. Areas without width or height are skipped; if none is left, the position comes
// back unchanged.
TScreenPoint PlaceOnScreen(int32_t left, int32_t top, int32_t width, int32_t height,
                           const std::vector<TScreenRect>& workAreas) {
    // 64-bit arithmetic: a damaged position may lie anywhere in 32 bits.
    const int64_t w = std::max<int64_t>(width, 0), h = std::max<int64_t>(height, 0);
    const int64_t l = left, t = top, r = l + w, b = t + h;
    const TScreenRect* nearest = nullptr;
    double nearestDistance = 0;
    for (const TScreenRect& a : workAreas) {
        if (a.Right <= a.Left || a.Bottom <= a.Top) continue;
        // The comparisons are strict, so a window that merely touches an edge does not count as
        // overlapping, while one shared pixel is enough to keep the stored position.
        if (l < a.Right && r > a.Left && t < a.Bottom && b > a.Top) return {left, top};
        // The gap on each axis is 0 where the ranges meet. It is squared as a double because gaps
        // between 32-bit extremes would overflow even 64 bits. On equal distances the earlier area
        // stays.
        const double dx = static_cast<double>(std::max<int64_t>({a.Left - r, l - a.Right, 0}));
        const double dy = static_cast<double>(std::max<int64_t>({a.Top - b, t - a.Bottom, 0}));
        const double distance = dx * dx + dy * dy;
        if (!nearest || distance < nearestDistance) {
            nearest = &a;
            nearestDistance = distance;
        }
    }
    if (!nearest) return {left, top};
    // Inside the area, its left and top edges first.
    auto inside = [](int64_t pos, int64_t size, int32_t low, int32_t high) {
        // The upper limit is applied first and the lower one last, so a window larger than the
        // area lands on its left or top edge. With a 0..1920 area, position 2000 and size 300
        // become min(2000, 1620) = 1620.
        return static_cast<int32_t>(std::max<int64_t>(low, std::min<int64_t>(pos, high - size)));
    };
    return {inside(l, w, nearest->Left, nearest->Right), inside(t, h, nearest->Top, nearest->Bottom)};
}

TGainForm::TGainForm(TPluginState& state, IGainFormView& view, TCodePage codePage)
    : state_(state), view_(view), codePage_(std::move(codePage)) {}

int TGainForm::Bank() const {
    std::lock_guard lock(state_.Lock);
    return EffectiveBank(state_.Settings);
}

// Banks advance by 8 channels while 16 strips are shown, so neighbouring banks overlap by half:
// bank 1 shows channels 9..24.
int TGainForm::StripChannel(int strip) const { return strip + 8 * Bank(); }

int TGainForm::StripOf(int ch) const {
    const int strip = ch - 8 * Bank();
    return strip >= 1 && strip <= kStrips ? strip : 0;
}

bool TGainForm::Phantom(int ch) const {
    if (!IsChannel(ch)) return false;
    std::lock_guard lock(state_.Lock);
    return state_.Settings.Phantom[ch - 1] != 0;
}

int32_t TGainForm::UnitType(int ch) const {
    if (!IsChannel(ch)) return 0;
    std::lock_guard lock(state_.Lock);
    return state_.Settings.UnitTypes[ch - 1].Get();
}

bool TGainForm::IsLinked(int ch) const {
    if (!IsChannel(ch)) return false;
    std::lock_guard lock(state_.Lock);
    return state_.Settings.Links[ch - 1] != 0;
}

// ---- values from the client ----

void TGainForm::setValues(const TGains& gains, const TLock& locks, bool send) {
    // sendeInfo follows the caller's choice while the values are stored, because PresetItem reads
    // it to decide whether to send. The previous value is put back at the end.
    const bool previous = sendeInfo;
    sendeInfo = send;
    for (int ch = 1; ch <= kChannels; ++ch) {
        {
            // Step and lock flag change together under the mutex, which is released before
            // showValue calls into the view.
            std::lock_guard lock(CS_DIDA);
            dida_[ch - 1] = gains[ch - 1];
            locked_[ch - 1] = locks[ch - 1];
        }
        showValue(ch, send);
    }
    sendeInfo = previous;
}

void TGainForm::setValue(int ch, int step, bool send) {
    if (!IsChannel(ch)) return;
    {
        std::lock_guard lock(CS_DIDA);
        // The step is stored as received, without clamping; StepByClick and MenuState cope with
        // values above kTopStep.
        dida_[ch - 1] = step;
    }
    showValue(ch, send);
}

// Repaints only if the channel is on a visible strip, but sends regardless of the bank. The
// channel number itself is the request code and the step its parameter, so dida_ must be updated
// before the call.
void TGainForm::showValue(int ch, bool send) {
    if (!IsChannel(ch)) return;
    if (const int strip = StripOf(ch)) view_.RepaintStrip(strip);
    if (send) view_.PostRequest(static_cast<uint32_t>(ch), dida_[ch - 1]);
}

void TGainForm::setLock(int ch, bool on) {
    if (!IsChannel(ch) || locked_[ch - 1] == on) return;
    {
        std::lock_guard lock(CS_DIDA);
        locked_[ch - 1] = on;
    }
    if (const int strip = StripOf(ch)) view_.RepaintStrip(strip);
}

// Changes no state: the flag lives in the settings, where StripPicture reads it, so it must be
// stored there before this repaint.
void TGainForm::setphantom(int ch) {
    if (!IsChannel(ch)) return;
    if (const int strip = StripOf(ch)) view_.RepaintStrip(strip);
}

void TGainForm::showLinks() {
    const int bank = Bank();
    // A bar takes its state from the odd channel of its pair. In bank 2, bar 3 looks at channel 16
    // + 6 - 1 = 21.
    for (int i = 1; i <= kLinkBars; ++i) view_.ShowLinkBar(i, IsLinked(8 * bank + 2 * i - 1));
}

void TGainForm::refreshLabel(int ch) {
    if (!IsChannel(ch)) return;
    if (const int strip = StripOf(ch)) view_.RepaintLabel(strip);
}

void TGainForm::setLabels() {
    for (int strip = 1; strip <= 3; ++strip) view_.RepaintLabel(strip);
}

// ---- drawing ----

TStripPicture TGainForm::StripPicture(int strip) const {
    const int c = StripChannel(strip);
    const bool locked = Locked(c);
    // A phantom flag stored for a channel of another unit type is ignored here, so such a strip
    // keeps the plain background.
    const bool phantom = UnitType(c) == protocol::omS16 && Phantom(c);
    if (phantom) return locked ? TStripPicture::hgEditLocked48 : TStripPicture::hgEdit48;
    return locked ? TStripPicture::hgEditLock : TStripPicture::HGEdit;
}

std::u16string TGainForm::StripTextOf(int strip, char16_t decimal) const {
    const int c = StripChannel(strip);
    return StripText(UnitType(c), DiDa(c), decimal);
}

std::u16string TGainForm::LabelOfStrip(int strip) const {
    // StripChannel calls Bank, which takes state_.Lock again on this thread, so that lock has to
    // allow recursive locking.
    std::lock_guard lock(state_.Lock);
    return Widen(LabelOf(state_.Settings, StripChannel(strip)));
}

// ---- strip presses ----

void TGainForm::SelectStrip(int strip) { se_id = StripChannel(strip); }

TGainMenu TGainForm::MenuForLeftPress() const {
    switch (UnitType(se_id)) {
    case protocol::omS16: return TGainMenu::popS16;
    case protocol::omRGC: return TGainMenu::popRGC;
    default: return TGainMenu::None;
    }
}

// Unlike a left press, a right press opens a menu for every unit type; whatever is not omS16 gets
// popRGC.
TGainMenu TGainForm::MenuForRightPress() const {
    return UnitType(se_id) == protocol::omS16 ? TGainMenu::popS16 : TGainMenu::popRGC;
}

void TGainForm::ZeroSelected() {
    const int c = se_id;
    if (!IsChannel(c)) return;
    std::lock_guard lock(CS_DIDA);
    dida_[c - 1] = 0;
    showValue(c, true);
}

void TGainForm::StepByClick(int y) {
    const int c = se_id;
    if (!IsChannel(c)) return;
    // CS_DIDA stays held while IsLinked and SyncLinkedPair take state_.Lock. Code already holding
    // state_.Lock must therefore not wait for CS_DIDA, or two threads could block each other.
    std::lock_guard lock(CS_DIDA);
    int& step = dida_[c - 1];
    bool changed = false;
    if (y < 12 && step < kTopStep) {
        ++step;
        changed = true;
    } else if (y >= 12 && step > 0) {
        // A received step above the range comes down one at a time.
        --step;
        changed = true;
    }
    if (!changed) return;
    // Works out the pair from either member: channels 5 and 6 both give (5, 6). The clicked
    // channel is the master, so its step is copied to the partner, whose request is posted first.
    if (IsLinked(c)) SyncLinkedPair(c % 2 ? c : c - 1, c % 2 ? c + 1 : c, false, c);
    showValue(c, true);
}

// Gathers everything under one state lock so that the menu shows a consistent set of settings. The
// checked gain comes from the stored Gains, while the recall safe mark comes from this form's
// locked_.
TGainMenuState TGainForm::MenuState(TGainMenu menu) const {
    TGainMenuState m;
    const int c = se_id;
    if (c < 1 || c > 64) return m;
    std::lock_guard lock(state_.Lock);
    const TGainSettings& s = state_.Settings;
    m.valid = true;
    const int stored = s.Gains[c - 1];
    // A stored step above the range has no menu item, so nothing is checked.
    m.checkedStep = stored <= kTopStep ? stored : -1;
    m.phantomChecked = menu == TGainMenu::popS16 && s.Phantom[c - 1] != 0;
    for (int p = 1; p <= kPresets; ++p) m.presetNames[p - 1] = Widen(PresetNameOf(s, p));
    m.recallSafeChecked = locked_[c - 1];
    m.labelText = Widen(LabelOf(s, c));
    m.patchText = u"ID: " + Number(c) + u", virtual: " + Number(s.VirtualChannels[c - 1]) +
                  (menu == TGainMenu::popS16 ? u", S-16" : u", RGC");
    return m;
}

// ---- menu items ----

void TGainForm::GainItem(int step) {
    const int c = se_id;
    if (!IsChannel(c) || step < 0 || step > kTopStep) return;
    std::lock_guard lock(CS_DIDA);
    dida_[c - 1] = step;
    if (IsLinked(c)) SyncLinkedPair(c % 2 ? c : c - 1, c % 2 ? c + 1 : c, false, c);
    showValue(c, true);
}

void TGainForm::PresetItem(int preset, bool shift) {
    const int c = se_id;
    if (preset < 1 || preset > kPresets || !IsChannel(c)) return;
    if (shift) {
        // With shift, the preset takes a new name and the channel's current step. The state lock
        // is released while the query is open, so other threads are not held up by the user, and a
        // cancel leaves the preset untouched.
        std::u16string name;
        {
            std::lock_guard lock(state_.Lock);
            name = Widen(PresetNameOf(state_.Settings, preset));
        }
        if (!view_.InputQuery(u"Change preset label: " + Number(preset), u"Enter new label", name)) return;
        {
            std::lock_guard lock(state_.Lock);
            TPresetRecord& p = state_.Settings.Presets[preset - 1];
            p.Step.Set(dida_[c - 1]);
            p.Name.Set(codePage_.Narrow(name.substr(0, kNameChars)));
        }
        view_.PostRequest(grPreset, preset);
        return;
    }
    int32_t step;
    {
        std::lock_guard lock(state_.Lock);
        step = PresetStepOf(state_.Settings, preset);
    }
    // A preset step outside the range leaves the channel's gain alone, but the pair is still
    // synchronised and the strip repainted.
    if (step >= 0 && step <= kTopStep) dida_[c - 1] = step;
    if (IsLinked(c)) SyncLinkedPair(c % 2 ? c : c - 1, c % 2 ? c + 1 : c, false, c);
    showValue(c, sendeInfo);
}

void TGainForm::RecallSafe() {
    const int c = se_id;
    if (!IsChannel(c)) return;
    {
        std::lock_guard lock(CS_DIDA);
        locked_[c - 1] = !locked_[c - 1];
        // The channel goes above bit 16 and the flag below it: channel 3 locked gives 3 * 65536 +
        // 255 = 196863. Posting inside the lock keeps the flag sent in step with the toggle.
        view_.PostRequest(grRecallSafe, (intptr_t(c) << 16) | (locked_[c - 1] ? 255 : 0));
    }
    showValue(c, false);
}

void TGainForm::PhantomPower() {
    const int c = se_id;
    if (!IsChannel(c)) return;
    {
        std::lock_guard lock(state_.Lock);
        uint8_t& ph = state_.Settings.Phantom[c - 1];
        ph = ph ? 0 : 1;
    }
    // The request carries only the channel, not the new state, so the flag is stored before it is
    // posted.
    view_.PostRequest(grPhantom, c);
    if (IsLinked(c)) SyncLinkedPair(c % 2 ? c : c - 1, c % 2 ? c + 1 : c, false, c);
    showValue(c, false);
}

// Has two modes. Normally the master's step and phantom flag are copied to the other channel. With
// justLinked the master is ignored and the two channels are reconciled by the rules further down.
// The view is called only after the state lock is released.
void TGainForm::SyncLinkedPair(int left, int right, bool justLinked, int master) {
    if (!IsChannel(left) || !IsChannel(right)) return;
    std::unique_lock stateLock(state_.Lock);
    uint8_t* phantom = state_.Settings.Phantom;
    if (!justLinked) {
        const int other = master == left ? right : left;
        dida_[other - 1] = dida_[master - 1];
        // The bytes are compared as on or off, so two different nonzero values count as equal and
        // no request is posted.
        const bool changed = (phantom[other - 1] != 0) != (phantom[master - 1] != 0);
        if (changed) phantom[other - 1] = phantom[master - 1] ? 1 : 0;
        stateLock.unlock();
        if (changed) view_.PostRequest(grPhantom, other);
        showValue(other, true);
        return;
    }
    // The lower gain wins; with equal steps the right channel is sent.
    const int higher = dida_[left - 1] > dida_[right - 1] ? left : right;
    // With left at 8 and right at 5, left is the higher one, drops to 5 and is the only gain sent,
    // as right already has that step.
    const int lower = higher == left ? right : left;
    dida_[higher - 1] = dida_[lower - 1];
    int switched = 0;
    // Phantom power survives linking only if both channels have it; otherwise the one that has it
    // is switched off. With both off, right is picked, its flag stays 0 and the request is still
    // posted.
    if (!(phantom[left - 1] && phantom[right - 1])) {
        switched = phantom[left - 1] ? left : right;
        phantom[switched - 1] = 0;
    }
    stateLock.unlock();
    showValue(higher, true);
    if (switched) {
        view_.PostRequest(grPhantom, switched);
        showValue(switched, false);
    }
}

void TGainForm::Panik() {
    for (int ch = 1; ch <= kChannels; ++ch) {
        dida_[ch - 1] = 0;
        showValue(ch, true);
        // Handling messages after each channel keeps the requests of the whole loop from piling up
        // in the queue. Handlers may therefore run in the middle of the loop.
        view_.ProcessMessages();
    }
}

// ---- labels ----

void TGainForm::LabelPress(int strip, bool shift, bool ctrl) {
    const int c = StripChannel(strip);
    if (shift) {
        Edit_Index = -1;
        EditChannelLabel(c);
    }
    if (ctrl) {
        Edit_Index = c;
        EditChannelLabel(c);
    }
}

// The caller sets Edit_Index first: -1 edits one label, a channel number starts a sequence. A
// cancelled query ends either at once, keeping the labels already confirmed.
void TGainForm::EditChannelLabel(int ch) {
    // Walks on through the following channels of a Ctrl sequence.
    while (IsChannel(ch)) {
        std::u16string text;
        {
            std::lock_guard lock(state_.Lock);
            text = Widen(LabelOf(state_.Settings, ch));
        }
        if (!view_.InputQuery(u"Change label input: " + Number(ch), u"Enter new label", text)) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.Labels[ch - 1].Set(codePage_.Narrow(text.substr(0, kLabelChars)));
        }
        refreshLabel(ch);
        view_.PostRequest(grLabel, ch);
        // Started at channel 60, the sequence asks for 60, 61 and 62; there Edit_Index is past
        // kLabelEditLast, so it is reset and the loop ends.
        if (Edit_Index >= 1 && Edit_Index <= kLabelEditLast) {
            ++Edit_Index;
            ch = Edit_Index;
        } else {
            Edit_Index = -1;
            return;
        }
    }
}

// ---- bank ----

void TGainForm::BankChange(int selection) {
    if (selection < 0 || selection >= kBanks) return;
    {
        std::lock_guard lock(state_.Lock);
        if (selection == state_.Settings.Bank.Get()) return;
        // The new bank must be stored before the repaints below, because showValue, refreshLabel
        // and showLinks all find their strips through Bank.
        state_.Settings.Bank.Set(selection);
    }
    // Selection 3 repaints channels 25..40. Nothing is sent, since a bank change alters only which
    // channels are visible.
    for (int ch = 8 * selection + 1; ch <= 8 * selection + kStrips; ++ch) {
        showValue(ch, false);
        refreshLabel(ch);
    }
    showLinks();
}

// ---- slider ----

bool TGainForm::DragTo(int step) {
    const int c = se_id;
    if (!IsChannel(c)) return false;
    if (step < 0) step = 0;
    if (step > kTopStep) step = kTopStep;
    {
        std::lock_guard lock(CS_DIDA);
        // Pointer moves that stay within one step end here, so a drag sends a request only when
        // the step changes.
        if (dida_[c - 1] == step) return false;
        dida_[c - 1] = step;
    }
    if (IsLinked(c)) SyncLinkedPair(c % 2 ? c : c - 1, c % 2 ? c + 1 : c, false, c);
    showValue(c, true);
    return true;
}

}  // namespace tolvane::plugin
