/*
 * Runs modal windows that are built in code, without a dialog template. InputQueryDialog creates
 * the window and its controls and lets RunModal pump the messages; QueryProc writes the answer
 * into a TQuery on InputQueryDialog's stack, whose done flag ends the loop. The window procedure
 * only sets flags. The window is destroyed after RunModal has returned, when the disabled windows
 * are enabled again and the owner can take the activation.
 */
#include "ModalDialog.h"

#include <exception>
#include <vector>

#include "uGainForm.h"
#include "PluginGuard.h"

namespace tolvane::plugin {

HFONT MakeFont(const wchar_t* face, int points) {
    // A negative height asks for character height instead of cell height. For 8 points, 8 * 96 /
    // 72 is 10.67, which MulDiv rounds to 11, so the height is -11.
    return CreateFontW(-MulDiv(points, 96, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face);
}

bool EnsureClass(HINSTANCE module, const wchar_t* name, WNDPROC proc, HCURSOR cursor) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // A class that is already registered is kept as it is; proc and cursor of the later call are
    // then ignored.
    if (GetClassInfoExW(module, name, &wc)) return true;
    wc = WNDCLASSEXW{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = proc;
    wc.hInstance = module;
    wc.hCursor = cursor ? cursor : LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

namespace {

// The thread's other top-level windows that a modal dialog disables while it
// runs (the host's windows among them), enabled again when it ends.
class TDisabledThreadWindows {
public:
    explicit TDisabledThreadWindows(HWND dialog) : dialog_(dialog) {
        EnumThreadWindows(GetCurrentThreadId(), &TDisabledThreadWindows::Collect, reinterpret_cast<LPARAM>(this));
        for (HWND w : windows_) EnableWindow(w, FALSE);
    }
    ~TDisabledThreadWindows() {
        // A window may have been destroyed while the dialog ran, hence the test.
        for (HWND w : windows_)
            if (IsWindow(w)) EnableWindow(w, TRUE);
    }
    TDisabledThreadWindows(const TDisabledThreadWindows&) = delete;
    TDisabledThreadWindows& operator=(const TDisabledThreadWindows&) = delete;

private:
    static BOOL CALLBACK Collect(HWND w, LPARAM self) {
        auto* d = reinterpret_cast<TDisabledThreadWindows*>(self);
        // Windows that are already disabled are left out, so dialogs can nest: the inner one does
        // not enable what the outer one disabled.
        if (w != d->dialog_ && IsWindowVisible(w) && IsWindowEnabled(w)) d->windows_.push_back(w);
        return TRUE;
    }

    HWND dialog_;
    std::vector<HWND> windows_;
};

}  // namespace

void RunModal(HWND dialog, HWND owner, const bool& done) {
    {
        // Lives in its own block so that the windows are enabled again before the owner is tested
        // below; an owner still disabled would not be activated.
        TDisabledThreadWindows disabled(dialog);
        ShowWindow(dialog, SW_SHOW);
        SetForegroundWindow(dialog);
        MSG msg;
        while (!done && IsWindow(dialog)) {
            const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
            if (r == 0) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            if (r < 0) break;
            // Gives the window dialog keys such as Tab, Enter and Escape, though its class is not
            // a dialog class; Escape arrives as WM_COMMAND with IDCANCEL.
            if (IsDialogMessageW(dialog, &msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The owner takes the activation back before the dialog goes.
    if (owner && IsWindow(owner) && IsWindowVisible(owner) && IsWindowEnabled(owner)) SetActiveWindow(owner);
}

namespace {

BOOL CALLBACK SetFontProc(HWND child, LPARAM font) {
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), FALSE);
    return TRUE;
}

// ---- input query ----

constexpr wchar_t kQueryClass[] = L"TInputQuery";

// Shared by InputQueryDialog and QueryProc. done ends the loop, ok stays false after Cancel or
// close, and text counts only when ok is set.
struct TQuery {
    bool done = false;
    bool ok = false;
    std::wstring text;
};

LRESULT CALLBACK QueryProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const auto answer = [&]() -> LRESULT {
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        }
        auto* q = reinterpret_cast<TQuery*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (q && msg == WM_COMMAND) {
            const int id = LOWORD(wParam);
            if (id == IDOK || id == IDCANCEL) {
                if (id == IDOK) {
                    HWND edit = GetDlgItem(hwnd, cmd::QueryEdit);
                    const int n = GetWindowTextLengthW(edit);
                    // Leaves room for the terminator that GetWindowTextW writes: for "abc" n is 3,
                    // the buffer has 4 units and is cut back to 3.
                    std::wstring t(static_cast<std::size_t>(n) + 1, L'\0');
                    GetWindowTextW(edit, t.data(), n + 1);
                    t.resize(static_cast<std::size_t>(n));
                    q->text = t;
                    q->ok = true;
                }
                q->done = true;
                return 0;
            }
        }
        // DefWindowProcW would destroy the window here; setting done leaves that to
        // InputQueryDialog.
        if (q && msg == WM_CLOSE) {
            q->done = true;
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    };
    LRESULT result = 0;
    if (tolvane::plugin::GuardedProcedure([&] { result = answer(); })) return result;
    // Reached when the handling above did not return normally; the message then gets the default
    // answer.
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

void SetChildFonts(HWND parent, HFONT font) {
    EnumChildWindows(parent, &SetFontProc, reinterpret_cast<LPARAM>(font));
}

bool InputQueryDialog(HINSTANCE module, HWND owner, const std::wstring& caption, const std::wstring& prompt,
                      std::wstring& value) {
    if (!EnsureClass(module, kQueryClass, &QueryProc)) return false;
    TQuery q;
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_TOPMOST;
    RECT r{0, 0, 260, 98};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    RECT o{};
    if (owner) GetWindowRect(owner, &o);
    HWND dlg = CreateWindowExW(exStyle, kQueryClass, caption.c_str(), style, o.left + 40, o.top + 30,
                               r.right - r.left, r.bottom - r.top, owner, nullptr, module, &q);
    if (!dlg) return false;
    // WM_SETFONT passes no ownership to the controls, so the font is held until this function
    // ends, after DestroyWindow has removed them.
    TGdiObject<HFONT> font(MakeFont(L"Tahoma", 8));
    CreateWindowExW(0, L"STATIC", prompt.c_str(), WS_CHILD | WS_VISIBLE, 8, 8, 244, 16, dlg, nullptr, module,
                    nullptr);
    HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", value.c_str(),
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 8, 26, 244, 22, dlg,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(cmd::QueryEdit)), module, nullptr);
    CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 96, 62, 75, 25,
                    dlg, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), module, nullptr);
    CreateWindowExW(0, L"BUTTON", L"Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 177, 62, 75, 25, dlg,
                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)), module, nullptr);
    SetChildFonts(dlg, font.get());
    SetFocus(edit);
    // Selects the whole text, so that typing replaces it.
    SendMessageW(edit, EM_SETSEL, 0, -1);
    RunModal(dlg, owner, q.done);
    if (IsWindow(dlg)) DestroyWindow(dlg);
    // Without OK the caller's text stays as it was.
    if (q.ok) value = q.text;
    return q.ok;
}

}  // namespace tolvane::plugin
