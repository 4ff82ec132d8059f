// uGainForm: what the gain window shows and does, without the window system.
// The Win32 window owns one TGainForm, forwards its paint, mouse, menu and
// button events to it and draws what it says; the form answers the client
// through IGainWindow's value operations and posts requests back to it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Tolvane.h"
#include "gainVars.h"

namespace tolvane::plugin {

inline constexpr int kStrips = 16;
inline constexpr int kLinkBars = 8;
inline constexpr int kLabelEditLast = 61;  // a Ctrl sequence edits up to channel 62

// What the form needs of the window around it.
class IGainFormView {
public:
    virtual ~IGainFormView() = default;
    virtual void RepaintStrip(int strip) = 0;               // 1..16
    virtual void RepaintLabel(int strip) = 0;               // 1..16
    virtual void ShowLinkBar(int pair, bool visible) = 0;   // 1..8, strips 2i-1 and 2i
    virtual void PostRequest(uint32_t code, intptr_t param) = 0;
    // The platform's input query; false on cancel.
    virtual bool InputQuery(const std::u16string& caption, const std::u16string& prompt,
                            std::u16string& value) = 0;
    // Lets the thread handle what is pending (the requests posted so far).
    virtual void ProcessMessages() = 0;
};

// The four strip backgrounds.
enum class TStripPicture { HGEdit, hgEditLock, hgEdit48, hgEditLocked48 };

// The two gain menus; None where a press opens nothing.
enum class TGainMenu { None, popS16, popRGC };

// The state a gain menu opens with.
struct TGainMenuState {
    bool valid = false;         // false: the menu opens as it was (channel outside 1..64)
    int checkedStep = -1;       // the gain item checked, -1 for none
    bool phantomChecked = false;
    bool recallSafeChecked = false;
    std::array<std::u16string, kPresets> presetNames;
    std::u16string labelText;
    std::u16string patchText;
};

// The text of a gain menu item (steps 0..19).
std::u16string GainItemText(TGainMenu menu, int step);

// The number a strip shows for a step of a unit type; `decimal` is the
// locale's decimal separator.
std::u16string StripText(int32_t unitType, int step, char16_t decimal);

// Where the gain window goes when it is placed at a stored position, given
// its size and the work areas of the monitors. A window that would overlap a
// work area is placed exactly there; one that would lie outside them all is
// moved, at its size, fully inside the nearest work area (top-left first
// when it is larger), so that a position saved on another monitor layout, or
// a damaged one, never leaves it out of reach. Returns the left-top corner.
struct TScreenPoint {
    int32_t X = 0, Y = 0;
    bool operator==(const TScreenPoint&) const = default;
};
TScreenPoint PlaceOnScreen(int32_t left, int32_t top, int32_t width, int32_t height,
                           const std::vector<TScreenRect>& workAreas);

class TGainForm {
public:
    TGainForm(TPluginState& state, IGainFormView& view, TCodePage codePage);
    TGainForm(const TGainForm&) = delete;
    TGainForm& operator=(const TGainForm&) = delete;

    // Channel numbers of the current bank: strip (and label box) 1..16 show
    // channel StripChannel; StripOf gives 0 for a channel not shown.
    int Bank() const;
    int StripChannel(int strip) const;
    int StripOf(int ch) const;

    // Value operations of the client (IGainWindow).
    void setValues(const TGains& gains, const TLock& locks, bool send);
    void setValue(int ch, int step, bool send);
    void showValue(int ch, bool send);
    void setLock(int ch, bool on);
    void setphantom(int ch);
    void showLinks();
    void refreshLabel(int ch);
    void setLabels();

    // Drawing.
    TStripPicture StripPicture(int strip) const;
    std::u16string StripTextOf(int strip, char16_t decimal) const;
    std::u16string LabelOfStrip(int strip) const;

    // Strip presses and releases; `strip` 1..16.
    void SelectStrip(int strip);
    TGainMenu MenuForLeftPress() const;   // press on the value field
    TGainMenu MenuForRightPress() const;  // right press without the left button
    void ZeroSelected();                  // right press while the left button is held
    void StepByClick(int y);              // short click on the button area
    TGainMenuState MenuState(TGainMenu menu) const;

    // Menu items on the selected channel.
    void GainItem(int step);
    void PresetItem(int preset, bool shift);
    void RecallSafe();
    void PhantomPower();

    // Gains of a stereo-linked pair (left odd, right = left + 1).
    void SyncLinkedPair(int left, int right, bool justLinked, int master);
    bool IsLinked(int ch) const;

    void Panik();

    // Label boxes.
    void LabelPress(int strip, bool shift, bool ctrl);
    void EditChannelLabel(int ch);

    // Bank selector, 0..6.
    void BankChange(int selection);

    // Window menu.
    void Reconnect() { view_.PostRequest(grReconnect, 0); }
    void DumpToServer() { view_.PostRequest(grDump, 0); }
    void CloseWindow() { view_.PostRequest(grCloseWindow, 0); }

    // Slider drag: stores a new step of the selected channel and sends it;
    // false when the step did not change.
    bool DragTo(int step);

    int se_id = 0;
    bool sendeInfo = true;
    int Edit_Index = -1;

    int DiDa(int ch) const { return IsChannel(ch) ? dida_[ch - 1] : 0; }
    bool Locked(int ch) const { return IsChannel(ch) && locked_[ch - 1]; }

    TPluginState& State() { return state_; }

private:
    bool Phantom(int ch) const;
    int32_t UnitType(int ch) const;
    std::u16string Widen(const std::string& s) const { return codePage_.Widen(s); }

    TPluginState& state_;
    IGainFormView& view_;
    TCodePage codePage_;
    std::array<int, kChannels> dida_{};
    std::array<bool, kChannels> locked_{};
    std::recursive_mutex CS_DIDA;
};

}  // namespace tolvane::plugin

namespace tolvane::plugin {

// Command identifiers of the gain window's menus, buttons and lists, and of
// the controls of its dialogs (WM_COMMAND).
namespace cmd {
inline constexpr int GainItem = 1000;       // + step 0..19
inline constexpr int PresetItem = 1100;     // + preset 1..4
inline constexpr int RecallSafe = 1200;
inline constexpr int PhantomPower = 1201;
inline constexpr int LabelItem = 1202;
inline constexpr int PatchItem = 1203;
inline constexpr int Reconnect = 1300;
inline constexpr int Dump = 1301;
inline constexpr int Setup = 1302;
inline constexpr int Close = 1303;
inline constexpr int Panik = 1400;
inline constexpr int Bank = 1401;
inline constexpr int StatusBar = 1402;
// Setup dialog.
inline constexpr int BlockList = 2100;      // + block 1..8
inline constexpr int LinkBox = 2200;        // + pair 1..20
inline constexpr int ChannelCount = 2301;
inline constexpr int Address = 2302;
inline constexpr int Port = 2303;
inline constexpr int PortSpin = 2304;
// Input query.
inline constexpr int QueryEdit = 2400;
}  // namespace cmd

}  // namespace tolvane::plugin
