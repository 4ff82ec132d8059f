/*
 * Starts the converter as a child process and drives it through the registry, loopback sockets and
 * window messages. A test first fills the settings key, opens its UDP peers and writes their ports
 * to a configuration file; TMidlark then passes that file's path on in the environment, and
 * TClient connects once the program listens. Nearly everything happens asynchronously in the other
 * process, so results are awaited with time limits. The settings key belongs to the user and its
 * backup lives in globals, so two runs at once would disturb each other.
 */
#include <gtest/gtest.h>

#include "MidlarkHarness.h"

#include <commctrl.h>
#include <ws2tcpip.h>

#include <fstream>
#include <thread>

#include "MidlarkCommands.h"
#include "TestWaits.h"

namespace tolvane::converter::test {

using protocol::TGainPacket;

namespace {

constexpr wchar_t kKeyPath[] = L"SOFTWARE\\Quenwick\\Tolvane";

struct TSockets {
    TSockets() {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~TSockets() { WSACleanup(); }
};
// Winsock has to be started before the first socket call; as a global this is done before main
// runs the tests.
TSockets g_sockets;

uint16_t FreePort(int type) {
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system choose one; getsockname then tells which.
    // Once the socket is closed another process may take the port, so use it soon.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return ntohs(a.sin_port);
}

// Readable also means that the peer has closed or reset the connection, so callers must still look
// at the result of recv.
bool WaitReadable(SOCKET s, TMillis timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

// Type and raw bytes are kept as they are, so a value of any registry type can be put back
// unchanged.
struct TSavedValue {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
};
std::vector<TSavedValue> g_backup;
// Tells a key that was absent from one that was there but empty; Restore leaves the first one
// deleted.
bool g_hadKey = false;

}  // namespace

bool WaitUntil(const std::function<bool()>& condition, TMillis timeout) {
    const auto end = std::chrono::steady_clock::now() + tolvane::test::ScaledWait(timeout);
    for (;;) {
        // Tested before the clock, so the condition is tried at least once, and once more after
        // the last sleep even if the time ran out meanwhile.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(10);
    }
}

uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }
uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

// ---- registry ----

void TRegistryKey::Backup() {
    g_backup.clear();
    HKEY k;
    g_hadKey = RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ, &k) == ERROR_SUCCESS;
    if (!g_hadKey) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLen = 256, type = 0, size = 0;
        // Without a data buffer this call only reports name, type and size. Any error ends the
        // loop, normally the one for no more values.
        if (RegEnumValueW(k, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        TSavedValue v{std::wstring(name, nameLen), type, std::vector<BYTE>(size)};
        // The call above replaced the buffer size with the length of the name, so it must be set
        // again or the second call would find the buffer too small.
        nameLen = 256;
        RegEnumValueW(k, i, name, &nameLen, nullptr, &type, v.data.data(), &size);
        g_backup.push_back(std::move(v));
    }
    RegCloseKey(k);
}

void TRegistryKey::Restore() {
    // Deleting first also removes the values that tests added, which the backup knows nothing
    // about.
    Delete();
    if (!g_hadKey) return;
    Create();
    HKEY k;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_WRITE, &k) != ERROR_SUCCESS) return;
    for (const auto& v : g_backup)
        RegSetValueExW(k, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    RegCloseKey(k);
}

void TRegistryKey::Delete() { RegDeleteTreeW(HKEY_CURRENT_USER, kKeyPath); }

// An existing key is merely opened and keeps its values, so the setters can call this each time.
void TRegistryKey::Create() {
    HKEY k;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) == ERROR_SUCCESS)
        RegCloseKey(k);
}

void TRegistryKey::SetDword(const std::wstring& name, DWORD value) {
    Create();
    RegSetKeyValueW(HKEY_CURRENT_USER, kKeyPath, name.c_str(), REG_DWORD, &value, sizeof value);
}

