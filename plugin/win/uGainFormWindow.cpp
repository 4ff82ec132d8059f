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

#include "ModalDialog.h"
#include "PixelBlit.h"
#include "uGainForm.h"
#include "uGainFormPictures.h"
#include "uSetupDialog.h"
#include "uSliderWindow.h"

namespace tolvane::plugin {

namespace {

constexpr wchar_t kWindowClass[] = L"TTolvaneDuvo";
constexpr wchar_t kStripClass[] = L"TTolvaneStrip";
constexpr wchar_t kLabelClass[] = L"TTolvaneLabel";
constexpr wchar_t kLinkBarClass[] = L"TTolvaneLinkBar";
constexpr const wchar_t* kOwnClasses[] = {kWindowClass, kStripClass, kLabelClass, kLinkBarClass,
                                          L"TSlider",   L"TGainSetup", L"TInputQuery"};
constexpr wchar_t kCaptionLine[] = L"Fadrel";

constexpr int kClientWidth = 567;
constexpr int kClientHeight = 131;
constexpr int kStatusPanelEnds[] = {300, 350};
constexpr int kSpacerWidth = 119;
constexpr UINT_PTR kSliderTimer = 1;
constexpr UINT kSliderDelayMs = 250;

// Strips 1..8 on the first row, 9..16 on the second; strip 13 sits one
// pixel to the left.
constexpr int kStripLefts[kStrips] = {8, 63, 118, 173, 228, 283, 338, 393, 8, 63, 118, 173, 227, 283, 338, 393};
constexpr int kLabelLefts[8] = {6, 61, 116, 171, 226, 281, 336, 391};
constexpr int kLinkLefts[4] = {58, 168, 278, 388};
constexpr int kStripTops[2] = {8, 64};
constexpr int kLabelTops[2] = {33, 89};
constexpr int kLabelWidth = 54, kLabelHeight = 18;
constexpr int kLinkWidth = 5;
constexpr const wchar_t* kBanks[kBanks] = {L"1-16", L"9-24", L"17-32", L"25-40", L"33-48", L"41-56", L"49-64"};

enum class TWindowColour { Info, Window, Red };

std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// Menu texts show '&' as it is.
std::wstring MenuText(const std::u16string& s) {
    std::wstring out;
    for (char16_t c : s) {
        if (c == u'&') out.push_back(L'&');
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

HMENU MakeGainMenu(TGainMenu kind) {
    HMENU m = CreatePopupMenu();
    for (int step = 0; step <= kTopStep; ++step)
        AppendMenuW(m, MF_STRING | (step == 10 ? MF_MENUBARBREAK : 0), cmd::GainItem + step,
                    W(GainItemText(kind, step)).c_str());
    AppendMenuW(m, MF_STRING | MF_MENUBARBREAK, cmd::LabelItem, L"Label");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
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

void SetMenuText(HMENU m, UINT id, const std::wstring& text) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_STRING;
    mi.dwTypeData = const_cast<wchar_t*>(text.c_str());
    SetMenuItemInfoW(m, id, FALSE, &mi);
}

char16_t DecimalSeparator() {
    wchar_t buf[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, 8) > 0 && buf[0]) return static_cast<char16_t>(buf[0]);
    return u'.';
}

class TGainWindow final : public IGainWindow, public IGainFormView {
public:
    TGainWindow(HWND parent, const TGainWindowServices& services)
        : module_(services.Module),
          post_(services.PostRequest),
          codePage_(services.CodePage),
          form_(*services.State, *this, services.CodePage) {
        for (int i = 0; i < 4; ++i) pictures_[i] = StripBackground(static_cast<TStripPicture>(i));
        Create(parent);
    }

    ~TGainWindow() override {
        if (hwnd_) {
            KillTimer(hwnd_, kSliderTimer);
            if (sliderVal_) ClipCursor(nullptr);
            SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
            DestroyWindow(hwnd_);
        }
        slider_.reset();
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
        if (!status_ || (panel != 0 && panel != 1)) return;
        SendMessageW(status_, SB_SETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(W(text).c_str()));
    }
    bool IsVisible() override { return !releasePending_ && IsWindowVisible(hwnd_) != FALSE; }
    bool GetScreenRect(TScreenRect& out) override {
        RECT r;
        if (!GetWindowRect(hwnd_, &r)) return false;
        out = {r.left, r.top, r.right, r.bottom};
        return true;
    }
    void ShowAt(int32_t left, int32_t top) override {
        SetWindowPos(hwnd_, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
        BringWindowToTop(hwnd_);
    }
    void PlaceTopmost(int32_t left, int32_t top) override {
        SetWindowPos(hwnd_, HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    }
    void SelectFont(void* font) override {
        if (status_ && font) SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    // Frees the window now, or, when called from inside one of its own
    // handlers (a modal loop or the PANIK pump), once that handler returns.
    void Release() override {
        if (depth_ > 0) {
            releasePending_ = true;
            if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
            return;
        }
        delete this;
    }

    // ---- IGainFormView ----
    void RepaintStrip(int strip) override {
        if (strip >= 1 && strip <= kStrips && strips_[strip - 1]) InvalidateRect(strips_[strip - 1], nullptr, FALSE);
    }
    void RepaintLabel(int strip) override {
        if (strip >= 1 && strip <= kStrips && labels_[strip - 1]) InvalidateRect(labels_[strip - 1], nullptr, FALSE);
    }
    void ShowLinkBar(int pair, bool visible) override {
        if (pair >= 1 && pair <= kLinkBars && links_[pair - 1]) ShowWindow(links_[pair - 1], visible ? SW_SHOWNA : SW_HIDE);
    }
    void PostRequest(uint32_t code, intptr_t param) override {
        if (post_) post_(code, param);
    }
    bool InputQuery(const std::u16string& caption, const std::u16string& prompt, std::u16string& value) override {
        std::wstring text = W(value);
        if (!InputQueryDialog(module_, hwnd_, W(caption), W(prompt), text)) return false;
        value.assign(text.begin(), text.end());
        return true;
    }
    void ProcessMessages() override {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

private:
    // Counts the handlers running, so that a release inside one waits.
    struct TEnter {
        explicit TEnter(TGainWindow* w) : w_(w) { ++w_->depth_; }
        ~TEnter() {
            if (--w_->depth_ == 0 && w_->releasePending_) delete w_;
        }
        TGainWindow* w_;
    };

    HWND ChildWindow(const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id,
                     LONG_PTR tag = 0) {
        HWND c = CreateWindowExW(0, cls, text, WS_CHILD | style, x, y, w, h, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), module_, nullptr);
        if (c && tag) SetWindowLongPtrW(c, GWLP_USERDATA, tag);
        return c;
    }

    void Create(HWND parent) {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
        InitCommonControlsEx(&icc);
        if (!EnsureClass(module_, kWindowClass, &TGainWindow::WindowProc) ||
            !EnsureClass(module_, kStripClass, &TGainWindow::ChildProc) ||
            !EnsureClass(module_, kLabelClass, &TGainWindow::ChildProc) ||
            !EnsureClass(module_, kLinkBarClass, &TGainWindow::ChildProc))
            return;
        const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
        const DWORD exStyle = WS_EX_TOPMOST | WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
        RECT r{0, 0, kClientWidth, kClientHeight};
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
        const std::wstring caption = std::wstring(L"Tolvane REMOTE S-16  ") + kCaptionLine;
        hwnd_ = CreateWindowExW(exStyle, kWindowClass, caption.c_str(), style, 0, 0, r.right - r.left,
                                r.bottom - r.top, IsWindow(parent) ? parent : nullptr, nullptr, module_, this);
        if (!hwnd_) return;
        // The system menu keeps only Move and Close, as on a dialog.
        if (HMENU sys = GetSystemMenu(hwnd_, FALSE)) {
            for (UINT item : {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE}) DeleteMenu(sys, item, MF_BYCOMMAND);
        }

        windowFont_.reset(MakeFont(L"Tahoma", 9));
        stripFont_.reset(MakeFont(L"ARIAL", 10));
        labelFont_.reset(MakeFont(L"ARIAL", 8));

        for (int k = 1; k <= kStrips; ++k) {
            const int row = k <= 8 ? 0 : 1;
            strips_[k - 1] = ChildWindow(kStripClass, L"", WS_VISIBLE, kStripLefts[k - 1], kStripTops[row],
                                         kStripWidth, kStripHeight, k, k);
            labels_[k - 1] = ChildWindow(kLabelClass, L"", WS_VISIBLE, kLabelLefts[(k - 1) % 8], kLabelTops[row],
                                         kLabelWidth, kLabelHeight, 100 + k, 100 + k);
        }
        for (int i = 1; i <= kLinkBars; ++i) {
            const int row = i <= 4 ? 0 : 1;
            links_[i - 1] = ChildWindow(kLinkBarClass, L"", 0, kLinkLefts[(i - 1) % 4], kStripTops[row], kLinkWidth,
                                        kStripHeight, 200 + i, 200 + i);
        }
        const int spacer = kClientWidth - kSpacerWidth;
        HWND panik = ChildWindow(L"BUTTON", L"PANIK", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, spacer + 3, 6, 110, 45,
                                 cmd::Panik);
        bank_ = ChildWindow(WC_COMBOBOXW, L"", WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, spacer + 3, 64,
                            108, 200, cmd::Bank);
        for (const wchar_t* b : kBanks) SendMessageW(bank_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(b));
        status_ = ChildWindow(STATUSCLASSNAMEW, L"", WS_VISIBLE | CCS_BOTTOM, 0, 0, 0, 0, cmd::StatusBar);
        if (status_) {
            SendMessageW(status_, SB_SETMINHEIGHT, 17, 0);
            SendMessageW(status_, WM_SIZE, 0, 0);
            SendMessageW(status_, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(kStatusPanelEnds));
        }
        for (HWND c : {panik, bank_}) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(windowFont_.get()), FALSE);

        popS16_ = MakeGainMenu(TGainMenu::popS16);
        popRGC_ = MakeGainMenu(TGainMenu::popRGC);
        popMain_ = MakeMainMenu();
        slider_ = std::make_unique<TSliderWindow>(module_);

        // InitWindow.
        form_.Edit_Index = -1;
        SendMessageW(bank_, CB_SETCURSEL, static_cast<WPARAM>(form_.Bank()), 0);
        form_.showLinks();
    }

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
        for (HWND l : labels_) InvalidateRect(l, nullptr, FALSE);
    }

    // ---- painting ----

    void PaintStrip(HWND w, int strip) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        std::vector<uint32_t> px = pictures_[static_cast<int>(form_.StripPicture(strip))];
        HDC mem = CreateCompatibleDC(dc);
        BITMAPINFO bi{};
        bi.bmiHeader = {sizeof bi.bmiHeader, kStripWidth, -kStripHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        TGdiObject<HBITMAP> dib(CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
        if (mem && dib.get() && bits) {
            std::memcpy(bits, px.data(), px.size() * sizeof(uint32_t));
            HGDIOBJ oldBitmap = SelectObject(mem, dib.get());
            HGDIOBJ oldFont = SelectObject(mem, stripFont_.get());
            SetBkMode(mem, TRANSPARENT);
            SetTextColor(mem, RGB(0, 0, 0));
            const std::wstring text = W(form_.StripTextOf(strip, DecimalSeparator()));
            TextOutW(mem, 6, 4, text.c_str(), static_cast<int>(text.size()));
            BitBlt(dc, 0, 0, kStripWidth, kStripHeight, mem, 0, 0, SRCCOPY);
            SelectObject(mem, oldFont);
            SelectObject(mem, oldBitmap);
        } else {
            BlitPixels(dc, 0, 0, kStripWidth, kStripHeight, px.data());
        }
        if (mem) DeleteDC(mem);
        EndPaint(w, &ps);
    }

    void PaintLabel(HWND w, int strip) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        RECT r;
        GetClientRect(w, &r);
        TGdiObject<HBRUSH> brush(CreateSolidBrush(Colour()));
        FillRect(dc, &r, brush.get());
        HGDIOBJ oldFont = SelectObject(dc, labelFont_.get());
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        const std::wstring text = W(form_.LabelOfStrip(strip));
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        SelectObject(dc, oldFont);
        EndPaint(w, &ps);
    }

    // ---- menus ----

    void OpenGainMenu(TGainMenu kind, POINT screen) {
        HMENU m = kind == TGainMenu::popS16 ? popS16_ : kind == TGainMenu::popRGC ? popRGC_ : nullptr;
        if (!m) return;
        const TGainMenuState s = form_.MenuState(kind);
        if (s.valid) {
            for (int step = 0; step <= kTopStep; ++step)
                CheckMenuItem(m, cmd::GainItem + step, MF_BYCOMMAND | (step == s.checkedStep ? MF_CHECKED : MF_UNCHECKED));
            if (kind == TGainMenu::popS16)
                CheckMenuItem(m, cmd::PhantomPower, MF_BYCOMMAND | (s.phantomChecked ? MF_CHECKED : MF_UNCHECKED));
            for (int p = 1; p <= kPresets; ++p) SetMenuText(m, cmd::PresetItem + p, MenuText(s.presetNames[p - 1]));
            CheckMenuItem(m, cmd::RecallSafe, MF_BYCOMMAND | (s.recallSafeChecked ? MF_CHECKED : MF_UNCHECKED));
            SetMenuText(m, cmd::LabelItem, MenuText(s.labelText));
            SetMenuText(m, cmd::PatchItem, MenuText(s.patchText));
        }
        if (GetCapture()) ReleaseCapture();
        TrackPopupMenu(m, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RIGHTBUTTON, screen.x, screen.y, 0, hwnd_, nullptr);
    }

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
        const TSetupValues opened = FillSetup(st, cp);
        TSetupValues values = opened;
        if (!RunSetupDialog(module_, hwnd_, values)) return;
        if (releasePending_) return;
        ApplySetup(form_, opened, values, cp, *this);
    }

    const TCodePage& codePage() const { return codePage_; }

    // ---- strips and the slider ----

    void StripMouse(HWND w, int strip, UINT msg, WPARAM keys, int x, int y) {
        switch (msg) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK: {
            form_.SelectStrip(strip);
            SetCapture(w);
            if (x >= kValueFieldWidth) {
                SetTimer(hwnd_, kSliderTimer, kSliderDelayMs, nullptr);
                RECT c;
                GetClientRect(w, &c);
                sliderPos_ = {c.right, 0};
                ClientToScreen(w, &sliderPos_);
            } else {
                POINT p{x, y};
                ClientToScreen(w, &p);
                OpenGainMenu(form_.MenuForLeftPress(), p);
            }
            break;
        }
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK: {
            form_.SelectStrip(strip);
            constexpr WPARAM any = MK_LBUTTON | MK_RBUTTON | MK_MBUTTON | MK_SHIFT | MK_CONTROL | MK_XBUTTON1 | MK_XBUTTON2;
            if ((keys & any) == (MK_LBUTTON | MK_RBUTTON)) {
                form_.ZeroSelected();
                if (sliderVal_) slider_->setPos(0, true);
            } else {
                POINT p{x, y};
                ClientToScreen(w, &p);
                OpenGainMenu(form_.MenuForRightPress(), p);
            }
            break;
        }
        case WM_LBUTTONUP:
            KillTimer(hwnd_, kSliderTimer);
            if (GetCapture() == w) ReleaseCapture();
            if (slider_->Visible()) {
                EndDrag();
            } else {
                form_.StepByClick(y);
            }
            break;
        case WM_MOUSEMOVE:
            if ((keys & MK_LBUTTON) && sliderVal_) {
                const int step = drag_.StepAt(y);
                if (form_.DragTo(step)) slider_->setPos(step, false);
            }
            break;
        default: break;
        }
    }

    // sliderTimerTimer: opens the slider beside the pressed strip.
    void OpenSlider() {
        KillTimer(hwnd_, kSliderTimer);
        if (slider_->Visible() || !IsChannel(form_.se_id)) return;
        int left = sliderPos_.x, top = sliderPos_.y;
        FitOnScreen(left, top, slider_->Width(), slider_->Height(), GetSystemMetrics(SM_CXSCREEN),
                    GetSystemMetrics(SM_CYSCREEN));
        SetWindowPos(slider_->Handle(), HWND_TOPMOST, left, top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
        slider_->setRange(0, kTopStep);
        const int step = form_.DiDa(form_.se_id);
        slider_->setPos(step < 0 ? 0 : step > kTopStep ? kTopStep : step, true);
        drag_.Open(top, sliderPos_.y, slider_->ClientHeight());
        RECT track{left + 10, top + kSliderTrackInset, left + slider_->Width() - 10,
                   top + slider_->Height() - kSliderTrackInset};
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
            RECT r;
            GetClientRect(hwnd, &r);
            TGdiObject<HBRUSH> brush(CreateSolidBrush(Colour()));
            FillRect(reinterpret_cast<HDC>(wParam), &r, brush.get());
            return 1;
        }
        case WM_SIZE:
            if (status_) SendMessageW(status_, WM_SIZE, 0, 0);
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
        case WM_CLOSE:
            ShowWindow(hwnd, SW_HIDE);  // the window is freed only through the plug-in
            return 0;
        default: break;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    LRESULT HandleChild(HWND hwnd, int tag, UINT msg, WPARAM wParam, LPARAM lParam) {
        const bool strip = tag >= 1 && tag <= kStrips;
        const bool label = tag > 100 && tag <= 100 + kStrips;
        switch (msg) {
        case WM_PAINT:
            if (strip) {
                PaintStrip(hwnd, tag);
                return 0;
            }
            if (label) {
                PaintLabel(hwnd, tag - 100);
                return 0;
            }
            {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(hwnd, &ps);
                RECT r;
                GetClientRect(hwnd, &r);
                TGdiObject<HBRUSH> yellow(CreateSolidBrush(RGB(255, 255, 0)));
                FillRect(dc, &r, yellow.get());
                EndPaint(hwnd, &ps);
            }
            return 0;
        case WM_ERASEBKGND: return 1;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
            if (label) {
                form_.LabelPress(tag - 100, (wParam & MK_SHIFT) != 0, (wParam & MK_CONTROL) != 0);
                return 0;
            }
            [[fallthrough]];
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK:
        case WM_LBUTTONUP:
        case WM_MOUSEMOVE:
            if (strip) {
                StripMouse(hwnd, tag, msg, wParam, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
                return 0;
            }
            break;
        case WM_CONTEXTMENU:
            if (strip) return 0;  // the strip opened its own menu on the press
            break;
        default: break;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        TGainWindow* self = Of(hwnd);
        if (!self || self->hwnd_ != hwnd) return DefWindowProcW(hwnd, msg, wParam, lParam);
        LRESULT r = 0;
        {
            TEnter enter(self);
            try {
                r = self->Handle(hwnd, msg, wParam, lParam);
            } catch (...) {
                r = 0;
            }
        }
        return r;
    }

    static LRESULT CALLBACK ChildProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        HWND parent = GetParent(hwnd);
        TGainWindow* self = parent ? Of(parent) : nullptr;
        const int tag = static_cast<int>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self || self->hwnd_ != parent || tag == 0) return DefWindowProcW(hwnd, msg, wParam, lParam);
        LRESULT r = 0;
        {
            TEnter enter(self);
            try {
                r = self->HandleChild(hwnd, tag, msg, wParam, lParam);
            } catch (...) {
                r = 0;
            }
        }
        return r;
    }

    HINSTANCE module_;
    std::function<void(uint32_t, intptr_t)> post_;
    TCodePage codePage_;
    TGainForm form_;
    HWND hwnd_ = nullptr;
    std::array<HWND, kStrips> strips_{};
    std::array<HWND, kStrips> labels_{};
    std::array<HWND, kLinkBars> links_{};
    HWND status_ = nullptr;
    HWND bank_ = nullptr;
    HMENU popS16_ = nullptr, popRGC_ = nullptr, popMain_ = nullptr;
    TGdiObject<HFONT> windowFont_, stripFont_, labelFont_;
    std::array<std::vector<uint32_t>, 4> pictures_;
    TWindowColour colour_ = TWindowColour::Info;
    std::unique_ptr<TSliderWindow> slider_;
    POINT sliderPos_{};
    bool sliderVal_ = false;
    TSliderDrag drag_;
    int depth_ = 0;
    bool releasePending_ = false;
};

}  // namespace

TGainWindowPtr CreateGainWindow(HWND parent, const TGainWindowServices& services) {
    if (!services.State) return nullptr;
    auto w = std::make_unique<TGainWindow>(parent, services);
    if (!w->Created()) return nullptr;
    return TGainWindowPtr(w.release());
}

}  // namespace tolvane::plugin
