// Small modal windows built in code: a window class of the plug-in's module,
// a loop that runs while the window is open with the thread's other windows
// disabled, and the fonts they use.
#pragma once

#include <windows.h>

#include <string>

namespace tolvane::plugin {

// An owned GDI object.
template <class H>
class TGdiObject {
public:
    explicit TGdiObject(H h = nullptr) : h_(h) {}
    ~TGdiObject() { reset(); }
    TGdiObject(const TGdiObject&) = delete;
    TGdiObject& operator=(const TGdiObject&) = delete;
    void reset(H h = nullptr) {
        if (h_) DeleteObject(h_);
        h_ = h;
    }
    H get() const { return h_; }

private:
    H h_;
};

// A font of `points` at 96 DPI.
HFONT MakeFont(const wchar_t* face, int points);

// Registers a window class of the module once; false when that failed.
bool EnsureClass(HINSTANCE module, const wchar_t* name, WNDPROC proc, HCURSOR cursor = nullptr);

// Runs the thread's messages until `done` is set or the window is gone. As a
// modal dialog does, it disables every other visible top-level window of the
// thread meanwhile (the owner and the host's own windows), so that nothing
// else of the program can be used, or closed by the user, under it. A quit
// message ends the loop and is posted again.
void RunModal(HWND dialog, HWND owner, const bool& done);

// Gives every child of `parent` the font.
void SetChildFonts(HWND parent, HFONT font);

// The platform's input query: caption, prompt, an edit with the text, OK and
// Cancel. True when confirmed; `value` then holds the edit's text.
bool InputQueryDialog(HINSTANCE module, HWND owner, const std::wstring& caption, const std::wstring& prompt,
                      std::wstring& value);

}  // namespace tolvane::plugin