void TRegistryKey::SetString(const std::wstring& name, const std::wstring& value) {
    Create();
    // The registry counts bytes including the terminator: "ab" takes (2 + 1) * 2 = 6.
    RegSetKeyValueW(HKEY_CURRENT_USER, kKeyPath, name.c_str(), REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

std::optional<DWORD> TRegistryKey::GetDword(const std::wstring& name) {
    DWORD v = 0, size = sizeof v, type = 0;
    // Any type is accepted here and checked afterwards, so a value stored with another type reads
    // as nullopt, just like a missing one.
    if (RegGetValueW(HKEY_CURRENT_USER, kKeyPath, name.c_str(), RRF_RT_ANY, &type, &v, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return v;
}

std::optional<std::wstring> TRegistryKey::GetString(const std::wstring& name) {
    wchar_t buffer[512];
    DWORD size = sizeof buffer, type = 0;
    // RegGetValueW makes sure that the string is terminated. One that does not fit the 512
    // characters fails and gives nullopt.
    if (RegGetValueW(HKEY_CURRENT_USER, kKeyPath, name.c_str(), RRF_RT_REG_SZ, &type, buffer, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buffer);
}

// ---- UDP ----

TUdpPeer::TUdpPeer(uint16_t port) {
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Room for bursts of MIDI while the test is busy elsewhere.
    int size = 4 << 20;
    setsockopt(s_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Read back because with port 0 the system has chosen the number.
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

TUdpPeer::~TUdpPeer() { closesocket(s_); }

std::optional<std::string> TUdpPeer::Receive(TMillis timeout) {
    if (!WaitReadable(s_, timeout)) return std::nullopt;
    char buffer[64];
    const int n = recv(s_, buffer, sizeof buffer, 0);
    // Winsock reports a datagram longer than the buffer as an error, so it ends up here too. An
    // empty datagram gives an empty string, not nullopt.
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// The quiet time starts anew with each datagram, so this does not return while a sender keeps
// repeating faster than that.
std::vector<std::string> TUdpPeer::Drain(TMillis quiet) {
    std::vector<std::string> all;
    while (auto d = Receive(quiet)) all.push_back(*d);
    return all;
}

void TUdpPeer::SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

std::string Hex(const std::string& bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    // Unsigned, so that bytes from 0x80 up do not give a negative index: 0xB0 becomes d[11] and
    // d[0], "B0".
    for (unsigned char c : bytes) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::wstring WriteSimConfig(const std::vector<TSimDevice>& outputs, const std::vector<TSimDevice>& inputs) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    wchar_t file[MAX_PATH];
    // With 0 as the number the system picks an unused name and creates the file, so configurations
    // of several tests do not collide.
    GetTempFileNameW(dir, L"mls", 0, file);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    for (size_t i = 0; i < outputs.size(); ++i)
        f << "[out" << i << "]\nname=" << outputs[i].name << "\ntechnology=" << outputs[i].technology
          << "\nsend=127.0.0.1:" << outputs[i].port << "\n";
    for (size_t i = 0; i < inputs.size(); ++i)
        f << "[in" << i << "]\nname=" << inputs[i].name << "\nlisten=127.0.0.1:" << inputs[i].port << "\n";
    return file;
}

// ---- TCP client ----

TClient::TClient(uint16_t port, int receiveBuffer) {
    // The converter may not listen yet, so refused connections are retried with a fresh socket,
    // pausing 50 ms up to 100 times. If all fail, s_ stays invalid and Connected() is false.
    for (int attempt = 0; attempt < 100; ++attempt) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Set before connecting, because the TCP window is negotiated in the handshake.
        if (receiveBuffer > 0)
            setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBuffer), sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Otherwise small packets could be held back to be merged with later ones.
            BOOL noDelay = TRUE;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
            s_ = s;
            return;
        }
        closesocket(s);
        Sleep(50);
    }
}

TClient::~TClient() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
}

// The packet goes out exactly as it lies in memory, so TGainPacket must stay four bytes without
// padding.
void TClient::Send(const TGainPacket& p) { send(s_, reinterpret_cast<const char*>(&p), 4, 0); }

void TClient::SendRaw(const std::string& bytes) { send(s_, bytes.data(), static_cast<int>(bytes.size()), 0); }

std::optional<TGainPacket> TClient::Receive(TMillis timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // TCP keeps no message borders. With 6 unread bytes one packet is returned, and the other 2
    // wait in buffer_ for the rest; a time-out leaves them there as well.
    while (buffer_.size() - taken_ < 4) {
        const auto left = std::chrono::duration_cast<TMillis>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(s_, left)) return std::nullopt;
        char chunk[65536];
        const int n = recv(s_, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        // Taken bytes are dropped only when more data is read, so taking many packets from one
        // large chunk does not move the buffer each time.
        buffer_.erase(0, taken_);
        taken_ = 0;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
    TGainPacket p;
    memcpy(&p, buffer_.data() + taken_, 4);
    taken_ += 4;
    return p;
}

std::vector<TGainPacket> TClient::Receive(size_t count, TMillis timeout) {
    std::vector<TGainPacket> all;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (all.size() < count) {
        const auto left = std::chrono::duration_cast<TMillis>(end - std::chrono::steady_clock::now());
        // One deadline covers all packets. After it each call still gets 1 ms, so packets already
        // received are returned rather than lost.
        auto p = Receive(left.count() > 0 ? left : TMillis(1));
        if (!p) break;
        all.push_back(*p);
    }
    return all;
}

std::optional<std::string> TClient::ReceiveSome(size_t most, TMillis timeout) {
    // What is left over is returned at once, even if shorter than `most`. `most` must be above 0,
    // as a recv of 0 bytes would look like a close.
    if (buffer_.size() > taken_) {
        const std::string some = buffer_.substr(taken_, most);
        taken_ += some.size();
        return some;
    }
    if (!WaitReadable(s_, timeout)) return std::string();
    std::string some(most, '\0');
    const int n = recv(s_, some.data(), static_cast<int>(most), 0);
    if (n <= 0) return std::nullopt;
    some.resize(static_cast<size_t>(n));
    return some;
}

bool TClient::WaitClosed(TMillis timeout) {
    if (buffer_.size() > taken_) return false;
    if (!WaitReadable(s_, timeout)) return false;
    char c;
    // 0 is an orderly close and a negative result a reset; both count. If data came instead, one
    // byte of it is gone, so do not read packets after a false result.
    return recv(s_, &c, 1, 0) <= 0;
}

::testing::AssertionResult TClient::ExpectNothingPending() {
    // The connection delivers in order, so anything the converter sent earlier would arrive before
    // this answer.
    Send(protocol::MakeSyncRequest(1, 1));
    auto first = Receive();
    if (!first) return ::testing::AssertionFailure() << "no answer to the sync request";
    // The answer starts with the gain line of channel 1 (or, when the gain
    // table was busy, the patch line).
    if (!(first->Kind == 0x00 && first->B1 == 0x8F && first->B2 == 1) && !(first->Kind == 0x21 && first->B1 == 1))
        return ::testing::AssertionFailure()
               << "unexpected message " << Hex(std::string(reinterpret_cast<const char*>(&*first), 4));
    // Two more messages follow a gain line, but only one follows when the answer starts with the
    // patch line. They are taken so that the next Receive starts clean.
    const size_t rest = first->Kind == 0x21 ? 1 : 2;
    if (Receive(rest).size() != rest) return ::testing::AssertionFailure() << "sync answer incomplete";
    return ::testing::AssertionSuccess();
}

void TClient::Abort() {
    if (s_ == INVALID_SOCKET) return;
    // Lingering for 0 seconds makes closesocket drop unsent data and reset the connection instead
    // of closing it in order.
    linger l{1, 0};
    setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    closesocket(s_);
    // Keeps the destructor from closing the same handle again.
    s_ = INVALID_SOCKET;
}

// ---- the program ----

namespace {

// A null class or caption is not compared; found stays null until a window passes every test.
struct TFindData {
    DWORD pid;
    const wchar_t* cls;
    const wchar_t* caption;
    HWND found;
};

BOOL CALLBACK FindWindowOfProcess(HWND w, LPARAM lp) {
    auto* d = reinterpret_cast<TFindData*>(lp);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // TRUE goes on to the next top-level window; only a match returns FALSE, which ends the
    // enumeration.
    if (pid != d->pid) return TRUE;
    wchar_t text[256] = L"";
    if (d->cls) {
        GetClassNameW(w, text, 256);
        if (wcscmp(text, d->cls) != 0) return TRUE;
    }
    if (d->caption) {
        // A dialog has its caption from its creation on, before its controls
        // are made and set; it is shown once they are.
        if (!IsWindowVisible(w)) return TRUE;
        GetWindowTextW(w, text, 256);
        if (wcscmp(text, d->caption) != 0) return TRUE;
    }
    d->found = w;
    return FALSE;
}

// Wine shows the Unix root as drive Z:, so /opt/a.exe becomes Z:\opt\a.exe. Characters are widened
// one by one, so the path should be ASCII.
std::wstring MidlarkPath(const std::string& unix = MIDLARK_EXE) {
    std::wstring path = L"Z:";
    for (char c : unix) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

}  // namespace

COLORREF ScreenPixel(HWND w, int x, int y) {
    POINT p{x, y};
    ClientToScreen(w, &p);
    // Copied from the screen: what the X server shows, not a window's own DC.
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, 1, 1);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, 1, 1, screen, p.x, p.y, SRCCOPY);
    const COLORREF c = GetPixel(mem, 0, 0);
    // A bitmap cannot be deleted properly while it is selected into a DC, so the old one goes back
    // first.
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return c;
}

HWND FindProcessWindow(DWORD pid, const std::wstring& caption, TMillis timeout) {
    TFindData d{pid, nullptr, caption.c_str(), nullptr};
    WaitUntil(
        [&] {
            EnumWindows(FindWindowOfProcess, reinterpret_cast<LPARAM>(&d));
            return d.found != nullptr;
        },
        timeout);
    return d.found;
}

TMidlark::TMidlark(const std::wstring& simConfig) : TMidlark(simConfig, MIDLARK_EXE) {}

TMidlark::TMidlark(const std::wstring& simConfig, const std::string& program) {
    // Wine without a window manager waits up to 2 s for each hidden window
    // to be withdrawn; the converter's windows are left unmanaged instead.
    static const bool unmanaged = [] {
        const wchar_t key[] = L"Software\\Wine\\AppDefaults\\Midlark.exe\\X11 Driver";
        const wchar_t no[] = L"N";
        return RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Managed", REG_SZ, no, sizeof no) == ERROR_SUCCESS;
    }();
    (void)unmanaged;
    // The child inherits a copy of the environment when it is created, so this must come before
    // CreateProcessW.
    SetEnvironmentVariableW(L"TOLVANE_MIDI_SIM", simConfig.c_str());
    std::wstring cmd = L"\"" + MidlarkPath(program) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // CreateProcessW may write into the command line, hence the modifiable string. On failure the
    // handles stay null, and Running() is false.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return;
    TFindData d{pi_.dwProcessId, kMainFormClass, nullptr, nullptr};
    WaitUntil(
        [&] {
            EnumWindows(FindWindowOfProcess, reinterpret_cast<LPARAM>(&d));
            // A program that ends during its start also ends the wait, instead of using up the 20
            // s.
            return (d.found != nullptr && IsWindowVisible(d.found)) || !Running();
        },
        20s);
    window_ = d.found;
    // Visible is not yet started: a minimized start first shows its window
    // out of sight to paint it. The start is over when the program first
    // waits for input (bounded: some tests keep its thread busy).
    if (window_) WaitForInputIdle(pi_.hProcess, tolvane::test::ScaledMillis(20s));
}

TMidlark::~TMidlark() {
    if (pi_.hProcess) {
        if (Running()) {
            // Only when a test failed to close it.
            if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
            // Ended by force if it hangs, so that it does not hold ports and settings into the
            // next test.
            if (WaitForSingleObject(pi_.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(pi_.hProcess, 99);
        }
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
    }
}

bool TMidlark::Running() const { return pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> TMidlark::Close(TMillis timeout) {
    if (!window_) return std::nullopt;
    // Posted, not sent, so a converter that is busy cannot block the test; the wait below sets the
    // limit.
    PostMessageW(window_, WM_CLOSE, 0, 0);
    return WaitEnd(timeout);
}

std::optional<DWORD> TMidlark::WaitEnd(TMillis timeout) {
    if (!pi_.hProcess) return std::nullopt;
    // nullopt means still running; an exit code of 0 is a real result.
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(tolvane::test::ScaledWait(timeout).count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
}

std::wstring TMidlark::Caption() const {
    wchar_t text[256] = L"";
    DWORD_PTR r;
    // The time limit keeps a hung converter from hanging the test; the text then stays empty.
    SendMessageTimeoutW(window_, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text), SMTO_BLOCK, 5000, &r);
    return text;
}

std::wstring TMidlark::ControlText(int id) const {
    HWND c = Control(id);
    DWORD_PTR len = 0;
    SendMessageTimeoutW(c, WM_GETTEXTLENGTH, 0, 0, SMTO_BLOCK, 5000, &len);
    // Room for the terminator, which the count returned by WM_GETTEXT leaves out; the resize below
    // trims to that count.
    std::wstring text(len + 1, L'\0');
    DWORD_PTR r = 0;
    SendMessageTimeoutW(c, WM_GETTEXT, len + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_BLOCK, 5000, &r);
    text.resize(r);
    return text;
}

// Relies on the label ids being consecutive, with k starting at 1.
std::wstring TMidlark::Label(int k) const { return ControlText(idLabel1 + k - 1); }

std::wstring TMidlark::Log() const { return ControlText(idMemo1); }

bool TMidlark::LogContains(const std::wstring& text) const { return Log().find(text) != std::wstring::npos; }

std::wstring TMidlark::StatusPanel(int panel) const {
    // The text is copied into memory of the converter's process and read back.
    HWND bar = Control(idStatusBar1);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pi_.dwProcessId);
    if (!process) return L"?";
    constexpr size_t kChars = 512;
    void* remote = VirtualAllocEx(process, nullptr, kChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE);
    std::wstring text;
    if (remote) {
        DWORD_PTR r = 0;
        // Windows does not carry this message's pointer over to another process, hence the remote
        // buffer. The message names no buffer size either, so a panel's text must fit in kChars.
        SendMessageTimeoutW(bar, SB_GETTEXTW, static_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(remote),
                            SMTO_BLOCK, 5000, &r);
        wchar_t buffer[kChars] = L"";
        SIZE_T read = 0;
        ReadProcessMemory(process, remote, buffer, sizeof buffer, &read);
        buffer[kChars - 1] = L'\0';
        text = buffer;
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return text;
}

void TMidlark::Command(int id, int code) {
    // Returns before the command is handled, so wait for its effect. Posting also keeps the test
    // going when the command opens a modal dialog.
    PostMessageW(window_, WM_COMMAND, MAKEWPARAM(id, code), reinterpret_cast<LPARAM>(Control(id)));
}

void TMidlark::Click(int buttonId) { Command(buttonId, BN_CLICKED); }

}  // namespace tolvane::converter::test
