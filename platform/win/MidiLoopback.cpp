// winsock2.h must come before windows.h (pulled in by MidiDevice.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include "MidiLoopback.h"

#include "LoopbackConfig.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tolvane::midi {
namespace {

// ---- RAII owners ----------------------------------------------------------

class TSocket {
public:
    TSocket() = default;
    explicit TSocket(SOCKET s) : s_(s) {}
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    ~TSocket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    SOCKET Get() const { return s_; }
    bool Valid() const { return s_ != INVALID_SOCKET; }
    // Gives the socket away and leaves INVALID_SOCKET behind, so the destructor does not close it
    // a second time, when the system may already have given the same value to another socket.
    SOCKET Release() { return std::exchange(s_, INVALID_SOCKET); }

private:
    SOCKET s_ = INVALID_SOCKET;
};

class TEvent {
public:
    // Manual-reset and initially unset: once stop_ or loopEnded_ is set it stays set, so a thread
    // that begins to wait later still sees it. A failed creation leaves a null handle, which
    // TInPort::Begin checks.
    TEvent() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;
    ~TEvent() {
        if (h_) CloseHandle(h_);
    }
    HANDLE Get() const { return h_; }

private:
    HANDLE h_;
};

// Host and port come in host byte order and go out in network order: port 5004 (0x138C) is stored
// as the bytes 13 8C.
sockaddr_in ToSockaddr(const TUdpAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.host);
    sa.sin_port = htons(a.port);
    return sa;
}

std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// MAXPNAMELEN is 32, so a name of 40 UTF-16 units is cut to its first 31 and field[31] becomes the
// terminator. Units after the terminator are not written; both callers pass a field of a zeroed
// structure.
void CopyName(const std::u16string& name, WCHAR (&field)[MAXPNAMELEN]) {
    const std::size_t n = std::min(name.size(), static_cast<std::size_t>(MAXPNAMELEN - 1));
    for (std::size_t i = 0; i < n; ++i) field[i] = static_cast<WCHAR>(name[i]);
    field[n] = 0;
}

// ---- Ports ----------------------------------------------------------------

struct TOutPort {
    TOutPort(unsigned d, const TLoopbackOutput& c, SOCKET s) : device(d), config(c), socket(s), target(ToSockaddr(c.send)) {}
    const unsigned device;
    const TLoopbackOutput config;
    const TSocket socket;
    const sockaddr_in target;
};

using TMidiInProc = void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

// Shared by its owner and its receive thread, which keeps it until the
// thread ends. A close never waits for the thread's start or end (both take
// the system's loader lock, which another thread may keep for good); it
// waits only for a receive loop that runs to stop reading the socket.
class TInPort : public std::enable_shared_from_this<TInPort> {
public:
    TInPort(unsigned device, const TLoopbackInput& config, HMIDIIN handle, SOCKET s, TMidiInProc callback,
            DWORD_PTR instance)
        : device_(device), config_(config), handle_(handle), socket_(s), callback_(callback), instance_(instance) {}
    TInPort(const TInPort&) = delete;
    TInPort& operator=(const TInPort&) = delete;

    unsigned Device() const { return device_; }
    bool OnReceiveThread() const { return std::this_thread::get_id() == receiver_; }

    // Binds the socket's arrivals to an event and starts the receive thread.
    bool Begin() {
        if (!stop_.Get() || !arrival_.Get() || !loopEnded_.Get()) return false;
        // WSAEventSelect also makes the socket non-blocking; Drain relies on this to end with
        // WSAEWOULDBLOCK rather than wait for the next datagram.
        if (WSAEventSelect(socket_.Get(), arrival_.Get(), FD_READ) != 0) return false;
        // The lambda holds a shared reference, so the port outlives its map entry while the thread
        // runs. shared_from_this needs an existing shared_ptr, which is why this cannot happen in
        // the constructor. The id is read before detach, after which the thread object has none.
        std::thread receiver([self = shared_from_this()] { self->Run(); });
        receiver_ = receiver.get_id();
        receiver.detach();
        return true;
    }

    // A configured startError is returned before anything changes. Starting an input that is
    // already started succeeds but keeps startTick_, so its time stamps run on without a jump.
    MMRESULT Start() {
        if (config_.startError != 0) return config_.startError;
        std::lock_guard lock(deliver_);
        if (!started_) {
            Drain();  // what arrived before the start is not delivered
            started_ = true;
            startTick_ = GetTickCount();
        }
        return MMSYSERR_NOERROR;
    }

