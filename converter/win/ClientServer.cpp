#include "ClientServer.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "ELowLevelModules.h"

namespace tolvane::converter {

using protocol::TGainPacket;

std::wstring SocketErrorText(int code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring s;
    if (n > 0 && text) {
        s.assign(text, n);
        while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ')) s.pop_back();
    }
    if (text) LocalFree(text);
    if (s.empty()) s = L"Socket Error # " + std::to_wstring(code);
    return s;
}

bool WaitPumpingSentMessages(const std::vector<HANDLE>& threads) {
    for (HANDLE h : threads) {
        for (;;) {
            // A thread that cannot end (its end takes the loader lock) is seen
            // on a time-out.
            const DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, 100, QS_SENDMESSAGE);
            if (r == WAIT_TIMEOUT) {
                if (errorreport::LoaderLockKeptByAnotherThread()) return false;
                continue;
            }
            if (r != WAIT_OBJECT_0 + 1) break;  // signalled, or failed
            // Handles the messages other threads sent to this one.
            MSG msg;
            PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        }
    }
    return true;
}

// ---- TConnection ----

namespace {

// How often a connection looks at a queue that waits for its client.
constexpr DWORD kQueuePoll = 200;

TOutgoingQueue::TClock::time_point Now() { return TOutgoingQueue::TClock::now(); }

}  // namespace

TConnection::TConnection(SOCKET s, std::wstring peerIP, size_t queueCapacity)
    : socket_(s), peerIP_(std::move(peerIP)), out_(queueCapacity) {
    netEvent_ = WSACreateEvent();
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int size = kSendBuffer;
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    if (netEvent_ == WSA_INVALID_EVENT || !stopEvent_ ||
        WSAEventSelect(socket_, netEvent_, FD_READ | FD_WRITE | FD_CLOSE) == SOCKET_ERROR)
        open_ = false;
}

TConnection::~TConnection() {
    Close();
    if (netEvent_ && netEvent_ != WSA_INVALID_EVENT) WSACloseEvent(netEvent_);
    if (stopEvent_) CloseHandle(stopEvent_);
}

bool TConnection::Write(const TGainPacket& p) { return WriteBytes({&p, 1}); }

bool TConnection::Write(const std::vector<TGainPacket>& lines) { return WriteBytes(lines); }

bool TConnection::WriteBytes(std::span<const TGainPacket> messages) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || closed_) return false;
    if (messages.empty()) return true;
    const auto now = Now();
    if (out_.Stalled(now)) {
        DropLocked(TDrop::NotReading);
        return false;
    }
    if (!out_.Empty()) {
        // Bytes wait already: the connection's own thread hands them on as
        // the client reads. When the queue has no room, the socket may take
        // some now (that thread may be busy with its own requests); if it
        // still has none, the client cannot keep up with the others and is
        // dropped rather than waited for: the writer may hold what other
        // clients, greetings and the window need.
        if (out_.Push(messages, now)) return true;
        if (!FlushLocked()) return false;
        if (out_.Push(messages, now)) return true;
        DropLocked(TDrop::NotKeepingUp);
        return false;
    }
    // An empty queue takes any one write (kMinCapacity).
    if (!out_.Push(messages, now)) {
        DropLocked(TDrop::NotKeepingUp);
        return false;
    }
    if (!FlushLocked()) return false;
    // Bytes begin to wait: the connection's own thread, which may be waiting
    // without a time limit, starts to watch them (and the stall limit, which
    // no later write may come to check).
    if (!out_.Empty()) WSASetEvent(netEvent_);
    return true;
}

bool TConnection::FlushLocked() {
    while (!out_.Empty()) {
        const auto waiting = out_.Waiting();
        const int n = send(socket_, reinterpret_cast<const char*>(waiting.data()),
                           static_cast<int>(std::min<size_t>(waiting.size(), 1 << 20)), 0);
        if (n > 0) {
            out_.Taken(static_cast<size_t>(n), Now());
            continue;
        }
        // No room: FD_WRITE follows when the client has read.
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return true;
        // A broken connection ends like one the peer closed.
        open_ = false;
        out_.Clear();
        SetEvent(stopEvent_);
        return false;
    }
    return true;
}

