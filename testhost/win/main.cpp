/*
 * Runs a small window that hosts a plug-in DLL. Create makes the window; WindowProc ties it to the
 * object and passes its messages to Handle, which turns creation, the button and destruction into
 * FormCreate, Button1Click and FormDestroy. Commands reach the plug-in through MainHandler, with
 * their parameters in the shared SDL record, which has to be filled in before the call. Two flags
 * keep the order: running_, set at the end of a full start, allows showing and saving; shutDown_,
 * set after the save and the shutdown command, allows the unload.
 */
#include "main.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Application.h"
#include "gainVars.h"
#include "MessagePump.h"
#include "ApplicationException.h"
#include "Exception.h"
#include "PluginCall.h"

namespace tolvane::testhost {

namespace {

constexpr wchar_t kClassName[] = L"TForm1";
constexpr wchar_t kCaption[] = L"Benchly";
constexpr wchar_t kLibraryName[] = L"Fadrel.dll";
constexpr wchar_t kStateFileName[] = L"Settings.tvc";
// The button spans x 8 to 202 and y 8 to 33 of this initial client area, which leaves 10 pixels on
// the right and 7 below.
constexpr int kClientWidth = 212;
constexpr int kClientHeight = 40;
constexpr int kButtonId = 1;
constexpr uint32_t kBlockSize = plugin::kBlockSize;

// Host command codes of the plug-in's FxMainHandler.
constexpr uint32_t fcShutdown = 1;
constexpr uint32_t fcShowWindow = 6;
constexpr uint32_t fcHideWindow = 7;
constexpr uint32_t fcOpen = 8;
constexpr uint32_t fcLoadData = 10;
constexpr uint32_t fcSaveData = 11;
constexpr uint32_t fcDefaultData = 12;

void ShowMessage(HWND owner, const std::wstring& text) {
    MessageBoxW(owner, text.c_str(), kCaption, MB_OK);
}

// Gives an empty string when the system has no text for the code. System messages usually end in a
// line break, which is trimmed here.
std::wstring SystemErrorText(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    // FormatMessageW allocated the buffer, so it is freed once text holds its own copy; after a
    // failure it is still null, which LocalFree accepts.
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    return text;
}

std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A result equal to the buffer size means a cut-off path: a first buffer of 260 characters
        // is then doubled to 520 and the call repeated. A failed call gives 0 and so an empty
        // folder.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Stops at the first zero byte or at the end of the field, so a title that fills the field needs
// no terminator.
std::wstring TitleOf(const plugin::TSAC_DATA& data) {
    std::wstring title;
    for (char c : data.FX_Title) {
        if (c == '\0') break;
        // The step through unsigned char keeps byte 0xE9 at U+00E9; a signed char would be
        // sign-extended to 0xFFE9.
        title.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return title;
}

}  // namespace

// The order matters: destroying the window runs FormDestroy, which may set shutDown_, and
// UnloadPlugin acts only after that. The font goes last because the window, the button and the
// plug-in's record refer to it.
TForm1::~TForm1() {
    if (handle_) DestroyWindow(handle_);
    UnloadPlugin();
    if (font_) DeleteObject(font_);
}

bool TForm1::Create(HINSTANCE instance, int showCommand) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &TForm1::WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    // A class left registered by an earlier Create is accepted, so only other failures stop the
    // start.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    const DWORD style = WS_OVERLAPPEDWINDOW;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    // WindowProc receives the object through the last argument. WM_CREATE arrives inside this
    // call, so the plug-in's whole start is over before the window is first shown.
    if (!CreateWindowExW(0, kClassName, kCaption, style, x, y, w, h, nullptr, nullptr, instance, this))
        return false;
    ShowWindow(handle_, showCommand);
    UpdateWindow(handle_);
    return true;
}

LRESULT CALLBACK TForm1::WindowProc(HWND wnd, UINT msg, WPARAM wp, LPARAM lp) {
    TForm1* self = nullptr;
    if (msg == WM_NCCREATE) {
        self = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->handle_ = wnd;
        SetWindowLongPtrW(wnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        // The program's one window is its main form as soon as it exists.
        if (TApplication* application = tolvane::Application.load()) {
            application->Handle = wnd;
            application->MainForm = wnd;
        }
    } else {
        self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
    }
    // Messages that come before WM_NCCREATE or after WM_NCDESTROY find no object and get the
    // default handling.
    if (!self) return DefWindowProcW(wnd, msg, wp, lp);
    // No C++ exception may unwind through the system's callback frames, so it is reported here and
    // the message counts as handled.
    try {
        return self->Handle(msg, wp, lp);
    } catch (...) {
        tolvane::HandleException();
        return 0;
    }
}

LRESULT TForm1::Handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE: {
        LOGFONTW lf{};
        // Eight points at 96 dpi: 8 * 96 / 72 rounds to 11, and the negative sign asks for
        // character height instead of cell height.
        lf.lfHeight = -MulDiv(8, 96, 72);
        lf.lfCharSet = ANSI_CHARSET;
        lstrcpynW(lf.lfFaceName, L"Comic Sans MS", LF_FACESIZE);
        font_ = CreateFontIndirectW(&lf);
        SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        Button1 = CreateWindowExW(0, L"BUTTON", L"SHOW", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 8,
                                  8, 194, 25, handle_, reinterpret_cast<HMENU>(kButtonId), nullptr, nullptr);
        SendMessageW(Button1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        // A start that an exception cuts short leaves no half-started host:
        // what escapes it is the program's unhandled exception, reported
        // before the program ends with its code.
        try {
            FormCreate();
        } catch (...) {
            std::terminate();
        }
        return 0;
    }
    case WM_COMMAND:
        if (LOWORD(wp) == kButtonId && HIWORD(wp) == BN_CLICKED) Button1Click();
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(font_);
    case WM_DESTROY:
        // What the close raises is reported before the program ends.
        try {
            // Caught here and not left to WindowProc, so that PostQuitMessage is still reached and
            // the message loop ends.
            FormDestroy();
        } catch (...) {
            tolvane::HandleException();
        }
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY: {
        // The handle is copied because the member is cleared before the default handling needs it.
        // The cleared member also keeps the destructor from destroying the window twice.
        HWND wnd = handle_;
        SetWindowLongPtrW(wnd, GWLP_USERDATA, 0);
        handle_ = nullptr;
        return DefWindowProcW(wnd, msg, wp, lp);
    }
    default:
        return DefWindowProcW(handle_, msg, wp, lp);
    }
}

// Each early return leaves running_ false, so the button does nothing and the close neither saves
// state nor sends a command.
void TForm1::FormCreate() {
    hDLL = LoadLibraryW(kLibraryName);
    if (!hDLL) {
        ShowMessage(handle_, std::wstring(L"Failed to load library: \r") + kLibraryName);
        return;
    }
    FxInit = reinterpret_cast<TFxInit>(reinterpret_cast<void*>(GetProcAddress(hDLL, "FxInit")));
    if (!FxInit) ShowMessage(handle_, SystemErrorText(GetLastError()));
    fxMainHandler =
        reinterpret_cast<TFxMainHandler>(reinterpret_cast<void*>(GetProcAddress(hDLL, "FxMainHandler")));
    if (!ExportsFound()) return;

    SDL.FX_hWndMain = nullptr;  // no dialog of the application is active
    CallPlugin([this] { FxInit(&SDL); });
    // The title is read from the record that was handed to FxInit, so this has to follow that
    // call.
    SetWindowTextW(handle_, TitleOf(SDL).c_str());
    MainHandler(fcOpen);
    SDL.FX_Handler_DWord_Param1 = 0;
    fn = ProgramFolder() + L"\\" + kStateFileName;

    if (GetFileAttributesW(fn.c_str()) != INVALID_FILE_ATTRIBUTES) {
        // The plug-in is told how many bytes the file gave: a cut-off file
        // is refused by its size rule and the defaults stay.
        std::vector<uint8_t> buffer(kBlockSize, 0);
        std::ifstream file(std::filesystem::path(fn), std::ios::binary);
        file.read(reinterpret_cast<char*>(buffer.data()), kBlockSize);
        // A file of 100 bytes gives 100 here, with the rest of the buffer zero; one that cannot be
        // opened gives 0.
        const auto read = file.gcount();
        file.close();
        SDL.FX_Handler_DWord_Param1 = 0;
        SDL.FX_Handler_DWord_Param2 = static_cast<uint32_t>(read);
        SDL.FX_Handler_Ptr_Param1 = buffer.data();
        MainHandler(fcLoadData);
        // The buffer ends with this block, so the shared record must not keep its address.
        SDL.FX_Handler_Ptr_Param1 = nullptr;
    } else {
        MainHandler(fcDefaultData);
    }

    SDL.FX_IQSSysFont = font_;
    MainHandler(fcShowWindow);
    running_ = true;
}

void TForm1::Button1Click() {
    if (running_) MainHandler(fcShowWindow);
}

// Saves first and shuts down afterwards, since the state has to come from a plug-in that is still
// open. An exception on the way leaves shutDown_ false, and UnloadPlugin then does nothing.
void TForm1::FormDestroy() {
    if (!running_) return;
    std::vector<uint8_t> buffer(kBlockSize, 0);
    SDL.FX_Handler_DWord_Param1 = 0;
    SDL.FX_Handler_DWord_Param2 = kBlockSize;
    SDL.FX_Handler_Ptr_Param1 = buffer.data();
    MainHandler(fcSaveData);
    SDL.FX_Handler_Ptr_Param1 = nullptr;

    std::ofstream file(std::filesystem::path(fn), std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char*>(buffer.data()), kBlockSize);
    if (!file) {
        // The plug-in stays loaded: its state could not be kept.
        const std::wstring text = L"Cannot create file \"" + fn + L"\". " + SystemErrorText(GetLastError());
        // Copying unit by unit is enough, as wchar_t is a 16-bit UTF-16 unit on Windows.
        throw EFCreateError(std::u16string(text.begin(), text.end()));
    }
    file.close();

    MainHandler(fcHideWindow);
    MainHandler(fcShutdown);
    shutDown_ = true;
    // The library is unloaded by UnloadPlugin once the message loop has
    // ended: this may run inside a message loop of the plug-in (a dialog of
    // it was open when the window was closed), whose code must stay loaded
    // until that loop has returned.
}

void TForm1::MainHandler(uint32_t command) {
    CallPlugin([this, command] { fxMainHandler(command); });
}

void TForm1::UnloadPlugin() {
    // Makes a repeated call harmless: the destructor calls this again after the program's own
    // call, and hDLL is null by then.
    if (!shutDown_ || !hDLL) return;
    ProcessPendingMessages();
    Sleep(200);
    FreeLibrary(hDLL);
    hDLL = nullptr;
    // Both addresses pointed into the unloaded library; once they are cleared, ExportsFound is
    // false again.
    fxMainHandler = nullptr;
    FxInit = nullptr;
}

}  // namespace tolvane::testhost
