/*
 * Builds the gain window, turns Win32 messages and control events into calls on form_, and draws
 * what form_ reports back. Input reaches it by two routes: the window's own messages pass through
 * WindowProc to Handle, while the strips and labels call lambdas wrapped in Guarded. Both routes
 * count themselves in depth_, so that a Release arriving inside a handler is put off until that
 * handler has returned. form_ holds the gain logic and calls back through IGainFormView to
 * invalidate strips, labels and link bars. CreateGainWindow makes the object on the heap, and the
 * object deletes itself.
 */
#include "uGainFormWindow.h"

#include <commctrl.h>
#include <windowsx.h>
#undef SelectFont

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Controls.h"
#include "MessagePump.h"
#include "ModalDialog.h"
#include "Raster_Bitmap32.h"
#include "Raster_Drawing.h"
#include "Raster_Image.h"
#include "uGainForm.h"
#include "uGainFormPictures.h"
#include "uSetupDialog.h"
#include "uSliderWindow.h"
#include "ApplicationException.h"
#include "PluginGuard.h"

namespace tolvane::plugin {

namespace {

constexpr wchar_t kWindowClass[] = L"TTolvaneDuvo";
// Classes the destructor unregisters from the module. Windows does not remove the classes of a DLL
// when it is unloaded, so one left behind would keep pointing at a procedure that is gone.
constexpr const wchar_t* kOwnClasses[] = {kWindowClass, L"TSlider", L"TGainSetup", L"TInputQuery"};
// Private message that TEnter posts to the window to free it. WindowProc handles it before
// counting itself in depth_.
constexpr UINT WM_FREE_WINDOW = WM_APP + 1;
constexpr wchar_t kCaptionLine[] = L"Fadrel";

constexpr int kClientWidth = 567;
constexpr int kClientHeight = 131;
constexpr int kStatusHeight = 17;
// Right edges of the two status panels in pixels: the first covers 0 to 300, the second 300 to
// 350. SB_SETPARTS in Create passes the count 2 to match.
constexpr int kStatusPanelEnds[] = {300, 350};
// Width of the area at the right that holds the button and the bank list. It starts at 567 - 119 =
// 448, so the button at spacer + 3 spans 451 to 561.
constexpr int kSpacerWidth = 119;
constexpr UINT_PTR kSliderTimer = 1;
// How long the left button must stay down before the slider opens. A release before that counts as
// a click and steps the value instead.
constexpr UINT kSliderDelayMs = 250;

// Strips 1..8 on the first row, 9..16 on the second; strip 13 sits one
// pixel to the left.
constexpr int kStripLefts[kStrips] = {8, 63, 118, 173, 228, 283, 338, 393, 8, 63, 118, 173, 227, 283, 338, 393};
constexpr int kLabelLefts[8] = {6, 61, 116, 171, 226, 281, 336, 391};
// Left edges of the link bars in either row. Each bar ends where the even strip of its pair
// begins: 58 + 5 = 63 is the left of strip 2, and 388 + 5 = 393 that of strip 8.
constexpr int kLinkLefts[4] = {58, 168, 278, 388};
constexpr int kStripTops[2] = {8, 64};
constexpr int kLabelTops[2] = {33, 89};
constexpr int kLabelWidth = 54, kLabelHeight = 18;
constexpr int kLinkWidth = 5;
// The order is the combo box index that BankChange receives: index 2 is "17-32", starting at 2 * 8
// + 1. The size still names the constant of the enclosing scope, since the array's own name begins
// only after its declarator; from here on in this namespace kBanks means the array.
constexpr const wchar_t* kBanks[kBanks] = {L"1-16", L"9-24", L"17-32", L"25-40", L"33-48", L"41-56", L"49-64"};

// Background of the window and its labels: Info until the first MIDI report, then Window after
// MidiOk or Red after MidiError.
enum class TWindowColour { Info, Window, Red };

// Copies unit by unit. wchar_t is 16 bits on Windows, so surrogate pairs come through intact.
std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// Menu texts show '&' as it is.
std::wstring MenuText(const std::u16string& s) {
    // A single '&' in a menu text underlines the next character, so each one is doubled: "A&B"
    // becomes "A&&B" and is drawn as "A&B".
    std::wstring out;
    for (char16_t c : s) {
        if (c == u'&') out.push_back(L'&');
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

// The items carry ids that OnCommand decodes by range. The Label, Preset and Patch texts set here
// are placeholders that OpenGainMenu replaces when it has a valid state. The caller owns the menu;
// the destructor destroys it.
HMENU MakeGainMenu(TGainMenu kind) {
    HMENU m = CreatePopupMenu();
    // Step 10 starts a new column, so steps 0 to 9 stand in the first and the rest in the second;
    // Label then opens a third.
    for (int step = 0; step <= kTopStep; ++step)
        AppendMenuW(m, MF_STRING | (step == 10 ? MF_MENUBARBREAK : 0), cmd::GainItem + step,
                    W(GainItemText(kind, step)).c_str());
    AppendMenuW(m, MF_STRING | MF_MENUBARBREAK, cmd::LabelItem, L"Label");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    // Presets count from 1, so their ids run from PresetItem + 1 to PresetItem + kPresets.
    // OnCommand matches this with a strict test at the lower end.
    for (int p = 1; p <= kPresets; ++p)
        AppendMenuW(m, MF_STRING, cmd::PresetItem + p, (L"Preset " + std::to_wstring(p)).c_str());
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, cmd::RecallSafe, L"Recall Safe");
    if (kind == TGainMenu::popS16) {
        AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(m, MF_STRING, cmd::PhantomPower, L"Phantom Power");
    }
    AppendMenuW(m, MF_STRING, cmd::PatchItem, L"Patch");
    return m;
}

HMENU MakeMainMenu() {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, cmd::Reconnect, L"RECONNECT");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, cmd::Dump, L"DUMP TO SERVER");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, cmd::Setup, L"SETUP");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, cmd::Close, L"CLOSE");
    return m;
}

