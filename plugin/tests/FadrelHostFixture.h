// The host side of the tests on the real Fadrel.dll: a host record, the
// library loaded by name, the host's message loop and a converter played
// over TCP.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "SACDefinitions.h"

using tolvane::plugin::TSAC_DATA;

namespace fadrel_host {

using FxInitProc = int32_t(WINAPI*)(void*);
using FxMainHandlerProc = void(WINAPI*)(uint32_t);
using FxProcessBufferProc = void(WINAPI*)(int32_t, int32_t);
using FxChangePositionProc = void(WINAPI*)();

// FxMainHandler takes one of these codes and nothing else; a command's arguments and results
// travel in the host record that FxInit was given.
enum : uint32_t { fcShutdown = 1, fcShowWindow = 6, fcHideWindow = 7, fcOpen = 8, fcClose = 9,
                  fcLoadData = 10, fcSaveData = 11, fcDefaultData = 12 };

using Bytes = std::vector<uint8_t>;

// Writes the value low byte first: 400 (0x190) becomes 90 01 00 00. Going byte by byte allows
// unaligned offsets such as 0x622, and shifting as unsigned keeps negative values well defined.
// There is no bounds check, so off + 4 must not exceed the block's size.
inline void Put32(Bytes& b, std::size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
inline int32_t Get32(const Bytes& b, std::size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(b[off + i]) << (8 * i);
    return static_cast<int32_t>(v);
}
inline std::string Short(const Bytes& b, std::size_t off, std::size_t cap) {
    const std::size_t n = b[off] < cap ? b[off] : cap;
    return std::string(reinterpret_cast<const char*>(b.data() + off + 1), n);
}

// Plays the converter: one listener on a free port, one accepted client at a
// time, polled from the host's message loop.
class FakeConverter {
public:
    explicit FakeConverter(uint32_t address = INADDR_LOOPBACK) {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        // Port 0 lets the system pick a free port; getsockname reads the choice back so that
        // BlockFor can write it into a block.
        sa.sin_port = 0;
        bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listener_, 4);
        int len = sizeof sa;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        u_long nb = 1;
        // Without this, accept in Poll would block the thread that also runs the message loop, and
        // the plug-in could not make progress.
        ioctlsocket(listener_, FIONBIO, &nb);
    }
    ~FakeConverter() {
        DropClient();
        StopListening();
    }
    uint16_t Port() const { return port_; }

    // Takes a client if there is none, then reads until nothing is waiting. It has to be called
    // repeatedly, which Pump does when it is given the converter. A further client stays in the
    // listen queue until DropClient is called.
    void Poll() {
        if (client_ == INVALID_SOCKET && listener_ != INVALID_SOCKET) {
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s != INVALID_SOCKET) {
                u_long nb = 1;
                ioctlsocket(s, FIONBIO, &nb);
                client_ = s;
                ++accepted;
                peerClosed = false;
            }
        }
        if (client_ == INVALID_SOCKET) return;
        char buf[4096];
        for (;;) {
            const int n = recv(client_, buf, sizeof buf, 0);
            if (n > 0) {
                received.insert(received.end(), buf, buf + n);
                continue;
            }
            // Zero bytes means that the peer closed in an orderly way; a negative result, usually
            // just "nothing waiting", leaves the flag alone. What came before the close is already
            // in received by then.
            if (n == 0) peerClosed = true;
            break;
        }
    }
    // The client socket does not block, so the whole block must fit the send buffer at once or the
    // check fails. A failed ASSERT leaves only this helper; the calling test runs on.
    void Send(const Bytes& b) {
        ASSERT_NE(client_, INVALID_SOCKET);
        ASSERT_EQ(send(client_, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0),
                  static_cast<int>(b.size()));
    }
    // Resetting the handle keeps the destructor from closing it twice and lets Poll accept the
    // next client.
    void DropClient() {
        if (client_ != INVALID_SOCKET) closesocket(client_);
        client_ = INVALID_SOCKET;
    }
    void StopListening() {
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
    bool HasClient() const { return client_ != INVALID_SOCKET; }

    // Grows over the whole life of the converter, across clients as well; a test that wants just
    // the next bytes clears it first.
    Bytes received;
    int accepted = 0;
    bool peerClosed = false;

private:
    SOCKET listener_ = INVALID_SOCKET;
    SOCKET client_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

class Host : public ::testing::Test {
protected:
    HMODULE dll = nullptr;
    FxInitProc FxInit = nullptr;
    FxMainHandlerProc FxMainHandler = nullptr;
    FxProcessBufferProc FxProcessBuffer = nullptr;
    FxChangePositionProc FxChangePosition = nullptr;
    // Its address goes to FxInit and later calls pass no pointer, so it has to stay in place as
    // long as the library is in use.
    TSAC_DATA record{};
    HWND mainWindow = nullptr;
    Bytes buffer = Bytes(1615, 0);
    // Set by a test that sends fcShutdown itself, so that TearDown does not send it a second time.
    bool shutDown = false;

    void SetUp() override {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        mainWindow = CreateWindowExW(0, L"STATIC", L"Host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr,
                                     nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(mainWindow, nullptr);
        dll = LoadLibraryW(L"Fadrel.dll");
        ASSERT_NE(dll, nullptr);
        FxInit = reinterpret_cast<FxInitProc>(reinterpret_cast<void*>(GetProcAddress(dll, "FxInit")));
        FxMainHandler = reinterpret_cast<FxMainHandlerProc>(reinterpret_cast<void*>(GetProcAddress(dll, "FxMainHandler")));
        FxProcessBuffer = reinterpret_cast<FxProcessBufferProc>(reinterpret_cast<void*>(GetProcAddress(dll, "FxProcessBuffer")));
        FxChangePosition = reinterpret_cast<FxChangePositionProc>(reinterpret_cast<void*>(GetProcAddress(dll, "FxChangePosition")));
        ASSERT_TRUE(FxInit && FxMainHandler && FxProcessBuffer && FxChangePosition);
        // By ordinal as well.
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(4))), reinterpret_cast<void*>(FxInit));
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(1))), reinterpret_cast<void*>(FxChangePosition));

        record.FX_hWndMain = mainWindow;
        record.FX_IQSSysFont = GetStockObject(DEFAULT_GUI_FONT);
        // Copies 38 characters without a terminator. The text is longer than the plug-in's own
        // title, so remains of it would show in the comparison of all 48 bytes.
        std::memcpy(record.FX_Title, "An old title left by another plug-in!!", 38);
        record.FX_PlugInIndex = 2;
        ASSERT_EQ(FxInit(&record), 0);
    }

    // Also runs when SetUp stopped at a failed ASSERT, hence the null checks. The shutdown command
    // and the remaining messages must come before FreeLibrary, while the plug-in's code is still
    // mapped.
    void TearDown() override {
        if (FxMainHandler && !shutDown) FxMainHandler(fcShutdown);
        Pump([] { return false; }, 50);
        if (dll) FreeLibrary(dll);
        if (mainWindow) DestroyWindow(mainWindow);
        WSACleanup();
    }

    // Runs the host's message loop until pred holds or the time is up.
    bool Pump(const std::function<bool()>& pred, int timeoutMs = 5000, FakeConverter* conv = nullptr) {
        // Each round empties the message queue, polls the converter and then tests pred; the time
        // is looked at last, so even a zero or negative timeout gives one full round. A pred that
        // is always false simply runs the loop for the given time.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (conv) conv->Poll();
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            // Wakes after 5 ms even without a message, because data for the polled converter
            // sockets does not wake this wait.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    }

    // Returns a copy of the member buffer. For a refused slot that is whatever the buffer held
    // before, which a test can use to see that nothing was written.
    Bytes Save(uint32_t slot = 0) {
        record.FX_Handler_DWord_Param1 = slot;
        record.FX_Handler_Ptr_Param1 = buffer.data();
        FxMainHandler(fcSaveData);
        return buffer;
    }

    uint32_t Load(Bytes block, uint32_t size = 1615, uint32_t slot = 0) {
        // Makes the memory larger than the 1615 bytes announced. The block is a local copy that is
        // gone after the return, so the plug-in cannot keep the pointer.
        block.resize(2000);
        record.FX_Handler_DWord_Param1 = slot;
        record.FX_Handler_DWord_Param2 = size;
        // Neither result the tests expect (0 accepted, 1 refused), so a handler that leaves the
        // field unwritten is noticed.
        record.FX_Handler_DWord_Param3 = 99;
        record.FX_Handler_Ptr_Param1 = block.data();
        FxMainHandler(fcLoadData);
        return record.FX_Handler_DWord_Param3;
    }

    // A block for this converter: its port, and channels 1..24 assigned to
    // the S-16 (blocks 1, 2) and the RGC (block 3).
    Bytes BlockFor(const FakeConverter& conv) {
        Bytes b = Save();
        Put32(b, 0x622, conv.Port());
        for (int ch = 1; ch <= 24; ++ch) {
            // Four bytes per channel for the device and one for the channel on it. Channel 20 gets
            // 3 at 0x3E0 + 76 and 20 - 16 = 4 at 0x500 + 19.
            Put32(b, 0x3E0 + 4 * (ch - 1), ch <= 16 ? 2 : 3);
            b[0x500 + ch - 1] = static_cast<uint8_t>(ch <= 16 ? ch : ch - 16);
        }
        // Block 3 has index 2, and 2 * 4 bytes gives the offset 8.
        Put32(b, 0x548 + 8, 4);
        return b;
    }

    // Loads the block and waits until the dump of `count` channels arrived.
    void ConnectAndDump(FakeConverter& conv, Bytes block, int count = 24) {
        // A dump has three 4-byte packets per channel, so 24 channels make 288 bytes. Bytes from
        // an earlier dump count too: without clearing received first, a second call would return
        // at once.
        ASSERT_EQ(Load(block), 0u);
        ASSERT_TRUE(Pump([&] { return conv.received.size() >= std::size_t(12 * count); }, 5000, &conv));
    }

    static BOOL CALLBACK FindGainWindow(HWND h, LPARAM p) {
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (std::wstring(cls) != L"TTolvaneDuvo") return TRUE;
        *reinterpret_cast<HWND*>(p) = h;
        return FALSE;
    }

    // The gain window of this host (made on this thread).
    HWND GainWindow() {
        HWND found = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), &FindGainWindow, reinterpret_cast<LPARAM>(&found));
        return found;
    }

    std::wstring StatusText(int panel) {
        HWND w = GainWindow();
        if (!w) return L"<no window>";
        HWND sb = FindWindowExW(w, nullptr, STATUSCLASSNAMEW, nullptr);
        if (!sb) return L"<no status bar>";
        const auto len = LOWORD(SendMessageW(sb, SB_GETTEXTLENGTHW, panel, 0));
        // SB_GETTEXTW also writes a terminator, hence the extra character, which is cut off again
        // below.
        std::wstring text(len + 1, L'\0');
        SendMessageW(sb, SB_GETTEXTW, panel, reinterpret_cast<LPARAM>(text.data()));
        text.resize(len);
        return text;
    }

    std::wstring Caption() {
        wchar_t text[128] = {};
        GetWindowTextW(GainWindow(), text, 128);
        return text;
    }
};

inline Bytes Packet(int k, int b1, int b2, int b3) {
    return Bytes{uint8_t(k), uint8_t(b1), uint8_t(b2), uint8_t(b3)};
}

// The index counts packets, not bytes: index 24 starts at byte 96. The stream must already hold
// the whole packet, so check its size first.
inline Bytes PacketAt(const Bytes& stream, std::size_t index) {
    return Bytes(stream.begin() + 4 * index, stream.begin() + 4 * index + 4);
}

}  // namespace fadrel_host

using namespace fadrel_host;