    // Returns once a callback that runs has returned (unless it is the
    // caller's own); none comes after.
    void Stop() {
        // The receive thread holds deliver_ through Drain and its callbacks, so taking it here
        // waits for them. The mutex is recursive: a callback that stops its own input gets through
        // at once, and Drain sees started_ false at the next datagram.
        std::lock_guard lock(deliver_);
        started_ = false;
    }

    void Notify(UINT message) {
        if (callback_) callback_(handle_, message, instance_, 0, 0);
    }

    // Ends the receive loop and closes the socket, whose address is free
    // again once this returns; after Stop no callback comes any more.
    void Shutdown() {
        SetEvent(stop_.Get());
        int loop = kNotBegun;
        // Three cases: a loop that has not begun is marked closed and Run will return at once; a
        // running one is waited for, since it still reads the socket; one already closed needs no
        // wait. A failed exchange writes the current state into loop, which the second test reads.
        if (!loop_.compare_exchange_strong(loop, kClosed) && loop == kRunning)
            WaitForSingleObject(loopEnded_.Get(), INFINITE);
        if (socket_.Valid()) closesocket(socket_.Release());
    }

private:
    void Run() {
        // A thread that starts only after the close leaves the socket alone.
        int loop = kNotBegun;
        if (!loop_.compare_exchange_strong(loop, kRunning)) return;
        // When both are set the wait reports the lowest index, so stop takes precedence over
        // arrivals still waiting. Every result but arrival, a failed wait included, ends the loop.
        const HANDLE events[2] = {stop_.Get(), arrival_.Get()};
        while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            WSANETWORKEVENTS happened;
            // Resets arrival_ before the socket is read: a datagram that comes during Drain sets
            // it again and causes another round. Reset after Drain, that signal could be lost.
            WSAEnumNetworkEvents(socket_.Get(), arrival_.Get(), &happened);
            std::lock_guard lock(deliver_);
            Drain();
        }
        SetEvent(loopEnded_.Get());
    }

    static constexpr int kNotBegun = 0;
    static constexpr int kRunning = 1;
    static constexpr int kClosed = 2;

    // Reads every waiting datagram; delivers those of three bytes while
    // started. Called with deliver_ held.
    void Drain() {
        for (;;) {
            // One byte more than a message, so a longer datagram cannot pass for one: four bytes
            // give n = 4, five or more fail with WSAEMSGSIZE.
            unsigned char bytes[4];
            const int n = recv(socket_.Get(), reinterpret_cast<char*>(bytes), sizeof bytes, 0);
            if (n == SOCKET_ERROR) {
                const int error = WSAGetLastError();
                if (error == WSAEMSGSIZE || error == WSAECONNRESET) continue;  // too long, or stale ICMP
                return;  // WSAEWOULDBLOCK: nothing more waiting
            }
            // Tested after the read, so unwanted datagrams leave the queue too; Start uses this to
            // discard old ones. started_ is tested anew each time because the callback may have
            // stopped the input.
            if (n != 3 || !started_ || !callback_) continue;
            // The bytes 90 3C 64 become 0x00643C90, status lowest, the packing OutShortMsg takes
            // apart.
            const DWORD_PTR message = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
            // Unsigned subtraction stays right when the tick count wraps: a start at 0xFFFFFFF0
            // and now 0x10 give 0x20, 32 ms.
            callback_(handle_, MIM_DATA, instance_, message, GetTickCount() - startTick_);
        }
    }

    const unsigned device_;
    const TLoopbackInput config_;
    const HMIDIIN handle_;
    TSocket socket_;
    const TMidiInProc callback_;
    const DWORD_PTR instance_;
    TEvent stop_;
    TEvent arrival_;
    TEvent loopEnded_;
    std::atomic<int> loop_{kNotBegun};  // the receive loop: not begun, running, or closed before it began
    std::recursive_mutex deliver_;  // held while a callback runs; a callback may stop its own input
    bool started_ = false;
    DWORD startTick_ = 0;
    // Written in Begin and read through OnReceiveThread, both under TLoopback's mutex_; it has no
    // lock of its own.
    std::thread::id receiver_;
};

// ---- The back end ---------------------------------------------------------

class TLoopback {
public:
    // A failed start of winsock is only remembered: device counts and capabilities still work,
    // while an open that passes its other checks gives MMSYSERR_ERROR.
    TLoopback() { winsockReady_ = WSAStartup(MAKEWORD(2, 2), &winsock_) == 0; }
    // Receive threads may still hold a port after ins_ is cleared, so each input's socket is
    // closed by Shutdown here and not left to the last reference, which could go after WSACleanup.
    ~TLoopback() {
        outs_.clear();
        for (const auto& [h, port] : ins_) port->Shutdown();  // before winsock goes
        ins_.clear();
        if (winsockReady_) WSACleanup();
    }

