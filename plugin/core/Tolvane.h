// Tolvane: the plug-in's client of the converter. It turns the plug-in's
// requests into GainProtocol packets and received packets into changes of
// the state block and the gain window. The socket and the hidden client
// window are behind IClientLink, so the protocol side is platform-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "GainProtocol.h"
#include "gainVars.h"

namespace tolvane::plugin {

// Window messages of the client window.
inline constexpr uint32_t WM_GAIN_REQUEST = 0x437;  // WM_USER + 55
inline constexpr uint32_t WM_GAIN_SOCKET = 0x438;   // WM_USER + 56

// Request codes (wParam of WM_GAIN_REQUEST); 1..72 is a channel's gain request.
enum : uint32_t {
    grDump = 258,
    grReconnect = 260,
    grStereoLink = 261,
    grLabel = 262,
    grRecallSafe = 263,
    grPhantom = 264,
    grCloseWindow = 513,
    grPreset = 514,
    grBlockAssign = 515,
    grPatchInfo = 516,
    grBlockAssignQuiet = 517,
};

inline constexpr char16_t kStatusConnected[] = u"CONNECTED";
inline constexpr char16_t kStatusNoServer[] = u"COULD NOT FIND SERVER";
inline constexpr char16_t kStatusMidiOk[] = u"MIDI ok";
inline constexpr char16_t kStatusMidiFailure[] = u"MIDI FAILURE. CHECK MIDLARK.EXE";

// The socket and the client window as the client uses them. Every call
// comes on the thread that owns the client window.
class IClientLink {
public:
    virtual ~IClientLink() = default;
    virtual bool HasSocket() const = 0;
    // Creates a socket and connects, blocking the calling thread until the
    // platform answers, but at most two seconds; on success asks for read,
    // write and close notifications. False when anything failed: after a
    // refusal the socket may stay open until the next close, a connect left
    // unanswered is given up and its socket closed.
    virtual bool Connect(const std::string& address, uint16_t port) = 0;
    virtual bool Send(const protocol::TGainPacket& p) = 0;
    // Shuts the connection down both ways, waits 200 ms and closes the socket.
    virtual void ShutdownAndClose() = 0;
    // Closes the socket at once (the peer has gone).
    virtual void Close() = 0;
    // Posts a request to the client window; it runs later on the same thread.
    // False when it could not be queued.
    virtual bool PostRequest(uint32_t code, intptr_t param) = 0;
};

// Conversions between 8-bit text in the system code page and UTF-16.
struct TCodePage {
    std::function<std::string(const std::u16string&)> Narrow;
    std::function<std::u16string(const std::string&)> Widen;
};
// Byte n is U+00nn and back (characters above U+00FF become '?').
TCodePage Latin1CodePage();

// What the client asks of the plug-in around it.
struct TClientHooks {
    std::function<void()> ShowGainWindow;
    std::function<void()> CloseGainWindow;
};

class TTolvane {
public:
    using TLinkFactory = std::function<std::unique_ptr<IClientLink>(TTolvane&)>;

    // Sets the first-load flag, creates the link (client window, socket
    // library) and pushes the block to the window; does not connect.
    TTolvane(TPluginState& state, const TLinkFactory& makeLink, TCodePage codePage, TClientHooks hooks);
    // Sends the disconnect notice and closes the socket, then frees the link.
    ~TTolvane();
    TTolvane(const TTolvane&) = delete;
    TTolvane& operator=(const TTolvane&) = delete;

    void ConnectClient();
    void ReConnectclient();
    void SendDisconnect();
    void SockInfo();

    // A request of the client window (posted or run synchronously).
    void HandleRequest(uint32_t code, intptr_t param);
    // Queues a request for the client window. Dump requests are merged: one
    // dump, run after the last of them, answers every dump request queued
    // before it, so that a peer flooding dump requests cannot stall the thread.
    void PostRequest(uint32_t code, intptr_t param);

    // Socket notifications of the current socket.
    void OnReceived(const uint8_t* data, std::size_t size);
    void OnWriteReady();
    void OnConnectionLost();

    // Senders.
    void sendPatchInfo(int ch);
    void send_phantom(int ch);
    void Set_Link(int ch, int state);
    void Set_lock(int ch, int state);
    void Set_Label(int ch);
    void SendPreset(int preset);
    void fill_block(int first, int assignment, bool send);

    void DumpToServer(bool force);
    void PushBlockToWindow();

private:
    bool Connected() const { return state_.ConnectionState == csConnected; }
    bool Send(const protocol::TGainPacket& p);
    void GainRequest(int ch, uint8_t step);
    void ClientDaten(const protocol::TGainPacket& p);
    IGainWindow* Window() const { return state_.Window.get(); }

    TPluginState& state_;
    TCodePage codePage_;
    TClientHooks hooks_;
    std::unique_ptr<IClientLink> link_;
    bool connectPending_ = false;
    // The serial number carried by the latest queued dump request (a dump
    // request without one, run directly, always dumps), and whether it is
    // still the last request queued, so that a new one is merged into it.
    uint32_t dumpSerial_ = 0;
    bool dumpQueuedLast_ = false;
    // Reassembly of the byte stream into 4-byte packets, however TCP splits it.
    uint8_t rx_[4] = {};
    std::size_t rxCount_ = 0;
    protocol::TLabelBuilder labelBuffer_;
    protocol::TPresetNameBuilder presetBuffer_;
};

}  // namespace tolvane::plugin