void TConnection::DropLocked(TDrop why) {
    dropped_ = why;
    open_ = false;
    out_.Clear();
    SetEvent(stopEvent_);
}

DWORD TConnection::ServiceQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || out_.Empty() || !FlushLocked() || out_.Empty()) return INFINITE;
    if (out_.Stalled(Now())) {
        DropLocked(TDrop::NotReading);
        return INFINITE;
    }
    return kQueuePoll;
}

void TConnection::Disconnect() {
    open_ = false;
    if (stopEvent_) SetEvent(stopEvent_);
}

bool TConnection::Read(std::vector<TGainPacket>* messages, std::wstring* error) {
    messages->clear();
    char buffer[4096];
    for (;;) {
        const DWORD wait = ServiceQueue();
        if (!open_) return false;
        memcpy(buffer, pending_, static_cast<size_t>(pendingSize_));
        const int n = recv(socket_, buffer + pendingSize_, static_cast<int>(sizeof buffer) - pendingSize_, 0);
        if (n > 0) {
            const int total = pendingSize_ + n;
            const int whole = total / 4 * 4;
            for (int i = 0; i < whole; i += 4) {
                TGainPacket p;
                memcpy(&p, buffer + i, 4);
                messages->push_back(p);
            }
            pendingSize_ = total - whole;
            memcpy(pending_, buffer + whole, static_cast<size_t>(pendingSize_));
            if (!messages->empty()) return true;
            continue;
        }
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            const HANDLE events[2] = {stopEvent_, netEvent_};
            const DWORD r = WaitForMultipleObjects(2, events, FALSE, wait);
            if (r == WAIT_TIMEOUT) continue;  // a look at the waiting queue
            if (r != WAIT_OBJECT_0 + 1) {     // stopped
                open_ = false;
                return false;
            }
            WSANETWORKEVENTS ne;
            WSAEnumNetworkEvents(socket_, netEvent_, &ne);  // resets the event
            continue;
        }
        if (n == SOCKET_ERROR && open_) {
            const int code = WSAGetLastError();
            // A reset by the peer is its way of closing; other errors are reported.
            if (code != WSAECONNRESET && code != WSAECONNABORTED && code != WSAESHUTDOWN)
                *error = SocketErrorText(code);
        }
        // A message cut short by the end of the connection is not handled.
        open_ = false;
        return false;
    }
}

void TConnection::Finish() {
    open_ = false;
    const DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) return;
            if (dropped_ != TDrop::None) {
                // What waits for a client that was dropped goes with the
                // connection, which is reset rather than closed in order.
                linger l{1, 0};
                setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
                return;
            }
            if (out_.Empty() || !FlushLocked() || out_.Empty()) return;
        }
        const DWORD spent = GetTickCount() - start;
        if (spent >= kFlushGrace) return;
        // FD_WRITE: the client has read, the socket has room again.
        if (WaitForSingleObject(netEvent_, std::min(kFlushGrace - spent, kQueuePoll)) == WAIT_OBJECT_0) {
            WSANETWORKEVENTS ne;
            WSAEnumNetworkEvents(socket_, netEvent_, &ne);
        }
    }
}

void TConnection::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    if (closed_) return;
    closed_ = true;
    out_.Clear();
    closesocket(socket_);
}

// ---- TClientServer ----

struct TClientServer::TWorker {
    TClientServer* server = nullptr;
    std::shared_ptr<TConnection> connection;
    HANDLE thread = nullptr;
    std::atomic<bool> finished{false};
};

TClientServer::TClientServer(IServerEvents& events, size_t queueCapacity)
    : events_(events), queueCapacity_(queueCapacity) {}

TClientServer::~TClientServer() { Deactivate(); }

