// The converter client's Win32 side: its hidden message window (meLoop), the
// socket library and the one TCP socket with its notifications.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "Tolvane.h"

namespace tolvane::plugin {

class TTolvaneLink final : public IClientLink {
public:
    // Creates the client window and starts the socket library (version 1.1).
    TTolvaneLink(TTolvane& owner, HINSTANCE module);
    // Closes a socket that is still open, ends the socket library use and
    // destroys the client window.
    ~TTolvaneLink() override;
    TTolvaneLink(const TTolvaneLink&) = delete;
    TTolvaneLink& operator=(const TTolvaneLink&) = delete;

    bool HasSocket() const override { return socket_ != INVALID_SOCKET; }
    bool Connect(const std::string& address, uint16_t port) override;
    bool Send(const protocol::TGainPacket& p) override;
    void ShutdownAndClose() override;
    void Close() override;
    bool PostRequest(uint32_t code, intptr_t param) override;

private:
    static LRESULT CALLBACK meLoop(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void OnSocketEvent(SOCKET s, WORD event);
    void ReadAvailable(bool untilClosed);
    // Stops the notifications of the socket, drops those already queued and
    // closes it.
    void ForgetSocket();

    TTolvane& owner_;
    HINSTANCE module_;
    HWND window_ = nullptr;
    SOCKET socket_ = INVALID_SOCKET;
    bool socketLibrary_ = false;
};

}  // namespace tolvane::plugin
