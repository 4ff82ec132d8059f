#include "TolvaneLink.h"
#include "PluginGuard.h"

#include <ws2tcpip.h>

namespace tolvane::plugin {

namespace {

constexpr wchar_t kClientWindowClass[] = L"TTolvaneClientWindow";

// How long the host's window thread waits for the converter's computer to
// answer a connect. One that is switched off, or a firewall that drops the
// request, never answers; the platform would give up only after about 20
// seconds, and the host's whole interface would stand still meanwhile.
constexpr long kConnectWaitMs = 2000;

// None: no answer within the wait (or the wait itself failed).
enum class TConnectAnswer { Accepted, Failed, None };

// Connects s to sa, waiting for the platform's answer at most kConnectWaitMs.
// The wait handles no window message, so nothing re-enters the client; the
// socket is blocking again afterwards.
TConnectAnswer ConnectWithin(SOCKET s, const sockaddr_in& sa) {
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) == SOCKET_ERROR) return TConnectAnswer::Failed;
    TConnectAnswer answer = TConnectAnswer::Accepted;
    if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            answer = TConnectAnswer::Failed;
        } else {
            fd_set done, failed;
            FD_ZERO(&done);
            FD_ZERO(&failed);
            FD_SET(s, &done);
            FD_SET(s, &failed);
            timeval wait{kConnectWaitMs / 1000, (kConnectWaitMs % 1000) * 1000};
            const int n = select(0, nullptr, &done, &failed, &wait);
            int error = 0;
            int size = sizeof error;
            if (n <= 0)
                answer = TConnectAnswer::None;
            else if (FD_ISSET(s, &failed) ||
                     getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0 || error != 0)
                answer = TConnectAnswer::Failed;
        }
    }
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    return answer;
}

}  // namespace

TTolvaneLink::TTolvaneLink(TTolvane& owner, HINSTANCE module) : owner_(owner), module_(module) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (!GetClassInfoExW(module_, kClientWindowClass, &wc)) {
        wc = WNDCLASSEXW{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TTolvaneLink::meLoop;
        wc.hInstance = module_;
        wc.lpszClassName = kClientWindowClass;
        RegisterClassExW(&wc);
    }
    window_ = CreateWindowExW(0, kClientWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module_, this);
    WSADATA data;
    socketLibrary_ = WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

TTolvaneLink::~TTolvaneLink() {
    if (socket_ != INVALID_SOCKET) ForgetSocket();
    if (socketLibrary_) WSACleanup();
    if (window_) {
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }
    UnregisterClassW(kClientWindowClass, module_);
}

bool TTolvaneLink::Connect(const std::string& address, uint16_t port) {
    if (socket_ != INVALID_SOCKET) ForgetSocket();
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
    switch (ConnectWithin(socket_, sa)) {
    case TConnectAnswer::Accepted: break;
    case TConnectAnswer::Failed: return false;  // the socket stays open until the next close
    case TConnectAnswer::None:
        // Given up: closed now, so that a late answer cannot connect it.
        ForgetSocket();
        return false;
    }
    return WSAAsyncSelect(socket_, window_, WM_GAIN_SOCKET, FD_READ | FD_WRITE | FD_CLOSE) != SOCKET_ERROR;
}

bool TTolvaneLink::Send(const protocol::TGainPacket& p) {
    if (socket_ == INVALID_SOCKET) return false;
    const char bytes[4] = {static_cast<char>(p.Kind), static_cast<char>(p.B1), static_cast<char>(p.B2),
                           static_cast<char>(p.B3)};
    return send(socket_, bytes, 4, 0) == 4;
}

void TTolvaneLink::ShutdownAndClose() {
    if (socket_ == INVALID_SOCKET) return;
    shutdown(socket_, SD_BOTH);
    Sleep(200);
    ForgetSocket();
}

void TTolvaneLink::Close() {
    if (socket_ != INVALID_SOCKET) ForgetSocket();
}

void TTolvaneLink::ForgetSocket() {
    WSAAsyncSelect(socket_, window_, 0, 0);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
    // Notifications still queued belong to the closed socket; a new socket may
    // get the same handle value.
    MSG msg;
    while (window_ && PeekMessageW(&msg, window_, WM_GAIN_SOCKET, WM_GAIN_SOCKET, PM_REMOVE)) {
    }
}

bool TTolvaneLink::PostRequest(uint32_t code, intptr_t param) {
    return window_ && PostMessageW(window_, WM_GAIN_REQUEST, code, param) != FALSE;
}

void TTolvaneLink::ReadAvailable(bool untilClosed) {
    uint8_t buffer[4096];
    while (socket_ != INVALID_SOCKET) {
        const int n = recv(socket_, reinterpret_cast<char*>(buffer), sizeof buffer, 0);
        if (n > 0) {
            owner_.OnReceived(buffer, static_cast<std::size_t>(n));
            if (!untilClosed) return;  // a further read notification follows when more is there
            continue;
        }
        if (n == 0) owner_.OnConnectionLost();
        else if (untilClosed) owner_.OnConnectionLost();
        return;  // SOCKET_ERROR on a read notification: nothing to read now
    }
}

void TTolvaneLink::OnSocketEvent(SOCKET s, WORD event) {
    if (s != socket_ || socket_ == INVALID_SOCKET) return;
    switch (event) {
    case FD_READ: ReadAvailable(false); break;
    case FD_WRITE: owner_.OnWriteReady(); break;
    case FD_CLOSE: ReadAvailable(true); break;  // what the peer sent before closing, then the close
    default: break;
    }
}

LRESULT CALLBACK TTolvaneLink::meLoop(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    auto* self = reinterpret_cast<TTolvaneLink*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && (msg == WM_GAIN_REQUEST || msg == WM_GAIN_SOCKET)) {
        // Nothing may escape a window procedure; after an exception the request is dropped.
        tolvane::plugin::GuardedProcedure([&] {
            if (msg == WM_GAIN_REQUEST)
                self->owner_.HandleRequest(static_cast<uint32_t>(wParam), static_cast<intptr_t>(lParam));
            else
                self->OnSocketEvent(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam));
        });
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace tolvane::plugin
