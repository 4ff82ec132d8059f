// TMainForm: the window, its components, start-up, shutdown, the channel
// display, the log and the settings menu.
#include "Midlark_Main.h"

#include <commctrl.h>
#include <windowsx.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "ChannelText.h"
#include "ELowLevelModules.h"
#include "MessagePump.h"
#include "MidiDevice.h"
#include "MidlarkCommands.h"
#include "SettingsKey.h"
#include "WideText.h"
#include "WindowGuard.h"

namespace tolvane::converter {

namespace {


// Client area and component positions (96 DPI client pixels).
constexpr int kClientWidth = 480;
constexpr int kClientHeight = 266;
constexpr int kFormLeft = 0;
constexpr int kFormTop = 90;
constexpr int kPanel1Width = 273;
constexpr int kPanel2Height = 69;
constexpr int kStatusHeight = 19;
constexpr int kMemoMargin = 3;
// How long lines logged by other threads wait for the log (ms): at least
// kLogDelay, and kLogShare times as long as the log's last update took, so
// that the log takes at most a quarter of the window thread however fast
// lines come (the edit control takes its time for every line it adds).
constexpr UINT kLogDelay = 30;
constexpr UINT kLogDelayMax = 1000;
constexpr int kLogShare = 3;

struct TPlace {
    int x, y, w, h;
};
constexpr TPlace kComboBox1{7, 8, 265, 200};
constexpr TPlace kCbMidiIn{8, 35, 265, 200};
constexpr TPlace kButton1{279, 8, 82, 25};
constexpr TPlace kButton2{381, 8, 88, 25};
constexpr TPlace kGbChannel{280, 35, 193, 35};
constexpr TPlace kButton3{279, 151, 193, 27};
constexpr TPlace kButton4{279, 184, 193, 25};
constexpr TPlace kButton5{279, 215, 193, 25};
constexpr int kLabelX[4] = {279, 330, 381, 433};
constexpr int kLabelY[4] = {76, 91, 106, 122};
constexpr int kLabelWidth = 48;
constexpr int kLabelHeight = 14;
constexpr int kStatusWidths[3] = {80, 200, 80};
constexpr const wchar_t* kPageCaptions[4] = {L"1", L"17", L"33", L"49"};
constexpr const wchar_t* kRgcCaptions[4] = {L"1 bis 3", L"4 bis 6", L"7 bis 9", L"10 bis 12"};

// Messages that may wait for one client before it is dropped as not keeping
// up: the default bound, or a smaller one that a test sets in the variable
// TOLVANE_CLIENT_QUEUE_BYTES (bytes; see TOutgoingQueue::CapacityFromText).
size_t ClientQueueCapacity() {
    wchar_t text[32] = L"";
    const DWORD n = GetEnvironmentVariableW(L"TOLVANE_CLIENT_QUEUE_BYTES", text, 32);
    if (n == 0 || n >= 32) return TOutgoingQueue::kCapacity;
    std::string digits;
    for (DWORD i = 0; i < n; ++i) digits += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
    return TOutgoingQueue::CapacityFromText(digits).value_or(TOutgoingQueue::kCapacity);
}

std::wstring DecimalSeparatorText() {
    wchar_t buffer[8] = L".";
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8) <= 0) buffer[0] = L'.';
    return buffer;
}

}  // namespace

TMainForm::TMainForm() { Server = std::make_unique<TClientServer>(*this, ClientQueueCapacity()); }

TMainForm::~TMainForm() {
    // Connection threads still running use the queues and the log below.
    Server.reset();
    if (font_) DeleteObject(font_);
    if (pmSet) DestroyMenu(pmSet);
}

bool TMainForm::Create(HINSTANCE instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kMainFormClass;
    if (!RegisterClassExW(&wc)) return false;

    constexpr DWORD style = WS_OVERLAPPEDWINDOW;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, 0);
    windowThread_ = GetCurrentThreadId();
    hwnd_ = CreateWindowExW(0, kMainFormClass, L"Network to S-16 V 0.1", style, kFormLeft, kFormTop, r.right - r.left,
                            r.bottom - r.top, nullptr, nullptr, instance, this);
    if (!hwnd_) return false;
    if (showRestored_) {
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd_);
    } else {
        // Minimized, the window still has at start what a restored start
        // gives it: its first paint of the restored layout and its first
        // activation. Both use parts of the system that are linked on their
        // first use (the controls' themed drawing; the input method's
        // context and the thread's COM that it starts), which takes the
        // system's loader lock: left to the user's first restore, that would
        // wait for ever while another party's library keeps the lock. The
        // front goes back to the window the user had there, as a minimized
        // start that never took it would leave it.
        const HWND front = GetForegroundWindow();
        PaintOutOfSight();
        ShowWindow(hwnd_, SW_SHOWMINIMIZED);
        if (front && front != hwnd_) SetForegroundWindow(front);
    }
    return true;
}