// MIIM_STRING limits the change to the text, so id and check mark stay. The call copies the
// string, which is why the callers may pass a temporary; the const_cast is needed because the
// structure also serves for reading.
void SetMenuText(HMENU m, UINT id, const std::wstring& text) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STRING;
    mi.dwTypeData = const_cast<wchar_t*>(text.c_str());
    SetMenuItemInfoW(m, id, FALSE, &mi);
}

// Reads the user's regional setting anew at each call, and PaintStrip calls it for each paint.
// Just the first character of the setting is used, with '.' when the query fails or gives an empty
// text.
char16_t DecimalSeparator() {
    wchar_t buf[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, 8) > 0 && buf[0]) return static_cast<char16_t>(buf[0]);
    return u'.';
}

using raster::TBitmap32;
using raster::TMouseButton;
using raster::TShiftState;

// A gain strip: a paint box that opens its own menus, so the window's menu
// does not follow a right press on it.
class TStripBox final : public raster::TPaintBox32 {
protected:
    LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        // The default handling would pass the message up to the parent window, whose handler opens
        // the main menu.
        if (msg == WM_CONTEXTMENU) return 0;
        return raster::TPaintBox32::WndProc(msg, wParam, lParam);
    }
};

// The length copied comes from px and not from w and h, so px must hold exactly w * h pixels.
std::unique_ptr<TBitmap32> PictureBitmap(const std::vector<uint32_t>& px, int w, int h) {
    auto b = std::make_unique<TBitmap32>();
    b->SetSize(w, h);
    std::memcpy(b->Bits(), px.data(), px.size() * sizeof(uint32_t));
    b->Changed();
    return b;
}

// Pairs count from 1; 1 to 4 lie on the first row. For pair 6, (6 - 1) % 4 = 1 gives left 168, and
// the second row gives top 64.
raster::TRect LinkBarRect(int pair) {
    const int left = kLinkLefts[(pair - 1) % 4], top = kStripTops[pair <= 4 ? 0 : 1];
    return {left, top, left + kLinkWidth, top + kStripHeight};
}

// Serves two sides: IGainWindow is what the plug-in calls, IGainFormView is what form_ calls back.
// Instances must live on the heap, because Release and WM_FREE_WINDOW end in a delete of the
// object itself.
class TGainWindow final : public IGainWindow, public IGainFormView {
public:
    // services.State must not be null; CreateGainWindow tests it first. form_ receives *this while
    // the members declared after it are not yet constructed, so its constructor must not call the
    // view.
    TGainWindow(HWND parent, const TGainWindowServices& services)
        : module_(services.Module),
          post_(services.PostRequest),
          codePage_(services.CodePage),
          form_(*services.State, *this, services.CodePage) {
        // Loaded before the window exists, in the order of TStripPicture, because PaintStrip uses
        // the enum value as the index.
        for (int i = 0; i < 4; ++i)
            pictures_[i] = PictureBitmap(StripBackground(static_cast<TStripPicture>(i)), kStripWidth, kStripHeight);
        Create(parent);
    }

    // The order matters. Clearing the user data first sends the messages of the teardown to
    // DefWindowProcW instead of a half-destroyed object. The control objects go before their
    // parent window, since DestroyWindow would destroy their child windows under them. The menus
    // need their own DestroyMenu because they are not attached to the window, and the classes come
    // last because UnregisterClassW fails while a window of the class exists.
    ~TGainWindow() override {
        if (hwnd_) {
            KillTimer(hwnd_, kSliderTimer);
            // The cursor clip applies to the whole desktop, so a drag cut short here must lift it.
            if (sliderVal_) ClipCursor(nullptr);
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        }
        for (auto& b : strips_) b.reset();
        for (auto& b : labels_) b.reset();
        if (hwnd_) DestroyWindow(hwnd_);
        slider_.reset();
        raster::UnregisterControlClass();
        for (HMENU m : {popS16_, popRGC_, popMain_})
            if (m) DestroyMenu(m);
        for (const wchar_t* cls : kOwnClasses) UnregisterClassW(cls, module_);
    }

