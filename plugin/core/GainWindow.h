// The gain window as the converter client and the host commands see it.
// The window itself implements this; until it exists, a stand-in does.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tolvane::plugin {

struct TScreenRect {
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

class IGainWindow {
public:
    virtual ~IGainWindow() = default;

    // Values pushed by the client; nothing here sends unless `send` says so.
    // Channel numbers outside 1..72 are ignored.
    virtual void setValues(const std::array<uint8_t, 72>& gains, const std::array<bool, 72>& locks,
                           bool send) = 0;
    virtual void setValue(int ch, uint8_t step, bool send) = 0;
    virtual void showValue(int ch, bool send) = 0;
    virtual void setLock(int ch, bool on) = 0;
    virtual void setphantom(int ch) = 0;
    virtual void showLinks() = 0;
    virtual void refreshLabel(int ch) = 0;
    virtual void setLabels() = 0;

    // MIDI state and the two status panels.
    virtual void MidiOk() = 0;
    virtual void MidiError() = 0;
    virtual void SetStatusText(int panel, const std::u16string& text) = 0;

    // Placement, for the host commands and the dump.
    virtual bool IsVisible() = 0;
    virtual bool GetScreenRect(TScreenRect& r) = 0;  // false when it cannot be read
    virtual void ShowAt(int32_t left, int32_t top) = 0;  // visible, moved, brought to front
    virtual void PlaceTopmost(int32_t left, int32_t top) = 0;  // moved (not resized), topmost
    virtual void SelectFont(void* font) = 0;

    // Frees the window. Never called from inside the window's own handlers:
    // the window's close request reaches the plug-in as a posted message.
    virtual void Release() = 0;
};

struct TGainWindowRelease {
    void operator()(IGainWindow* w) const {
        if (w) w->Release();
    }
};
using TGainWindowPtr = std::unique_ptr<IGainWindow, TGainWindowRelease>;

}  // namespace tolvane::plugin