// Shown without activation right of every monitor, painted with all its
// children, hidden again where it was placed.
void TMainForm::PaintOutOfSight() {
    RECT placed{};
    GetWindowRect(hwnd_, &placed);
    const int right = GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN);
    constexpr UINT keep = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE;
    SetWindowPos(hwnd_, nullptr, right, placed.top, 0, 0, keep | SWP_SHOWWINDOW);
    RedrawWindow(hwnd_, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_FRAME | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_ERASENOW);
    SetWindowPos(hwnd_, nullptr, placed.left, placed.top, 0, 0, keep | SWP_HIDEWINDOW);
}

LRESULT CALLBACK TMainForm::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // Nothing escapes into the window system: the application handles an
    // exception, the unhandled-exception filter a fault.
    return GuardedProcedure<LRESULT>(0, [&]() -> LRESULT {
        TMainForm* self = nullptr;
        if (msg == WM_NCCREATE) {
            self = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
            self->hwnd_ = hwnd;
        } else {
            self = reinterpret_cast<TMainForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        }
        if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
        return self->Dispatch(msg, wp, lp);
    });
}

LRESULT TMainForm::Dispatch(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CREATE:
        CreateComponents();
        FormCreate();
        return 0;
    case WM_CLOSE:
        // A second close while the shutdown handles pending messages.
        if (shuttingDown_) return 0;
        if (errorreport::LoaderLockKeptByAnotherThread()) {
            // The windows' own ends take the system's loader lock (the common
            // controls), which another thread keeps: the form's end runs
            // without them, and the program ends at once after the loop.
            FormDestroy();
            PostQuitMessage(0);
            return 0;
        }
        break;
    case WM_DESTROY:
        if (shuttingDown_) return 0;
        FormDestroy();
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        PostQuitMessage(0);
        return 0;
    case kWmMidiCommand:
        OnMidiCommand(wp, lp);
        return 0;
    case kWmRunQueued:
        windowQueue_.RunAll();
        return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        if (const LRESULT brush = ControlColour(reinterpret_cast<HWND>(lp), reinterpret_cast<HDC>(wp))) return brush;
        break;
    case WM_TIMER:
        if (wp == kTimerStateCheck) TStateCheckTimer();
        else if (wp == kTimerStateCheckWait) TStateCheckWaitTimer();
        else if (wp == kTimerInfo) InfoTimerTimer();
        else if (wp == kTimerLog) {
            KillTimer(hwnd_, kTimerLog);
            FlushLog();
        }
        return 0;
    case WM_SIZE:
        // The status bar keeps its own height along the bottom edge.
        if (StatusBar1 && wp != SIZE_MINIMIZED)
            MoveWindow(StatusBar1, 0, HIWORD(lp) - kStatusHeight, LOWORD(lp), kStatusHeight, TRUE);
        return 0;
    case WM_CONTEXTMENU: {
        int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
        if (x == -1 && y == -1) {
            POINT p{0, 0};
            ClientToScreen(hwnd_, &p);
            x = p.x;
            y = p.y;
        }
        ShowMenu(x, y);
        return 0;
    }
    case WM_COMMAND: {
        const int id = LOWORD(wp);
        const int code = HIWORD(wp);
        if (id == idMemo1) {
            if (code == EN_CHANGE && !editingLog_) logEdited_ = true;
            return 0;
        }
        if (id >= idLabel1 && id < idLabel1 + 16) {
            if (code == STN_CLICKED) Label1Click(id - idLabel1 + 1);
            return 0;
        }
        if (id >= idGbChannelItem1 && id < idGbChannelItem1 + 4) {
            if (code == BN_CLICKED) gbChannelClick(id - idGbChannelItem1);
            return 0;
        }
        if (id >= idRgcRange1 && id < idRgcRange1 + 4) {
            N1bis31Click(kRgcBases[id - idRgcRange1]);
            return 0;
        }
        switch (id) {
        case idButton1: if (code == BN_CLICKED) Button1Click(); return 0;
        case idButton2: if (code == BN_CLICKED) Button2Click(); return 0;
        case idButton3: if (code == BN_CLICKED) Button3Click(); return 0;
        case idButton4: if (code == BN_CLICKED) Button4Click(); return 0;
        case idButton5: if (code == BN_CLICKED) Button5Click(); return 0;
        case idEnableMidiIn: cbEnableMidiInClick(); return 0;
        case idCheckState: cbStateCheckClick(); return 0;
        case idRu1: useU1 = !useU1; return 0;
        case idRu2: useU2 = !useU2; return 0;
        case idRu3: useU3 = !useU3; return 0;
        case idSlave: useSlave = !useSlave; return 0;
        case idDebugmode: Debugmode1Click(); return 0;
        default: break;
        }
        break;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

void TMainForm::CreateComponents() {
    const HINSTANCE inst = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hwnd_, GWLP_HINSTANCE));
    font_ = CreateFontW(-MulDiv(8, 96, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                        L"Tahoma");
    auto make = [&](const wchar_t* cls, const wchar_t* text, DWORD style, TPlace p, int id) {
        HWND h = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, p.x, p.y, p.w, p.h, hwnd_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
        return h;
    };
    // Panel1 (left, 273 wide, above the status bar) holds Panel2 (69 high,
    // the device lists) and Memo1; both panels are plain, without bevel or
    // caption, so their children sit directly on the form.
    ComboBox1 = make(WC_COMBOBOXW, L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, kComboBox1, idComboBox1);
    cbMidiIn = make(WC_COMBOBOXW, L"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, kCbMidiIn, idCbMidiIn);
    const int memoTop = kPanel2Height + kMemoMargin;
    const TPlace memo{kMemoMargin, memoTop, kPanel1Width - 2 * kMemoMargin,
                      kClientHeight - kStatusHeight - memoTop - kMemoMargin};
    Memo1 = make(WC_EDITW, L"", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_BORDER, memo, idMemo1);
    SendMessageW(Memo1, EM_SETLIMITTEXT, 0, 0);
    Button1 = make(WC_BUTTONW, L"START MIDI", BS_PUSHBUTTON | WS_TABSTOP, kButton1, idButton1);
    Button2 = make(WC_BUTTONW, L"SET IP-PORT", BS_PUSHBUTTON | WS_TABSTOP, kButton2, idButton2);
    gbChannel = make(WC_BUTTONW, L"Display Start Channel", BS_GROUPBOX, kGbChannel, idGbChannel);
    const int itemWidth = (kGbChannel.w - 16) / 4;
    for (int i = 0; i < 4; ++i) {
        const TPlace p{kGbChannel.x + 8 + i * itemWidth, kGbChannel.y + 15, itemWidth, 16};
        gbChannelItems[i] = make(WC_BUTTONW, kPageCaptions[i], BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP : 0), p,
                                 idGbChannelItem1 + i);
    }
    SendMessageW(gbChannelItems[0], BM_SETCHECK, BST_CHECKED, 0);
    for (int k = 1; k <= 16; ++k) {
        const TPlace p{kLabelX[(k - 1) % 4], kLabelY[(k - 1) / 4], kLabelWidth, kLabelHeight};
        labels_[k - 1] = make(WC_STATICW, L"", SS_LEFT | SS_NOTIFY, p, idLabel1 + k - 1);
    }
    Button3 = make(WC_BUTTONW, L"RESET ALL", BS_PUSHBUTTON | WS_TABSTOP, kButton3, idButton3);
    Button4 = make(WC_BUTTONW, L"CLEAR", BS_PUSHBUTTON | WS_TABSTOP, kButton4, idButton4);
    Button5 = make(WC_BUTTONW, L"MARK", BS_PUSHBUTTON | WS_TABSTOP, kButton5, idButton5);
    // The status bar keeps the height given here (19) rather than one of its own.
    StatusBar1 = make(STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP | CCS_NORESIZE | CCS_NOPARENTALIGN,
                      TPlace{0, kClientHeight - kStatusHeight, kClientWidth, kStatusHeight}, idStatusBar1);
    int edges[3];
    int right = 0;
    for (int i = 0; i < 3; ++i) edges[i] = right += kStatusWidths[i];
    SendMessageW(StatusBar1, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges));

    // The settings menu.
    pmSet = CreatePopupMenu();
    AppendMenuW(pmSet, MF_STRING, idEnableMidiIn, L"Enable MIDI-IN");
    AppendMenuW(pmSet, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(pmSet, MF_STRING, idCheckState, L"Check State of S-16");
    AppendMenuW(pmSet, MF_SEPARATOR, 0, nullptr);
    HMENU range = CreatePopupMenu();
    for (int i = 0; i < 4; ++i) AppendMenuW(range, MF_STRING, idRgcRange1 + i, kRgcCaptions[i]);
    AppendMenuW(pmSet, MF_POPUP, reinterpret_cast<UINT_PTR>(range), L"RGC-Range");
    AppendMenuW(pmSet, MF_SEPARATOR, 0, nullptr);
    HMENU units = CreatePopupMenu();
    AppendMenuW(units, MF_STRING, idRu1, L"Unit 1 (1-8)");
    AppendMenuW(units, MF_STRING, idRu2, L"Unit 2 (9-16)");
    AppendMenuW(units, MF_STRING, idRu3, L"Unit 3 (17-24)");
    AppendMenuW(pmSet, MF_POPUP, reinterpret_cast<UINT_PTR>(units), L"RGC Units");
    AppendMenuW(pmSet, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(pmSet, MF_STRING, idSlave, L"S16-Slave connected");
    AppendMenuW(pmSet, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(pmSet, MF_STRING, idDebugmode, L"Debugmode");
}

// ---- start-up and shutdown ----

void TMainForm::FormCreate() {
    // 1. Start values.
    debugMode = false;
    port = -1;
    midiInHandle = nullptr;
    midiHandle = nullptr;
    // 2. Settings (reSave, phantom, patch and bank start values come with them).
    ReadSettings();
    const int32_t savedPort = port;
    port = -1;
    // 3. The locks exist with the form. 4. The server.
    SetServerPort(savedPort);
    // 5..9. Device lists.
    int out = -1, in = -1;
    FillDeviceLists(&out, &in);
    // 10. MIDI.
    if (out >= 0) {
        OpenMidi(out, in);
    } else {
        midiOK = false;
        midiText = L"No valid MIDI device found";
        SetStatus(1, midiText);
    }
    // 11. Caption.
    const auto addresses = GetLocalAddresses();
    SetWindowTextW(hwnd_, (L"Tolvane: " + (addresses.empty() ? std::wstring() : addresses.front())).c_str());
    // 12..14.
    UpdateAllLabels();
    if (Server->Active()) LogLine(L"Server start on port " + std::to_wstring(port.load()));
    if (syncOnStart) PostMessageW(hwnd_, kWmMidiCommand, mcSyncAllS16, 1);
}

void TMainForm::ReadSettings() {
    const auto key = TSettingsKey::OpenForReading();
    const TConverterSettings s = LoadSettings(key.get());
    currentMidiDevice = ToWide(s.currentMidiDevice);
    currentMidiInDevice = ToWide(s.currentMidiInDevice);
    start_zero = s.start_zero;
    StateCheck = s.StateCheck;
    SyncOnConnect = s.SyncOnConnect;
    useMidiIn = s.useMidiIn;
    syncOnStart = s.syncOnStart;
    syncFirst = s.syncFirst;
    rgcBase = s.rgcBase;
    useSlave = s.useSlave;
    useU1 = s.useU1;
    useU2 = s.useU2;
    useU3 = s.useU3;
    port = s.port;
    table.Load(s);
}

void TMainForm::SaveSettings() {
    const auto key = TSettingsKey::OpenForWriting();
    if (!key) return;
    TConverterSettings s;
    s.currentMidiDevice = ToU16(currentMidiDevice);
    s.currentMidiInDevice = ToU16(currentMidiInDevice);
    s.start_zero = start_zero;
    s.StateCheck = StateCheck;
    s.SyncOnConnect = SyncOnConnect;
    s.useMidiIn = useMidiIn;
    s.syncOnStart = syncOnStart;
    s.syncFirst = syncFirst;
    s.rgcBase = rgcBase;
    s.useSlave = useSlave;
    s.useU1 = useU1;
    s.useU2 = useU2;
    s.useU3 = useU3;
    s.port = port;
    table.Store(s);
    tolvane::converter::SaveSettings(*key, s);
}

void TMainForm::FillDeviceLists(int* outDevice, int* inDevice) {
    const auto& api = midi::MidiDevices();
    // 5. Hardware output ports only; the last one with the saved name wins.
    int remembered = -1;
    const UINT outCount = api.OutGetNumDevs();
    for (UINT i = 0; i < outCount; ++i) {
        MIDIOUTCAPSW caps{};
        api.OutGetDevCapsW(i, &caps, sizeof caps);
        if (caps.wTechnology != MOD_MIDIPORT) continue;
        const std::wstring name(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
        const LRESULT item = SendMessageW(ComboBox1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        SendMessageW(ComboBox1, CB_SETITEMDATA, item, static_cast<LPARAM>(i));
        if (lstrcmpiW(name.c_str(), currentMidiDevice.c_str()) == 0) remembered = static_cast<int>(item);
    }
    // 6. Selection.
    const int outItems = static_cast<int>(SendMessageW(ComboBox1, CB_GETCOUNT, 0, 0));
    const int outItem = remembered >= 0 ? remembered : (outItems > 0 ? 0 : -1);
    SendMessageW(ComboBox1, CB_SETCURSEL, outItem, 0);
    EnableWindow(ComboBox1, outItems > 1);
    *outDevice = outItem >= 0 ? static_cast<int>(SendMessageW(ComboBox1, CB_GETITEMDATA, outItem, 0)) : -1;
    // 7. No saved device found: the operator should choose one.
    if (remembered < 0) showRestored_ = true;

    // 8. Every input device.
    remembered = -1;
    const UINT inCount = api.InGetNumDevs();
    for (UINT i = 0; i < inCount; ++i) {
        MIDIINCAPSW caps{};
        api.InGetDevCapsW(i, &caps, sizeof caps);
        const std::wstring name(caps.szPname, wcsnlen(caps.szPname, MAXPNAMELEN));
        const LRESULT item = SendMessageW(cbMidiIn, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        SendMessageW(cbMidiIn, CB_SETITEMDATA, item, static_cast<LPARAM>(i));
        if (lstrcmpiW(name.c_str(), currentMidiInDevice.c_str()) == 0) remembered = static_cast<int>(item);
    }
    // 9.
    const int inItems = static_cast<int>(SendMessageW(cbMidiIn, CB_GETCOUNT, 0, 0));
    if (inItems == 0) {
        ShowWindow(cbMidiIn, SW_HIDE);
        StateCheck = false;
        useMidiIn = false;
        *inDevice = -1;
        return;
    }
    const int inItem = remembered >= 0 ? remembered : 0;
    SendMessageW(cbMidiIn, CB_SETCURSEL, inItem, 0);
    *inDevice = static_cast<int>(SendMessageW(cbMidiIn, CB_GETITEMDATA, inItem, 0));
    EnableWindow(cbMidiIn, inItems > 1);
    ShowWindow(cbMidiIn, useMidiIn ? SW_SHOW : SW_HIDE);
}

std::vector<std::wstring> TMainForm::GetLocalAddresses() {
    std::vector<std::wstring> list;
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return list;
    char name[64] = "";
    if (gethostname(name, sizeof name) != 0) return list;
    name[sizeof name - 1] = '\0';
    const hostent* host = gethostbyname(name);
    if (!host) return list;
    if (host->h_addrtype == AF_INET) {
        for (char** a = host->h_addr_list; a && *a; ++a) {
            in_addr addr;
            memcpy(&addr, *a, sizeof addr);
            wchar_t text[INET_ADDRSTRLEN] = L"";
            InetNtopW(AF_INET, &addr, text, INET_ADDRSTRLEN);
            list.emplace_back(text);
        }
    }
    WSACleanup();
    return list;
}

void TMainForm::FormDestroy() {
    // Buttons whose clicks are still queued do nothing from here on.
    shuttingDown_ = true;
    KillTimer(hwnd_, kTimerStateCheck);
    KillTimer(hwnd_, kTimerStateCheckWait);
    KillTimer(hwnd_, kTimerInfo);
    KillTimer(hwnd_, kTimerLog);
    // 1. Settings.
    SaveSettings();
    // 2., 3.
    NotifyClientsOffline();
    Sleep(100);
    // 4. No gain is sent from here on.
    const HMIDIOUT out = midiHandle.exchange(nullptr);
    // 5.
    ShutdownServer();
    // 6.
    ProcessPendingMessages();
    Sleep(100);
    // 7. The locks go with the form, after every connection has ended.
    // 8., 9.
    const auto& api = midi::MidiDevices();
    if (out) {
        std::lock_guard<std::timed_mutex> lock(cs_Midi);
        api.OutClose(out);
    }
    if (midiInHandle) {
        api.InReset(midiInHandle);
        CloseMidiIn();
    }
    // Work that was queued for the window now has no window to go to.
    windowQueue_.Clear();
}

void TMainForm::ProcessPendingMessages() { tolvane::ProcessPendingMessages(); }

// ---- work from other threads ----

void TMainForm::RunOnWindowThread(std::function<void()> f) {
    if (OnWindowThread()) {
        f();
        return;
    }
    // Lines logged before this update are shown before it.
    windowQueue_.Push([this, f = std::move(f)] {
        FlushLog();
        f();
    });
}

bool TMainForm::WakeWindowThread() {
    if (PostMessageW(hwnd_, kWmRunQueued, 0, 0)) return true;
    // The window thread's queue of posted messages is full: a sent
    // notification does not count against it. The window thread itself
    // waits for its next wake-up instead (its own work runs after the
    // message it is handling).
    return !OnWindowThread() && SendNotifyMessageW(hwnd_, kWmRunQueued, 0, 0);
}

void TMainForm::SendMidiToWindow(std::function<void()> send) {
    windowQueue_.Push(std::move(send), false);
    // Returns once the window thread has run the queue up to this work
    // (at once when the window is gone).
    SendMessageW(hwnd_, kWmRunQueued, 0, 0);
}

// ---- channel display, log, menu ----

void TMainForm::SetLabelText(int k, const std::wstring& text) {
    // Only changed texts reach the control: this runs after every MIDI message.
    if (labelTexts_[k - 1] == text) return;
    labelTexts_[k - 1] = text;
    SetWindowTextW(labels_[k - 1], text.c_str());
}

void TMainForm::UpdateAllLabels() {
    if (!OnWindowThread()) {
        RunOnWindowThread([this] { UpdateAllLabels(); });
        return;
    }
    const char16_t sep = static_cast<char16_t>(DecimalSeparatorText()[0]);
    const int base = 16 * page_;
    for (int k = 1; k <= 16; ++k) SetLabelText(k, ToWide(ChannelText(table, base + k, sep)));
}

void TMainForm::UpdateChannelLabel(int ch) {
    if (!OnWindowThread()) {
        RunOnWindowThread([this, ch] { UpdateChannelLabel(ch); });
        return;
    }
    const int base = 16 * page_;
    if (ch <= base || ch > base + 16) return;
    const char16_t sep = static_cast<char16_t>(DecimalSeparatorText()[0]);
    SetLabelText(ch - base, ToWide(ChannelText(table, ch, sep)));
}

void TMainForm::gbChannelClick(int page) {
    page_ = page;
    UpdateAllLabels();
}

void TMainForm::Label1Click(int tag) {
    KillTimer(hwnd_, kTimerInfo);
    SetStatus(1, ToWide(ChannelInfo(table, static_cast<uint8_t>(16 * page_ + tag))));
    SetTimer(hwnd_, kTimerInfo, 1500, nullptr);
}

void TMainForm::InfoTimerTimer() {
    KillTimer(hwnd_, kTimerInfo);
    SetStatus(1, midiText);
}

void TMainForm::Button4Click() {
    editingLog_ = true;
    SetWindowTextW(Memo1, L"");
    editingLog_ = false;
    logLines_.Reset(u"");
    logEdited_ = false;
}

void TMainForm::Button5Click() {
    wchar_t date[128] = L"", time[128] = L"";
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, date, 128);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, time, 128);
    LogLine(std::wstring(L"*** ") + date + L" " + time + L" ***");
}

void TMainForm::Debugmode1Click() {
    debugMode = !debugMode;
    LogLine(debugMode ? L"*** Debug ON ***" : L"*** Debug OFF ***");
}

void TMainForm::pmSetPopup() {
    auto check = [&](int id, bool on) { CheckMenuItem(pmSet, id, MF_BYCOMMAND | (on ? MF_CHECKED : MF_UNCHECKED)); };
    check(idEnableMidiIn, useMidiIn);
    EnableMenuItem(pmSet, idCheckState, MF_BYCOMMAND | (useMidiIn ? MF_ENABLED : MF_GRAYED));
    check(idCheckState, StateCheck);
    check(idDebugmode, debugMode);
    for (int i = 0; i < 4; ++i)
        if (kRgcBases[i] == rgcBase)
            CheckMenuRadioItem(pmSet, idRgcRange1, idRgcRange1 + 3, idRgcRange1 + i, MF_BYCOMMAND);
    check(idSlave, useSlave);
    check(idRu1, useU1);
    check(idRu2, useU2);
    check(idRu3, useU3);
}

void TMainForm::ShowMenu(int x, int y) {
    pmSetPopup();
    TrackPopupMenu(pmSet, TPM_LEFTALIGN | TPM_RIGHTBUTTON, x, y, 0, hwnd_, nullptr);
}

void TMainForm::N1bis31Click(int tag) { rgcBase = static_cast<uint8_t>(tag); }

void TMainForm::LogLine(const std::wstring& line) {
    bool first;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        first = pendingLog_.empty();
        pendingLog_.push_back(line);
        // Lines beyond what the log keeps would leave it again at once.
        if (pendingLog_.size() > TLogLines::kMaxLines) pendingLog_.pop_front();
    }
    if (OnWindowThread())
        FlushLog();
    else if (first)
        // The lines that come meanwhile go in with it: a timer waits behind
        // every message, so a busy window thread takes them in larger batches.
        windowQueue_.Push([this] { SetTimer(hwnd_, kTimerLog, logDelay_, nullptr); });
}

void TMainForm::FlushLog() {
    std::deque<std::wstring> lines;
    {
        std::lock_guard<std::mutex> lock(logMutex_);
        lines.swap(pendingLog_);
    }
    if (lines.empty() || !Memo1) return;
    KillTimer(hwnd_, kTimerLog);  // these lines were its reason
    if (logEdited_) {
        // The operator typed into the log: its lines are counted once more.
        logEdited_ = false;
        std::wstring text(static_cast<size_t>(GetWindowTextLengthW(Memo1)) + 1, L'\0');
        text.resize(static_cast<size_t>(GetWindowTextW(Memo1, text.data(), static_cast<int>(text.size()))));
        logLines_.Reset(ToU16(text));
    }
    std::vector<size_t> lengths;
    lengths.reserve(lines.size());
    for (const auto& line : lines) lengths.push_back(line.size());
    const TLogLines::TEdit edit = logLines_.Append(lengths);
    std::wstring text = edit.lineBreak ? L"\r\n" : L"";
    for (size_t i = edit.firstShown; i < lines.size(); ++i) {
        if (i > edit.firstShown) text += L"\r\n";
        text += lines[i];
    }
    // One cut at the top, one insertion at the end: the text is not read.
    const auto started = std::chrono::steady_clock::now();
    editingLog_ = true;
    if (edit.cut > 0) {
        SendMessageW(Memo1, EM_SETSEL, 0, static_cast<LPARAM>(edit.cut));
        SendMessageW(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(L""));
    }
    const auto end = static_cast<WPARAM>(logLines_.Length() - text.size());
    SendMessageW(Memo1, EM_SETSEL, end, static_cast<LPARAM>(end));
    SendMessageW(Memo1, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    editingLog_ = false;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logDelay_ = static_cast<UINT>(std::clamp<long long>(kLogShare * took.count(), kLogDelay, kLogDelayMax));
}

void TMainForm::Log(const std::u16string& line) { LogLine(ToWide(line)); }

LRESULT TMainForm::ControlColour(HWND control, HDC dc) {
    // Labels, the radio group with its items, the buttons and check boxes
    // sit on the form and show its colour; the lists and the log keep theirs.
    if (!control || control == ComboBox1 || control == cbMidiIn || control == Memo1) return 0;
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
}

void TMainForm::SetStatus(int panel, const std::wstring& text) {
    if (!OnWindowThread()) {
        RunOnWindowThread([this, panel, text] { SetStatus(panel, text); });
        return;
    }
    SendMessageW(StatusBar1, SB_SETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace tolvane::converter