    static TLoopback& Instance() {
        static TLoopback instance;
        return instance;
    }

    void SetConfig(TLoopbackConfig config) {
        std::lock_guard lock(mutex_);
        config_ = std::move(config);
    }

    UINT OutCount() {
        std::lock_guard lock(mutex_);
        return static_cast<UINT>(config_.outputs.size());
    }

    UINT InCount() {
        std::lock_guard lock(mutex_);
        return static_cast<UINT>(config_.inputs.size());
    }

    MMRESULT OutCaps(UINT_PTR id, LPMIDIOUTCAPSW caps, UINT size) {
        if (!caps) return MMSYSERR_INVALPARAM;
        std::lock_guard lock(mutex_);
        if (id >= config_.outputs.size()) return MMSYSERR_BADDEVICEID;
        const TLoopbackOutput& o = config_.outputs[id];
        MIDIOUTCAPSW full{};
        full.vDriverVersion = 0x0100;
        CopyName(o.name, full.szPname);
        const bool synth = o.technology == TLoopbackTechnology::Synth;
        full.wTechnology = synth ? MOD_SYNTH : MOD_MIDIPORT;
        // Only a synthesizer has voices and notes; a port reports 0 for both. The channel mask
        // 0xFFFF sets one bit for each of the 16 channels.
        full.wVoices = synth ? 32 : 0;
        full.wNotes = synth ? 32 : 0;
        full.wChannelMask = 0xFFFF;
        std::memcpy(caps, &full, std::min<std::size_t>(size, sizeof full));
        return MMSYSERR_NOERROR;
    }

    MMRESULT InCaps(UINT_PTR id, LPMIDIINCAPSW caps, UINT size) {
        if (!caps) return MMSYSERR_INVALPARAM;
        std::lock_guard lock(mutex_);
        if (id >= config_.inputs.size()) return MMSYSERR_BADDEVICEID;
        MIDIINCAPSW full{};
        full.vDriverVersion = 0x0100;
        CopyName(config_.inputs[id].name, full.szPname);
        std::memcpy(caps, &full, std::min<std::size_t>(size, sizeof full));
        return MMSYSERR_NOERROR;
    }

