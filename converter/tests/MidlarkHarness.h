// Test harness for the converter program: runs the real Midlark.exe with its
// own registry contents and a loopback MIDI configuration, plays the MIDI
// units over UDP and the plug-ins over TCP, reads the window's controls and
// closes it the way a user does.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GainProtocol.h"

namespace tolvane::converter::test {

using namespace std::chrono_literals;
using TMillis = std::chrono::milliseconds;

// Polls the condition until it holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, TMillis timeout = 10s);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// The converter's settings key: wiped for each test, and what was there
// before the tests is put back at the end.
class TRegistryKey {
public:
    static void Backup();
    static void Restore();
    static void Delete();
    static void Create();
    static void SetDword(const std::wstring& name, DWORD value);
    static void SetString(const std::wstring& name, const std::wstring& value);
    static std::optional<DWORD> GetDword(const std::wstring& name);
    static std::optional<std::wstring> GetString(const std::wstring& name);
};

// A UDP socket of the test: the far end of a simulated MIDI device.
class TUdpPeer {
public:
    explicit TUdpPeer(uint16_t port = 0);  // 0: any free port
    ~TUdpPeer();
    TUdpPeer(const TUdpPeer&) = delete;
    TUdpPeer& operator=(const TUdpPeer&) = delete;
    uint16_t Port() const { return port_; }
    // The next datagram (its bytes), or nullopt after the time-out.
    std::optional<std::string> Receive(TMillis timeout = 5s);
    // Datagrams until none arrives for `quiet`.
    std::vector<std::string> Drain(TMillis quiet = 300ms);
    void SendTo(uint16_t port, const std::string& bytes);

private:
    SOCKET s_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

std::string Bytes(std::initializer_list<int> b);
std::string Hex(const std::string& bytes);

// A loopback MIDI configuration file.
struct TSimDevice {
    std::string name;
    std::string technology = "port";  // outputs only
    uint16_t port = 0;                // send= for outputs, listen= for inputs
};
std::wstring WriteSimConfig(const std::vector<TSimDevice>& outputs, const std::vector<TSimDevice>& inputs);

// A plug-in's connection to the converter.
class TClient {
public:
    // receiveBuffer: the socket's receive buffer in bytes (0: the system's).
    explicit TClient(uint16_t port, int receiveBuffer = 0);
    ~TClient();
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;
    bool Connected() const { return s_ != INVALID_SOCKET; }
    void Send(const protocol::TGainPacket& p);
    void SendRaw(const std::string& bytes);
    // The next message, or nullopt when none comes in time or the converter closed.
    std::optional<protocol::TGainPacket> Receive(TMillis timeout = 5s);
    std::vector<protocol::TGainPacket> Receive(size_t count, TMillis timeout = 5s);
    // At most `most` bytes, as they come (what Receive left over first):
    // empty when none came in time, nullopt when the converter closed.
    std::optional<std::string> ReceiveSome(size_t most, TMillis timeout = 5s);
    // True when the converter closed the connection (no more data) in time.
    bool WaitClosed(TMillis timeout = 5s);
    // Makes sure nothing else is waiting: asks for channel 1's patch line
    // and checks that the answer is the next thing to arrive.
    ::testing::AssertionResult ExpectNothingPending();
    void Abort();  // closes with a reset

private:
    SOCKET s_ = INVALID_SOCKET;
    std::string buffer_;  // received bytes not yet taken
    size_t taken_ = 0;
};

// The converter program, started with the loopback configuration.
class TMidlark {
public:
    explicit TMidlark(const std::wstring& simConfig);
    // Another build of the program (its Unix path), e.g. one with test options.
    TMidlark(const std::wstring& simConfig, const std::string& program);
    ~TMidlark();
    TMidlark(const TMidlark&) = delete;
    TMidlark& operator=(const TMidlark&) = delete;

    HWND Window() const { return window_; }
    bool Running() const;
    // Posts WM_CLOSE and waits for the program to end; its exit code.
    std::optional<DWORD> Close(TMillis timeout = 10s);
    // Waits for the program to end by itself; its exit code.
    std::optional<DWORD> WaitEnd(TMillis timeout);

    std::wstring Caption() const;
    std::wstring ControlText(int id) const;
    HWND Control(int id) const { return GetDlgItem(window_, id); }
    std::wstring Label(int k) const;  // Label1..Label16
    std::wstring Log() const;
    bool LogContains(const std::wstring& text) const;
    std::wstring StatusPanel(int panel) const;
    void Command(int id, int code = 0);  // WM_COMMAND as from a control or the menu
    void Click(int buttonId);

private:
    PROCESS_INFORMATION pi_{};
    HWND window_ = nullptr;
};

// The colour of a client pixel of `w` as the screen shows it.
COLORREF ScreenPixel(HWND w, int x, int y);

// Finds a shown top-level window of the process with the caption.
HWND FindProcessWindow(DWORD pid, const std::wstring& caption, TMillis timeout = 5s);

}  // namespace tolvane::converter::test
