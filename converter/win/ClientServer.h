// The converter's TCP server: a listening socket with an accepting thread,
// and one thread per connection that reads whole 4-byte messages and hands
// them to the owner's events (ServerConnect, ServerExecute, ServerDisconnect,
// ServerException), each called in the connection's own thread, and that
// sends on what its client could not take at once.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "GainProtocol.h"
#include "OutgoingQueue.h"

namespace tolvane::converter {

// One accepted connection. Any thread may write to it or disconnect it;
// what the socket does not take at once waits in the connection's outgoing
// queue, and the connection's own thread hands it on as the client reads.
// A write never waits for the client: one that finds the queue without room
// for its messages (the memory bound) drops the client as not keeping up,
// and a client that takes nothing for the queue's stall limit is dropped as
// not reading. A client that stays connected thus gets every message in
// order. Only its own thread reads and, at its end, closes the socket.
class TConnection {
public:
    // Why the converter dropped a client.
    enum class TDrop { None, NotReading, NotKeepingUp };

    // queueCapacity: messages that may wait for the client (TOutgoingQueue).
    TConnection(SOCKET s, std::wstring peerIP, size_t queueCapacity = TOutgoingQueue::kCapacity);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    const std::wstring& PeerIP() const { return peerIP_; }
    bool Connected() const { return open_; }
    TDrop Dropped() const { return dropped_; }

    // Queues whole messages and hands the socket what it takes now; never
    // waits. False when the connection is closed, or is dropped now.
    bool Write(const protocol::TGainPacket& p);
    bool Write(const std::vector<protocol::TGainPacket>& lines);
    // Ends the connection: reading stops; what is already queued still goes
    // out for a short while (the connection's own thread, in Finish).
    void Disconnect();

    // Waits for at least one whole message and takes every whole message
    // that has arrived; the bytes of a message that is not complete yet stay
    // for the next call. While it waits it hands queued bytes to the socket
    // and drops a client that stopped reading. False at the end of the
    // connection; *error then holds the error text, empty when the peer or
    // this side closed it.
    bool Read(std::vector<protocol::TGainPacket>* messages, std::wstring* error);

    // The connection's own thread, once reading has ended: gives the socket
    // what is still queued (not for a dropped client) for at most kFlushGrace.
    void Finish();
    // Closes the socket (the connection's own thread, at its end).
    void Close();

    // How long a disconnected client's queued messages may take to go out.
    static constexpr DWORD kFlushGrace = 500;
    // The socket's own send buffer: small, so that a client that stops
    // reading is noticed in its outgoing queue soon.
    static constexpr int kSendBuffer = 32 * 1024;

private:
    bool WriteBytes(std::span<const protocol::TGainPacket> messages);
    // Hands queued bytes to the socket until it takes no more (mutex_ held).
    // False when the socket failed.
    bool FlushLocked();
    // Drops the client for the reason (mutex_ held).
    void DropLocked(TDrop why);
    // Queued bytes go out; a stalled client is dropped. Returns how long the
    // caller may wait before the next look (INFINITE when nothing waits).
    DWORD ServiceQueue();

    SOCKET socket_;
    std::wstring peerIP_;
    // The socket is non-blocking: the reader waits for network events or for
    // the stop event that Disconnect sets, so any thread can end a connection
    // without closing a socket that another thread still uses.
    HANDLE netEvent_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    std::atomic<bool> open_{true};
    std::atomic<TDrop> dropped_{TDrop::None};
    // Guards the outgoing queue, the socket's sends and its closing: a write
    // never reaches a socket that is closed (its handle may be reused). The
    // last lock of the converter's order (TMainForm, Midlark_Main.h): taken
    // under sendOrder_, never held while taking another, and held only for
    // sends that do not wait.
    std::mutex mutex_;
    TOutgoingQueue out_;
    bool closed_ = false;
    char pending_[4] = {};  // start of a message whose other bytes have not arrived
    int pendingSize_ = 0;
};

class IServerEvents {
public:
    virtual ~IServerEvents() = default;
    virtual void ServerConnect(const std::shared_ptr<TConnection>& c) = 0;
    // The messages that arrived together, in order.
    virtual void ServerExecute(const std::shared_ptr<TConnection>& c,
                               const std::vector<protocol::TGainPacket>& messages) = 0;
    virtual void ServerDisconnect(const std::shared_ptr<TConnection>& c) = 0;
    virtual void ServerException(const std::shared_ptr<TConnection>& c, const std::wstring& error) = 0;
};

class TClientServer {
public:
    // queueCapacity: messages that may wait for each client (TOutgoingQueue).
    explicit TClientServer(IServerEvents& events, size_t queueCapacity = TOutgoingQueue::kCapacity);
    ~TClientServer();
    TClientServer(const TClientServer&) = delete;
    TClientServer& operator=(const TClientServer&) = delete;

    // Listens on the port on all local IPv4 addresses. False with the error
    // text when that is not possible.
    bool Activate(uint16_t port, std::wstring* error);
    // Stops listening, ends every connection and waits for their threads.
    // While it waits, messages sent to the calling thread's windows are handled.
    // False when threads are left that cannot end while another thread keeps
    // the loader lock: what they use is kept for them, and the program can
    // only end at once.
    bool Deactivate();
    bool Active() const { return listener_ != INVALID_SOCKET; }

private:
    struct TWorker;
    static DWORD WINAPI AcceptThread(LPVOID self);
    static DWORD WINAPI ConnectionThread(LPVOID worker);
    void AcceptLoop();
    void RunConnection(TWorker& w);
    void ReapFinished();

    IServerEvents& events_;
    const size_t queueCapacity_;
    SOCKET listener_ = INVALID_SOCKET;
    std::atomic<bool> stopping_{false};
    HANDLE acceptThread_ = nullptr;
    std::mutex workersMutex_;  // taken alone: nothing else is locked while it is held
    std::vector<std::unique_ptr<TWorker>> workers_;
};

// Text of a Winsock or system error code.
std::wstring SocketErrorText(int code);

// Waits for the threads while handling messages sent to this thread's
// windows. False when it gave up: another thread keeps the loader lock
// (LoaderLockKeptByAnotherThread), and a thread cannot end until it is given back.
bool WaitPumpingSentMessages(const std::vector<HANDLE>& threads);

}  // namespace tolvane::converter