    MMRESULT OutOpen(LPHMIDIOUT handle, UINT id, DWORD flags) {
        if (!handle) return MMSYSERR_INVALPARAM;
        if ((flags & CALLBACK_TYPEMASK) != CALLBACK_NULL) return MMSYSERR_INVALFLAG;
        std::lock_guard lock(mutex_);
        if (id >= config_.outputs.size()) return MMSYSERR_BADDEVICEID;
        const TLoopbackOutput& o = config_.outputs[id];
        if (o.openError != 0) return o.openError;
        for (const auto& [h, port] : outs_)
            if (port->device == id) return MMSYSERR_ALLOCATED;
        if (!winsockReady_) return MMSYSERR_ERROR;
        auto port = std::make_shared<TOutPort>(id, o, socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        if (!port->socket.Valid()) return MMSYSERR_ERROR;
        const std::uintptr_t h = NextHandle();
        outs_.emplace(h, std::move(port));
        *handle = reinterpret_cast<HMIDIOUT>(h);
        return MMSYSERR_NOERROR;
    }

    MMRESULT OutShortMsg(HMIDIOUT handle, DWORD message) {
        // The copy of the shared pointer keeps port and socket alive through sendto even if
        // OutClose runs meanwhile, and the lock is not held while sending.
        std::shared_ptr<TOutPort> port = FindOut(handle);
        if (!port) return MMSYSERR_INVALHANDLE;
        if (port->config.sendError != 0) return port->config.sendError;
        // The top byte is dropped and shorter messages are not shortened: 0xF8 alone goes out as
        // F8 00 00.
        const char bytes[3] = {static_cast<char>(message & 0xFF), static_cast<char>((message >> 8) & 0xFF),
                               static_cast<char>((message >> 16) & 0xFF)};
        const int sent = sendto(port->socket.Get(), bytes, sizeof bytes, 0,
                                reinterpret_cast<const sockaddr*>(&port->target), sizeof port->target);
        // On failure sent is -1, which the comparison turns into a huge unsigned value, so it
        // never equals 3.
        return sent == sizeof bytes ? MMSYSERR_NOERROR : MMSYSERR_ERROR;
    }

    MMRESULT OutClose(HMIDIOUT handle) {
        std::lock_guard lock(mutex_);
        return outs_.erase(reinterpret_cast<std::uintptr_t>(handle)) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
    }

    // Checks, builds and registers the port under mutex_, then calls back without it. Nothing is
    // delivered before InStart, though the receive thread already runs and empties the socket.
    MMRESULT InOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
        if (!handle) return MMSYSERR_INVALPARAM;
        const DWORD type = flags & CALLBACK_TYPEMASK;
        if (type != CALLBACK_NULL && type != CALLBACK_FUNCTION) return MMSYSERR_INVALFLAG;
        if (type == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
        std::shared_ptr<TInPort> port;
        {
            std::lock_guard lock(mutex_);
            if (id >= config_.inputs.size()) return MMSYSERR_BADDEVICEID;
            const TLoopbackInput& in = config_.inputs[id];
            if (in.openError != 0) return in.openError;
            for (const auto& [h, p] : ins_)
                if (p->Device() == id) return MMSYSERR_ALLOCATED;
            if (!winsockReady_) return MMSYSERR_ERROR;
            TSocket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
            if (!s.Valid()) return MMSYSERR_ERROR;
            const sockaddr_in address = ToSockaddr(in.listen);
            // An address held by another socket reads to the caller like a device already open.
            // The error code is fetched before s closes its socket on return.
            if (bind(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return WSAGetLastError() == WSAEADDRINUSE ? MMSYSERR_ALLOCATED : MMSYSERR_ERROR;
            const std::uintptr_t h = NextHandle();
            port = std::make_shared<TInPort>(
                id, in, reinterpret_cast<HMIDIIN>(h), s.Release(),
                type == CALLBACK_FUNCTION ? reinterpret_cast<TMidiInProc>(callback) : nullptr, instance);
            if (!port->Begin()) return MMSYSERR_ERROR;
            ins_.emplace(h, port);
            *handle = reinterpret_cast<HMIDIIN>(h);
        }
        // Called after mutex_ is released: it is not recursive, and a callback that used the layer
        // here would block on it.
        port->Notify(MIM_OPEN);
        return MMSYSERR_NOERROR;
    }

    MMRESULT InStart(HMIDIIN handle) {
        std::shared_ptr<TInPort> port = FindIn(handle);
        return port ? port->Start() : MMSYSERR_INVALHANDLE;
    }

    MMRESULT InStop(HMIDIIN handle) {
        std::shared_ptr<TInPort> port = FindIn(handle);
        if (!port) return MMSYSERR_INVALHANDLE;
        port->Stop();
        return MMSYSERR_NOERROR;
    }

    // Under mutex_ the entry is taken out, so of two closes at once one gets MMSYSERR_INVALHANDLE.
    // The rest runs without the lock, because Stop may wait for a callback that itself calls the
    // layer and needs mutex_.
    MMRESULT InClose(HMIDIIN handle) {
        std::shared_ptr<TInPort> port;
        {
            std::lock_guard lock(mutex_);
            const auto it = ins_.find(reinterpret_cast<std::uintptr_t>(handle));
            if (it == ins_.end()) return MMSYSERR_INVALHANDLE;
            // Closing from inside the input's own callback would wait for itself.
            if (it->second->OnReceiveThread()) return MMSYSERR_ERROR;
            port = it->second;
            ins_.erase(it);
        }
        // The order matters: Stop lets the last MIM_DATA finish, Shutdown frees the address, and
        // MIM_CLOSE follows as the last callback.
        port->Stop();
        port->Shutdown();
        port->Notify(MIM_CLOSE);
        return MMSYSERR_NOERROR;
    }

private:
    std::uintptr_t NextHandle() {
        nextHandle_ += 0x10;
        return nextHandle_;
    }

    std::shared_ptr<TOutPort> FindOut(HMIDIOUT handle) {
        std::lock_guard lock(mutex_);
        const auto it = outs_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == outs_.end() ? nullptr : it->second;
    }

    std::shared_ptr<TInPort> FindIn(HMIDIIN handle) {
        std::lock_guard lock(mutex_);
        const auto it = ins_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == ins_.end() ? nullptr : it->second;
    }

    WSADATA winsock_{};
    bool winsockReady_ = false;
    std::mutex mutex_;  // guards everything below
    TLoopbackConfig config_;
    std::map<std::uintptr_t, std::shared_ptr<TOutPort>> outs_;
    std::map<std::uintptr_t, std::shared_ptr<TInPort>> ins_;
    std::uintptr_t nextHandle_ = 0x4D490000;  // handle values are never reused
};

// ---- The table of functions -----------------------------------------------

UINT WINAPI LbOutGetNumDevs() { return TLoopback::Instance().OutCount(); }
MMRESULT WINAPI LbOutGetDevCapsW(UINT_PTR id, LPMIDIOUTCAPSW caps, UINT size) {
    return TLoopback::Instance().OutCaps(id, caps, size);
}
MMRESULT WINAPI LbOutOpen(LPHMIDIOUT handle, UINT id, DWORD_PTR, DWORD_PTR, DWORD flags) {
    return TLoopback::Instance().OutOpen(handle, id, flags);
}
MMRESULT WINAPI LbOutShortMsg(HMIDIOUT handle, DWORD message) {
    return TLoopback::Instance().OutShortMsg(handle, message);
}
MMRESULT WINAPI LbOutClose(HMIDIOUT handle) { return TLoopback::Instance().OutClose(handle); }
MMRESULT WINAPI LbOutGetErrorTextW(MMRESULT error, LPWSTR text, UINT size) {
    return midiOutGetErrorTextW(error, text, size);
}
UINT WINAPI LbInGetNumDevs() { return TLoopback::Instance().InCount(); }
MMRESULT WINAPI LbInGetDevCapsW(UINT_PTR id, LPMIDIINCAPSW caps, UINT size) {
    return TLoopback::Instance().InCaps(id, caps, size);
}
MMRESULT WINAPI LbInOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    return TLoopback::Instance().InOpen(handle, id, callback, instance, flags);
}
MMRESULT WINAPI LbInStart(HMIDIIN handle) { return TLoopback::Instance().InStart(handle); }
MMRESULT WINAPI LbInStop(HMIDIIN handle) { return TLoopback::Instance().InStop(handle); }
// Without long-message buffers a reset is a stop.
MMRESULT WINAPI LbInReset(HMIDIIN handle) { return TLoopback::Instance().InStop(handle); }
MMRESULT WINAPI LbInClose(HMIDIIN handle) { return TLoopback::Instance().InClose(handle); }

// Filled by position, so the order must be that of TMidiDeviceApi. InStart, InStop, InReset and
// InClose have the same signature; two of them swapped would still compile.
constexpr TMidiDeviceApi kLoopbackApi = {
    LbOutGetNumDevs, LbOutGetDevCapsW, LbOutOpen, LbOutShortMsg, LbOutClose, LbOutGetErrorTextW,
    LbInGetNumDevs,  LbInGetDevCapsW,  LbInOpen,  LbInStart,     LbInStop,   LbInReset,
    LbInClose,
};

// Reads at most limit bytes of a file; false when it cannot be read or is larger.
bool ReadSmallFile(const std::wstring& path, std::string& content, std::wstring& why) {
    constexpr DWORD kLimit = 64 * 1024;
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = L"cannot open the file (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    std::unique_ptr<void, decltype(&CloseHandle)> owner(file, &CloseHandle);
    LARGE_INTEGER size{};
    // Checked before the buffer grows: 65536 bytes pass, 65537 do not.
    if (!GetFileSizeEx(file, &size) || size.QuadPart > kLimit) {
        why = L"the file is larger than 64 KiB or its size cannot be read";
        return false;
    }
    content.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file skips ReadFile and succeeds with empty content; a read that returns fewer
    // bytes than the size counts as a failure.
    if (!content.empty() && (!ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr) ||
                             read != content.size())) {
        why = L"cannot read the file (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    return true;
}

}  // namespace

const TMidiDeviceApi& LoopbackDevices() { return kLoopbackApi; }

std::wstring LoadLoopbackConfig(const std::wstring& path) {
    std::string content;
    std::wstring why;
    if (ReadSmallFile(path, content, why)) {
        TLoopbackParseResult parsed = ParseLoopbackConfig(content);
        if (parsed.ok) {
            TLoopback::Instance().SetConfig(std::move(parsed.config));
            return {};
        }
        why = Widen(parsed.error);
    }
    // Clears the list, so a failed reload does not leave the earlier devices in place.
    TLoopback::Instance().SetConfig({});
    const std::wstring message = L"MIDI loopback: no devices, configuration " + path + L": " + why;
    OutputDebugStringW((message + L"\n").c_str());
    return message;
}

}  // namespace tolvane::midi