    bool Created() const { return hwnd_ != nullptr; }

    // ---- IGainWindow ----
    void setValues(const std::array<uint8_t, 72>& gains, const std::array<bool, 72>& locks, bool send) override {
        form_.setValues(gains, locks, send);
    }
    void setValue(int ch, uint8_t step, bool send) override { form_.setValue(ch, step, send); }
    void showValue(int ch, bool send) override { form_.showValue(ch, send); }
    void setLock(int ch, bool on) override { form_.setLock(ch, on); }
    void setphantom(int ch) override { form_.setphantom(ch); }
    void showLinks() override { form_.showLinks(); }
    void refreshLabel(int ch) override { form_.refreshLabel(ch); }
    void setLabels() override { form_.setLabels(); }

    void MidiOk() override {
        SetWindowTextW(hwnd_, (std::wstring(L"Tolvane REMOTE ") + kCaptionLine).c_str());
        SetColour(TWindowColour::Window);
    }
    void MidiError() override {
        SetWindowTextW(hwnd_, L"NO MIDI - NO MIDI");
        SetColour(TWindowColour::Red);
    }
    void SetStatusText(int panel, const std::u16string& text) override {
        // Panels other than 0 and 1 are ignored. SendMessageW returns after the status bar has
        // taken the text, so the temporary string lives long enough.
        if (!status_ || (panel != 0 && panel != 1)) return;
        SendMessageW(status_, SB_SETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(W(text).c_str()));
    }
    // A window waiting to be freed counts as hidden, even before its handler has returned.
    bool IsVisible() override { return !releasePending_ && IsWindowVisible(hwnd_) != FALSE; }
    bool GetScreenRect(TScreenRect& out) override {
        RECT r;
        if (!GetWindowRect(hwnd_, &r)) return false;
        out = {r.left, r.top, r.right, r.bottom};
        return true;
    }
    void ShowAt(int32_t left, int32_t top) override {
        const POINT p = OnScreen(left, top);
        // Shows the window without activating it, so the host keeps the focus. SWP_NOZORDER leaves
        // the order alone here; the next call raises the window.
        SetWindowPos(hwnd_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
        BringWindowToTop(hwnd_);
    }
    void PlaceTopmost(int32_t left, int32_t top) override {
        const POINT p = OnScreen(left, top);
        // Moves the window without showing it: a hidden window stays hidden.
        SetWindowPos(hwnd_, HWND_TOPMOST, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    }
    void SelectFont(void* font) override {
        // The font stays the caller's, as WM_SETFONT does not take ownership, so it must outlive
        // its use by the status bar.
        if (status_ && font) SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    // Frees the window now, or, when called from inside one of its own
    // handlers (a modal loop or the PANIK pump), once that handler returns;
    // a menu of the window that is open then goes with it.
    void Release() override {
        // Example: a strip press opens a menu, and its modal loop dispatches a call to Release.
        // Deleting now would pull the object from under StripDown. The window is hidden and the
        // menu ended instead, and TEnter posts the free message when the count falls to zero.
        // ShowWindow re-enters WindowProc, but this only raises the count and brings it back.
        if (depth_ > 0) {
            releasePending_ = true;
            if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
            EndMenu();
            return;
        }
        // Nothing may touch the object after this line, nor may the caller use its pointer again.
        delete this;
    }

    // ---- IGainFormView ----
    void RepaintStrip(int strip) override {
        if (strip >= 1 && strip <= kStrips && strips_[strip - 1]) strips_[strip - 1]->Invalidate();
    }
    void RepaintLabel(int strip) override {
        if (strip >= 1 && strip <= kStrips && labels_[strip - 1]) labels_[strip - 1]->Invalidate();
    }
    void ShowLinkBar(int pair, bool visible) override {
        // The bar is not drawn here: the flag is stored and the rectangle invalidated with
        // erasing, so that WM_ERASEBKGND paints or clears it. An unchanged state returns early and
        // causes no repaint.
        if (pair < 1 || pair > kLinkBars || links_[pair - 1] == visible) return;
        links_[pair - 1] = visible;
        const raster::TRect r = LinkBarRect(pair);
        const RECT wr{r.Left, r.Top, r.Right, r.Bottom};
        if (hwnd_) InvalidateRect(hwnd_, &wr, TRUE);
    }
    void PostRequest(uint32_t code, intptr_t param) override {
        // Calling an empty std::function would throw, so without a callback the request is
        // dropped.
        if (post_) post_(code, param);
    }
    bool InputQuery(const std::u16string& caption, const std::u16string& prompt, std::u16string& value) override {
        // Edits a copy, so value keeps its old text when the dialog is cancelled.
        std::wstring text = W(value);
        if (!InputQueryDialog(module_, hwnd_, W(caption), W(prompt), text)) return false;
        value.assign(text.begin(), text.end());
        return true;
    }
    // Other handlers, Release among them, can run inside this call. The depth count of the calling
    // handler keeps the object alive meanwhile.
    void ProcessMessages() override { tolvane::ProcessPendingMessages(); }

private:
    // Counts the handlers running, so that a release inside one waits.
    struct TEnter {
        explicit TEnter(TGainWindow* w) : w_(w) { ++w_->depth_; }
        ~TEnter() {
            // Freed from the window's own procedure once nothing of it runs.
            if (--w_->depth_ == 0 && w_->releasePending_ && !w_->freePosted_) {
                // Set before posting, so that later handlers running down to zero do not queue a
                // second message.
                w_->freePosted_ = true;
                // Posted rather than deleted on the spot, because the callers further up may still
                // be using the object, such as the procedure of the strip whose event just ended.
                PostMessageW(w_->hwnd_, WM_FREE_WINDOW, 0, 0);
            }
        }
        TGainWindow* w_;
    };

    // areas is the vector of OnScreen, passed through the LPARAM. A monitor whose data cannot be
    // read is left out, and TRUE keeps the enumeration going.
    static BOOL CALLBACK CollectWorkArea(HMONITOR monitor, HDC, LPRECT, LPARAM areas) {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (GetMonitorInfoW(monitor, &mi))
            reinterpret_cast<std::vector<TScreenRect>*>(areas)->push_back(
                {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom});
        return TRUE;
    }

    // The window's left-top corner for a stored position: there, unless the
    // window would be out of reach of every monitor (PlaceOnScreen).
    POINT OnScreen(int32_t left, int32_t top) const {
        // Only the size of this rectangle is used; the position comes from the arguments.
        RECT r{};
        GetWindowRect(hwnd_, &r);
        std::vector<TScreenRect> areas;
        EnumDisplayMonitors(nullptr, nullptr, &CollectWorkArea, reinterpret_cast<LPARAM>(&areas));
        const TScreenPoint p = PlaceOnScreen(left, top, r.right - r.left, r.bottom - r.top, areas);
        return {p.X, p.Y};
    }

    // hwnd_ must exist already. For a child window the menu parameter carries the control id,
    // which comes back in the low word of WM_COMMAND.
    HWND ChildWindow(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
        return CreateWindowExW(0, cls, text, WS_CHILD | style, x, y, w, h, hwnd_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module_, nullptr);
    }

    // Leaves hwnd_ null when the class or the window cannot be made, which Created then reports.
    // The controls, menus and slider must exist before the closing steps, which set the bank list
    // and let form_ call back into this view.
    void Create(HWND parent) {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
        if (!EnsureClass(module_, kWindowClass, &TGainWindow::WindowProc)) return;
        const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
        const DWORD exStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
        // Starts from the wanted client size. AdjustWindowRectEx moves left and top below zero for
        // the frame, hence the differences taken for width and height.
        RECT r{0, 0, kClientWidth, kClientHeight};
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
        const std::wstring caption = std::wstring(L"Tolvane REMOTE S-16  ") + kCaptionLine;
        // Passes this for WM_NCCREATE to store. hwnd_ is still null until the call returns, so
        // WindowProc leaves the messages sent during creation to DefWindowProcW.
        hwnd_ = CreateWindowExW(exStyle, kWindowClass, caption.c_str(), style, 0, 0, r.right - r.left,
                                r.bottom - r.top, IsWindow(parent) ? parent : nullptr, nullptr, module_, this);
        if (!hwnd_) return;
        // The system menu keeps only Move and Close, as on a dialog.
        if (HMENU sys = GetSystemMenu(hwnd_, FALSE)) {
            for (UINT item : {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE}) DeleteMenu(sys, item, MF_BYCOMMAND);
        }

        windowFont_.reset(MakeFont(L"Tahoma", 9));

        // InitWindow: the strips' and labels' buffer fonts.
        raster::TFont stripFont;
        stripFont.Name = L"ARIAL";
        // A negative height means character height without internal leading. The sizes are fixed
        // at 96 dpi: 10 points give 13 pixels, and the 8 points of the labels give 11.
        stripFont.Height = -MulDiv(10, 96, 72);
        stripFont.Color = 0;
        raster::TFont labelFont;
        labelFont.Name = L"ARIAL";
        labelFont.Height = -MulDiv(8, 96, 72);
        labelFont.Color = static_cast<int32_t>(GetSysColor(COLOR_WINDOWTEXT));
        for (int k = 1; k <= kStrips; ++k) {
            const int row = k <= 8 ? 0 : 1;
            auto strip = std::make_unique<TStripBox>();
            strip->Tag = k;
            // During a drag the cursor is over the slider window, yet the moves and the release
            // must still reach the strip that was pressed.
            strip->ControlStyle |= raster::csCaptureMouse;
            strip->SetBounds(kStripLefts[k - 1], kStripTops[row], kStripWidth, kStripHeight);
            strip->Buffer()->SetFont(stripFont);
            strip->OnPaintBuffer = [this, k](raster::TPersistent*) { Guarded([&] { PaintStrip(k); }); };
            strip->OnMouseDown = [this, k](raster::TPersistent*, TMouseButton b, TShiftState sh, int32_t x, int32_t y) {
                Guarded([&] { StripDown(k, b, sh, x, y); });
            };
            strip->OnMouseUp = [this](raster::TPersistent*, TMouseButton b, TShiftState, int32_t, int32_t y) {
                Guarded([&] { StripUp(b, y); });
            };
            strip->OnMouseMove = [this](raster::TPersistent*, TShiftState sh, int32_t, int32_t y) {
                Guarded([&] { StripMove(sh, y); });
            };
            strip->SetParentWindow(hwnd_);
            strips_[k - 1] = std::move(strip);

            auto label = std::make_unique<raster::TPaintBox32>();
            label->Tag = k;
            label->SetBounds(kLabelLefts[(k - 1) % 8], kLabelTops[row], kLabelWidth, kLabelHeight);
            label->Buffer()->SetFont(labelFont);
            label->OnPaintBuffer = [this, k](raster::TPersistent*) { Guarded([&] { PaintLabel(k); }); };
            label->OnMouseDown = [this, k](raster::TPersistent*, TMouseButton b, TShiftState sh, int32_t, int32_t) {
                if (b == raster::mbLeft)
                    Guarded([&] { form_.LabelPress(k, (sh & raster::ssShift) != 0, (sh & raster::ssCtrl) != 0); });
            };
            label->SetParentWindow(hwnd_);
            labels_[k - 1] = std::move(label);
        }
        const int spacer = kClientWidth - kSpacerWidth;
        HWND panik = ChildWindow(L"BUTTON", L"PANIK", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, spacer + 3, 6, 110, 45,
                                 cmd::Panik);
        // The height of 200 includes the dropped-down list, not just the closed box.
        bank_ = ChildWindow(WC_COMBOBOXW, L"", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, spacer + 3, 64,
                            108, 200, cmd::Bank);
        for (const wchar_t* b : kBanks) SendMessageW(bank_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(b));
        // The status bar keeps its height whatever font it is given: the
        // window places it.
        status_ = ChildWindow(STATUSCLASSNAMEW, L"", WS_VISIBLE | CCS_NORESIZE | CCS_NOPARENTALIGN, 0,
                              kClientHeight - kStatusHeight, kClientWidth, kStatusHeight, cmd::StatusBar);
        if (status_) SendMessageW(status_, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(kStatusPanelEnds));
        for (HWND c : {panik, bank_}) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(windowFont_.get()), FALSE);

        popS16_ = MakeGainMenu(TGainMenu::popS16);
        popRGC_ = MakeGainMenu(TGainMenu::popRGC);
        popMain_ = MakeMainMenu();
        slider_ = std::make_unique<TSliderWindow>(module_);

        // InitWindow.
        form_.Edit_Index = -1;
        // CB_SETCURSEL sends no CBN_SELCHANGE, so this does not run BankChange.
        SendMessageW(bank_, CB_SETCURSEL, static_cast<WPARAM>(form_.Bank()), 0);
        form_.showLinks();
    }

    // Shared by WM_ERASEBKGND and PaintLabel, so that the labels blend into the window.
    COLORREF Colour() const {
        switch (colour_) {
        case TWindowColour::Window: return GetSysColor(COLOR_WINDOW);
        case TWindowColour::Red: return RGB(255, 0, 0);
        default: return GetSysColor(COLOR_INFOBK);
        }
    }

    void SetColour(TWindowColour c) {
        colour_ = c;
        InvalidateRect(hwnd_, nullptr, TRUE);
        // The labels are child windows with their own buffers; invalidating the parent does not
        // make them redraw with the new colour.
        for (auto& l : labels_)
            if (l) l->Invalidate();
    }

    // ---- painting ----

    // Runs an event of a control with the window counted as busy.
    template <class F>
    void Guarded(F&& f) {
        // Control events arrive through the controls' own procedures and not through WindowProc,
        // so without this count a Release during a strip's menu would delete the object at once.
        TEnter enter(this);
        f();
    }

    // pb1PaintBuffer: the background picture, then the number.
    void PaintStrip(int strip) {
        TBitmap32* buf = strips_[strip - 1]->Buffer();
        buf->BeginUpdate();
        raster::Draw(*buf, 0, 0, pictures_[static_cast<int>(form_.StripPicture(strip))].get());
        buf->TextoutW(6, 4, W(form_.StripTextOf(strip, DecimalSeparator())));
        buf->EndUpdate();
    }

    // pbL1PaintBuffer: the label centred on the window's colour.
    void PaintLabel(int strip) {
        TBitmap32* buf = labels_[strip - 1]->Buffer();
        buf->Clear(raster::ToColor32(static_cast<int32_t>(Colour())));
        buf->TextoutW(raster::TRect{0, 0, kLabelWidth, kLabelHeight}, DT_CENTER | DT_VCENTER | DT_SINGLELINE,
                      W(form_.LabelOfStrip(strip)));
    }

    // ---- menus ----

    void OpenGainMenu(TGainMenu kind, POINT screen) {
        // A kind other than these two opens no menu.
        HMENU m = kind == TGainMenu::popS16 ? popS16_ : kind == TGainMenu::popRGC ? popRGC_ : nullptr;
        if (!m) return;
        const TGainMenuState s = form_.MenuState(kind);
        // Without a valid state the menu still opens, with the marks and texts it had before.
        if (s.valid) {
            // Visits each step so that the old mark goes: with checkedStep 12, GainItem + 12 is
            // checked and the other steps are cleared.
            for (int step = 0; step <= kTopStep; ++step)
                CheckMenuItem(m, cmd::GainItem + step, MF_BYCOMMAND | (step == s.checkedStep ? MF_CHECKED : MF_UNCHECKED));
            if (kind == TGainMenu::popS16)
                CheckMenuItem(m, cmd::PhantomPower, MF_BYCOMMAND | (s.phantomChecked ? MF_CHECKED : MF_UNCHECKED));
            for (int p = 1; p <= kPresets; ++p) SetMenuText(m, cmd::PresetItem + p, MenuText(s.presetNames[p - 1]));
            CheckMenuItem(m, cmd::RecallSafe, MF_BYCOMMAND | (s.recallSafeChecked ? MF_CHECKED : MF_UNCHECKED));
            SetMenuText(m, cmd::LabelItem, MenuText(s.labelText));
            SetMenuText(m, cmd::PatchItem, MenuText(s.patchText));
        }
        // The strip may still hold the mouse from the press, while the menu needs the mouse for
        // its own tracking.
        if (GetCapture()) ReleaseCapture();
        // Without TPM_RETURNCMD the choice is not returned here; it reaches OnCommand as a
        // WM_COMMAND for hwnd_.
        TrackPopupMenu(m, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, screen.x, screen.y, 0, hwnd_, nullptr);
    }

    // Takes menu choices and control notifications alike. The ranges are tested in order, so the
    // cmd ids must not overlap: GainItem + 12 becomes step 12, PresetItem + 3 becomes preset 3.
    // The button and the list also test the notification code, as controls report other events
    // under the same id.
    void OnCommand(int id, int code) {
        if (id >= cmd::GainItem && id <= cmd::GainItem + kTopStep) {
            form_.GainItem(id - cmd::GainItem);
        } else if (id > cmd::PresetItem && id <= cmd::PresetItem + kPresets) {
            form_.PresetItem(id - cmd::PresetItem, GetKeyState(VK_SHIFT) < 0);
        } else if (id == cmd::RecallSafe) {
            form_.RecallSafe();
        } else if (id == cmd::PhantomPower) {
            form_.PhantomPower();
        } else if (id == cmd::Reconnect) {
            form_.Reconnect();
        } else if (id == cmd::Dump) {
            form_.DumpToServer();
        } else if (id == cmd::Setup) {
            ShowSetup();
        } else if (id == cmd::Close) {
            form_.CloseWindow();
        } else if (id == cmd::Panik && code == BN_CLICKED) {
            form_.Panik();
        } else if (id == cmd::Bank && code == CBN_SELCHANGE) {
            const int sel = static_cast<int>(SendMessageW(bank_, CB_GETCURSEL, 0, 0));
            form_.BankChange(sel);
        }
    }

    void ShowSetup() {
        TPluginState& st = form_.State();
        {
            RECT r;
            const bool haveRect = GetWindowRect(hwnd_, &r) != FALSE;
            // Held just for this block. Keeping it through the modal dialog would block other
            // users of st.Lock until the user closes it.
            std::lock_guard lock(st.Lock);
            if (haveRect) {
                st.Settings.WindowRect.Left.Set(r.left);
                st.Settings.WindowRect.Top.Set(r.top);
                st.Settings.WindowRect.Right.Set(r.right);
                st.Settings.WindowRect.Bottom.Set(r.bottom);
            }
            st.Settings.WindowVisible = IsWindowVisible(hwnd_) ? 1 : 0;
        }
        const TCodePage& cp = codePage();
        // Kept beside the edited copy, because ApplySetup takes the values as opened as well as
        // the new ones. A cancelled dialog applies nothing.
        const TSetupValues opened = FillSetup(st, cp);
        TSetupValues values = opened;
        if (!RunSetupDialog(module_, hwnd_, values)) return;
        ApplySetup(form_, opened, values, cp, *this);
    }

    const TCodePage& codePage() const { return codePage_; }

    // ---- strips and the slider ----

    HWND StripHandle(int strip) const { return strips_[strip - 1] ? strips_[strip - 1]->Handle() : nullptr; }

    // pb1MouseDown.
    void StripDown(int strip, TMouseButton button, TShiftState shift, int x, int y) {
        // Must come first: the menu choice, ZeroSelected and the later click or drag take no strip
        // number and work on the selection.
        form_.SelectStrip(strip);
        HWND w = StripHandle(strip);
        POINT p{x, y};
        ClientToScreen(w, &p);
        if (button == raster::mbLeft) {
            // A left press on the number opens a menu. To the right of it the press starts the
            // delay, and StripUp or the timer decides between click and slider.
            if (x >= kValueFieldWidth) {
                SetTimer(hwnd_, kSliderTimer, kSliderDelayMs, nullptr);
                // The strip's top right corner in screen coordinates, where OpenSlider will place
                // the slider.
                sliderPos_ = {kStripWidth, 0};
                ClientToScreen(w, &sliderPos_);
            } else {
                OpenGainMenu(form_.MenuForLeftPress(), p);
            }
        } else if (button == raster::mbRight) {
            constexpr TShiftState any = raster::ssShift | raster::ssAlt | raster::ssCtrl | raster::ssLeft |
                                        raster::ssRight | raster::ssMiddle | raster::ssDouble;
            // A right press while the left button is held, with no modifier key or other button,
            // sets the value to zero. The mask drops unrelated bits that would spoil the
            // comparison.
            if ((shift & any) == (raster::ssLeft | raster::ssRight)) {
                form_.ZeroSelected();
                if (sliderVal_) slider_->setPos(0, true);
            } else {
                OpenGainMenu(form_.MenuForRightPress(), p);
            }
        }
    }

    // pb1MouseUp.
    void StripUp(TMouseButton button, int y) {
        if (button != raster::mbLeft) return;
        // Stopping the timer first keeps a short click from opening the slider after the release.
        KillTimer(hwnd_, kSliderTimer);
        if (slider_->Visible()) {
            EndDrag();
        } else {
            form_.StepByClick(y);
        }
    }

    // pb1MouseMove.
    void StripMove(TShiftState shift, int y) {
        // Moves matter only with the left button down and the slider open; before the delay has
        // passed they are ignored.
        if (!(shift & raster::ssLeft) || !sliderVal_) return;
        const int step = drag_.StepAt(y);
        // The slider follows only when form_ reports the step as taken, so it does not show a
        // value that was not set.
        if (form_.DragTo(step)) slider_->setPos(step, false);
    }

    // sliderTimerTimer: opens the slider beside the pressed strip.
    void OpenSlider() {
        // A Win32 timer repeats until it is killed; this makes it fire once per press.
        KillTimer(hwnd_, kSliderTimer);
        if (slider_->Visible() || !IsChannel(form_.se_id)) return;
        int left = sliderPos_.x, top = sliderPos_.y;
        // The limits are those of the primary monitor, which is what SM_CXSCREEN and SM_CYSCREEN
        // measure.
        FitOnScreen(left, top, slider_->Width(), slider_->Height(), GetSystemMetrics(SM_CXSCREEN),
                    GetSystemMetrics(SM_CYSCREEN));
        SetWindowPos(slider_->Handle(), HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
        slider_->setRange(0, kTopStep);
        const int step = form_.DiDa(form_.se_id);
        // Clamped to the slider's range: a negative step shows as 0, one beyond kTopStep as
        // kTopStep.
        slider_->setPos(step < 0 ? 0 : step > kTopStep ? kTopStep : step, true);
        // The moves give y relative to the strip, whose top is sliderPos_.y, while the slider may
        // have been shifted to fit. With the strip at 700 and the slider at 600, the two differ by
        // 100, so StepAt needs both tops.
        drag_.Open(top, sliderPos_.y, slider_->ClientHeight());
        RECT track{left + 10, top + kSliderTrackInset, left + slider_->Width() - 10,
                   top + slider_->Height() - kSliderTrackInset};
        // Confines the cursor to the slider's track, 10 pixels in from each side. EndDrag or the
        // destructor must lift this again, and sliderVal_ records that it is in force.
        ClipCursor(&track);
        sliderVal_ = true;
        slider_->ShowAt(left, top);
    }

    void EndDrag() {
        sliderVal_ = false;
        ClipCursor(nullptr);
        slider_->Hide();
        SetFocus(hwnd_);
    }

    // ---- window procedures ----

    static TGainWindow* Of(HWND hwnd) { return reinterpret_cast<TGainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

    LRESULT Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        switch (msg) {
        case WM_ERASEBKGND: {
            HDC dc = reinterpret_cast<HDC>(wParam);
            RECT r;
            GetClientRect(hwnd, &r);
            TGdiObject<HBRUSH> brush(CreateSolidBrush(Colour()));
            FillRect(dc, &r, brush.get());
            // The link bars of the linked pairs.
            TGdiObject<HBRUSH> yellow(CreateSolidBrush(RGB(255, 255, 0)));
            for (int i = 1; i <= kLinkBars; ++i) {
                if (!links_[i - 1]) continue;
                const raster::TRect b = LinkBarRect(i);
                const RECT br{b.Left, b.Top, b.Right, b.Bottom};
                FillRect(dc, &br, yellow.get());
            }
            // Tells Windows that the background is done, so it does not erase again over the bars.
            return 1;
        }
        case WM_SIZE:
            // Keeps the bar at the bottom edge: a client height of 131 puts it at 131 - 17 = 114,
            // the place Create gave it.
            if (status_)
                MoveWindow(status_, 0, HIWORD(lParam) - kStatusHeight, LOWORD(lParam), kStatusHeight, TRUE);
            break;
        case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return 0;
        case WM_NOTIFY: {
            const auto* n = reinterpret_cast<const NMHDR*>(lParam);
            if (n && n->hwndFrom == status_ && n->code == static_cast<UINT>(NM_DBLCLK)) form_.Reconnect();
            break;
        }
        case WM_TIMER:
            if (wParam == kSliderTimer) OpenSlider();
            return 0;
        case WM_CONTEXTMENU: {
            POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // Both coordinates are -1 when the menu was asked for from the keyboard; it then opens
            // at the client area's top left corner.
            if (p.x == -1 && p.y == -1) {
                p = {0, 0};
                ClientToScreen(hwnd, &p);
            }
            TrackPopupMenu(popMain_, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, p.x, p.y, 0, hwnd, nullptr);
            return 0;
        }
        case WM_CANCELMODE:
            EndMenu();
            break;
        // DefWindowProcW would destroy the window here, leaving the object with a dead handle.
        case WM_CLOSE:
            ShowWindow(hwnd, SW_HIDE);  // the window is freed only through the plug-in
            return 0;
        default: break;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        // Ties the object to the window. Messages that come before this one find no pointer and
        // get the default handling below.
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        TGainWindow* self = Of(hwnd);
        if (!self || self->hwnd_ != hwnd) return DefWindowProcW(hwnd, msg, wParam, lParam);
        // Tested before TEnter, which would raise depth_ above zero. The delete also destroys
        // hwnd, so self must not be used after it.
        if (msg == WM_FREE_WINDOW) {
            if (self->releasePending_ && self->depth_ == 0) delete self;
            return 0;
        }
        LRESULT r = 0;
        {
            TEnter enter(self);
            // The result is 0 when GuardedProcedure reports failure. The inner block ends the
            // count before the return, which is where a waiting release posts its message.
            if (!tolvane::plugin::GuardedProcedure([&] { r = self->Handle(hwnd, msg, wParam, lParam); })) r = 0;
        }
        return r;
    }

    HINSTANCE module_;
    std::function<void(uint32_t, intptr_t)> post_;
    TCodePage codePage_;
    TGainForm form_;
    HWND hwnd_ = nullptr;
    std::array<std::unique_ptr<TStripBox>, kStrips> strips_;
    std::array<std::unique_ptr<raster::TPaintBox32>, kStrips> labels_;
    std::array<bool, kLinkBars> links_{};
    HWND status_ = nullptr;
    HWND bank_ = nullptr;
    HMENU popS16_ = nullptr, popRGC_ = nullptr, popMain_ = nullptr;
    // Members are destroyed after the destructor's body, so the font outlives the button and list
    // that use it.
    TGdiObject<HFONT> windowFont_;
    std::array<std::unique_ptr<TBitmap32>, 4> pictures_;
    TWindowColour colour_ = TWindowColour::Info;
    std::unique_ptr<TSliderWindow> slider_;
    POINT sliderPos_{};
    // True from OpenSlider to EndDrag, while the cursor is confined and moves set the value.
    bool sliderVal_ = false;
    TSliderDrag drag_;
    // Number of handlers now running on this window, nested ones included. The object may be
    // deleted only at zero.
    int depth_ = 0;
    bool releasePending_ = false;
    bool freePosted_ = false;
};

}  // namespace

TGainWindowPtr CreateGainWindow(HWND parent, const TGainWindowServices& services) {
    if (!services.State) return nullptr;
    auto w = std::make_unique<TGainWindow>(parent, services);
    // On failure the unique_ptr deletes the object directly; its destructor copes with a null
    // hwnd_. On success ownership passes to the returned pointer.
    if (!w->Created()) return nullptr;
    return TGainWindowPtr(w.release());
}

}  // namespace tolvane::plugin