bool TClientServer::Activate(uint16_t port, std::wstring* error) {
    Deactivate();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = SocketErrorText(WSAGetLastError());
        return false;
    }
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR ||
        listen(s, SOMAXCONN) == SOCKET_ERROR) {
        *error = SocketErrorText(WSAGetLastError());
        closesocket(s);
        return false;
    }
    listener_ = s;
    stopping_ = false;
    acceptThread_ = CreateThread(nullptr, 0, AcceptThread, this, 0, nullptr);
    if (!acceptThread_) {
        *error = SocketErrorText(static_cast<int>(GetLastError()));
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
        return false;
    }
    return true;
}

bool TClientServer::Deactivate() {
    stopping_ = true;
    if (listener_ != INVALID_SOCKET) {
        // Closing the listener ends the accepting thread.
        closesocket(listener_);
        listener_ = INVALID_SOCKET;
    }
    bool ended = true;
    if (acceptThread_) {
        ended = WaitPumpingSentMessages({acceptThread_});
        CloseHandle(acceptThread_);
        acceptThread_ = nullptr;
    }
    std::vector<std::unique_ptr<TWorker>> workers;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        workers.swap(workers_);
    }
    std::vector<HANDLE> threads;
    for (auto& w : workers) {
        w->connection->Disconnect();
        threads.push_back(w->thread);
    }
    if (!ended || !WaitPumpingSentMessages(threads)) {
        // Connection threads that have not ended may still use their worker
        // and connection: both stay for as long as the process.
        for (auto& w : workers) (void)w.release();
        return false;
    }
    for (auto& w : workers) CloseHandle(w->thread);
    return true;
}

DWORD WINAPI TClientServer::AcceptThread(LPVOID self) {
    static_cast<TClientServer*>(self)->AcceptLoop();
    return 0;
}

void TClientServer::AcceptLoop() {
    const SOCKET listener = listener_;
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        const SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        if (s == INVALID_SOCKET) {
            if (stopping_) return;  // the listener was closed
            // A connection that failed before it was taken, or no resources
            // for the moment: the server goes on listening.
            Sleep(1);
            continue;
        }
        BOOL noDelay = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
        wchar_t ip[INET_ADDRSTRLEN] = L"";
        InetNtopW(AF_INET, &peer.sin_addr, ip, INET_ADDRSTRLEN);

        ReapFinished();
        auto w = std::make_unique<TWorker>();
        w->server = this;
        w->connection = std::make_shared<TConnection>(s, ip, queueCapacity_);
        TWorker* raw = w.get();
        std::lock_guard<std::mutex> lock(workersMutex_);
        raw->thread = CreateThread(nullptr, 0, ConnectionThread, raw, CREATE_SUSPENDED, nullptr);
        if (!raw->thread) continue;  // the connection closes with w
        workers_.push_back(std::move(w));
        ResumeThread(raw->thread);
    }
}

void TClientServer::ReapFinished() {
    std::lock_guard<std::mutex> lock(workersMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->finished && WaitForSingleObject((*it)->thread, 0) == WAIT_OBJECT_0) {
            CloseHandle((*it)->thread);
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

DWORD WINAPI TClientServer::ConnectionThread(LPVOID worker) {
    auto* w = static_cast<TWorker*>(worker);
    w->server->RunConnection(*w);
    w->finished = true;
    return 0;
}

void TClientServer::RunConnection(TWorker& w) {
    const std::shared_ptr<TConnection> c = w.connection;
    try {
        events_.ServerConnect(c);
        std::vector<TGainPacket> messages;
        while (c->Connected()) {
            std::wstring error;
            if (!c->Read(&messages, &error)) {
                if (!error.empty()) events_.ServerException(c, error);
                break;
            }
            events_.ServerExecute(c, messages);
        }
    } catch (const std::exception& e) {
        const std::string what = e.what();
        events_.ServerException(c, std::wstring(what.begin(), what.end()));
    }
    c->Disconnect();
    c->Finish();
    events_.ServerDisconnect(c);
}

}  // namespace tolvane::converter
