// The MIDI device layer bound to its loopback back end, driven through
// MidiDevices() as the converter drives it; the test plays the units' side
// of the UDP contract itself.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "MidiDevice.h"
#include "MidiLoopback.h"
#include "TestWaits.h"
#include "UnitSimulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tolvane::midi;

namespace {

// The units' end of the contract: one socket that both receives what the outputs send and sends to
// the inputs. Winsock must have been started before one is constructed.
class TUdp {
public:
    TUdp() : s_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the zeroed address is 0, so the system picks a free one and tests running
        // side by side do not collide.
        bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        // Asks for the port the system picked, which the configuration text needs.
        getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Windows takes this timeout as a DWORD in milliseconds. It makes a missing datagram fail
        // a test after 5 s instead of hanging it.
        DWORD timeout = 5000;
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    }
    TUdp(const TUdp&) = delete;
    TUdp& operator=(const TUdp&) = delete;
    ~TUdp() { closesocket(s_); }

    unsigned short Port() const { return port_; }

    void SendTo(unsigned short port, const std::string& bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(s_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // The next datagram, or "timeout" after 5 s.
    std::string Receive() const {
        char buffer[64];
        const int n = recv(s_, buffer, sizeof buffer, 0);
        // Any receive error reads as "timeout"; at seven characters it cannot be mistaken for a
        // three-byte message in a comparison.
        return n < 0 ? std::string("timeout") : std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    SOCKET s_;
    unsigned short port_ = 0;
};

// A port that was free a moment ago, for the layer to listen on.
unsigned short FreePort() {
    // The probe is closed on return, which frees the port for the layer to bind.
    TUdp probe;
    return probe.Port();
}

// What a MIDI input callback saw, in order.
struct TCallbackLog {
    // For MIM_DATA, param1 is the packed short message; the thread id shows who made the callback.
    struct Entry {
        UINT message;
        DWORD_PTR param1;
        DWORD threadId;
    };
    // Guards entries, which the layer's receive thread appends to while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;

    // The instance value is the log's address as passed to InOpen, so a log has to live until its
    // input is closed.
    static void CALLBACK Proc(HMIDIIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
        auto* log = reinterpret_cast<TCallbackLog*>(instance);
        std::lock_guard lock(log->mutex);
        log->entries.push_back({message, param1, GetCurrentThreadId()});
        log->changed.notify_all();
    }

    // Waits until there are n entries (at most 5 s); the entries seen.
    std::vector<Entry> WaitFor(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate is checked before waiting too, so entries that came earlier count. After a
        // timeout the shorter list is returned, which is why callers test its size.
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return entries.size() >= n; });
        return entries;
    }
    // Returns a copy without waiting; used where the entries must already be there, or where none
    // may come.
    std::vector<Entry> Snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// The process-wide set-up: a folder, the units' socket and the configuration
// that TOLVANE_MIDI_SIM names before the layer is first used.
struct TRig {
    TUdp unit;  // receives what the outputs send; sends to the inputs
    // Chosen before the configuration is written, since the file has to name fixed ports that the
    // tests can send to.
    unsigned short in0Port = FreePort();
    unsigned short in2Port = FreePort();
    std::wstring folder;
    std::wstring configPath;

    TRig() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder = std::wstring(temp) + L"midiloopback-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder.c_str(), nullptr);
        configPath = folder + L"\\devices.ini";
        const std::string unitAddress = "127.0.0.1:" + std::to_string(unit.Port());
        // The ids carry roles the tests rely on. Output 0 works, 1 is a synthesizer, 2 fails to
        // open with code 6 and 3 opens but fails to send with 67. Input 0 works, 1 fails to open
        // with 4 and 2 opens but fails to start with 11. Adding or moving a device changes the
        // counts and ids expected below.
        const std::string text =
            "[out0]\nname=S-16 Sim Out\ntechnology=port\nsend=" + unitAddress +
            "\n[out1]\nname=Soft Synth\ntechnology=synth\nsend=" + unitAddress +
            "\n[out2]\nname=Broken Out\nsend=" + unitAddress + "\nopen_error=6" +
            "\n[out3]\nname=Failing Out\nsend=" + unitAddress + "\nsend_error=67" +
            "\n[in0]\nname=S-16 Sim In\nlisten=127.0.0.1:" + std::to_string(in0Port) +
            "\n[in1]\nname=Broken In\nlisten=127.0.0.1:" + std::to_string(FreePort()) + "\nopen_error=4" +
            "\n[in2]\nname=Stuck In\nlisten=127.0.0.1:" + std::to_string(in2Port) + "\nstart_error=11\n";
        WriteFile(configPath, text);
        // Must happen before the first call of MidiDevices(), which picks its back end once per
        // process.
        SetEnvironmentVariableW(L"TOLVANE_MIDI_SIM", configPath.c_str());
    }
    ~TRig() {
        WIN32_FIND_DATAW found;
        const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            // A folder has to be empty before it can be removed. The search also returns "." and
            // "..", for which DeleteFileW just fails.
            do {
                DeleteFileW((folder + L"\\" + found.cFileName).c_str());
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        RemoveDirectoryW(folder.c_str());
    }

    // Opened in binary mode so the bytes land as written, without line ends being translated. The
    // ASSERT inside requires a function that returns void.
    static void WriteFile(const std::wstring& path, const std::string& text) {
        FILE* f = _wfopen(path.c_str(), L"wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

struct TWinsock {
    TWinsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~TWinsock() { WSACleanup(); }
};

// Built on first use and shared by the tests in the process, because the binding to the back end
// cannot be made again.
TRig& Rig() {
    // Declared before rig: the rig's sockets need Winsock started, and statics are destroyed in
    // reverse order, so the cleanup comes after the sockets are closed.
    static TWinsock winsock;
    static TRig rig;
    return rig;
}

class MidiLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before MidiDevices() on the next line, since building the rig sets the
        // variable that the binding reads.
        rig_ = &Rig();
        ASSERT_EQ(&MidiDevices(), &LoopbackDevices()) << "TOLVANE_MIDI_SIM must bind the loopback back end";
    }
    const TMidiDeviceApi& midi() { return MidiDevices(); }
    TRig* rig_ = nullptr;
};

// Built from a range rather than a C string, so bytes of zero are kept.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// A manual-reset event, closed with the object.
class TEventHandle {
public:
    // Manual reset means the event stays set once signalled, so a wait that starts late, or a
    // second one, still succeeds.
    TEventHandle() : h_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    TEventHandle(const TEventHandle&) = delete;
    TEventHandle& operator=(const TEventHandle&) = delete;
    ~TEventHandle() { CloseHandle(h_); }
    HANDLE Get() const { return h_; }

private:
    HANDLE h_;
};

// Another thread keeps the system's loader lock from construction (once
// Held) until destruction: no thread starts or ends meanwhile.
class TLoaderLockKeeper {
public:
    // The lock belongs to the thread that takes it, so one thread has to take it, hold it and give
    // it back. The two events tell the test that it is held and tell the thread to let go.
    TLoaderLockKeeper()
        : thread_([this] {
              using TLock = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
              using TUnlock = LONG(NTAPI*)(ULONG, ULONG_PTR);
              // ntdll is loaded in every Windows process, so its handle can be fetched without
              // loading it; the two functions are looked up by name.
              const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
              const auto lock = reinterpret_cast<TLock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
              const auto unlock =
                  reinterpret_cast<TUnlock>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
              ULONG_PTR cookie = 0;
              // On failure the thread ends without setting held_, so Held() returns false after
              // its 10 s and the test fails there.
              if (lock == nullptr || unlock == nullptr || lock(0, nullptr, &cookie) != 0) return;
              SetEvent(held_.Get());
              WaitForSingleObject(release_.Get(), INFINITE);
              // The cookie received when locking identifies this hold and must be handed back.
              unlock(0, cookie);
          }) {}
    ~TLoaderLockKeeper() {
        // The release must precede the join: a thread needs the loader lock to end, and this one
        // holds it until told.
        SetEvent(release_.Get());
        thread_.join();
    }
    TLoaderLockKeeper(const TLoaderLockKeeper&) = delete;
    TLoaderLockKeeper& operator=(const TLoaderLockKeeper&) = delete;
    bool Held() const { return WaitForSingleObject(held_.Get(), 10000) == WAIT_OBJECT_0; }

private:
    TEventHandle held_;
    TEventHandle release_;
    std::thread thread_;  // last: started once the events exist
};

}  // namespace

TEST_F(MidiLoopback, ListsTheConfiguredDevicesInOrder) {
    ASSERT_EQ(midi().OutGetNumDevs(), 4u);
    ASSERT_EQ(midi().InGetNumDevs(), 3u);

    const wchar_t* outNames[] = {L"S-16 Sim Out", L"Soft Synth", L"Broken Out", L"Failing Out"};
    // Outputs 2 and 3 have no technology in the file and are therefore listed as ports.
    const WORD technologies[] = {MOD_MIDIPORT, MOD_SYNTH, MOD_MIDIPORT, MOD_MIDIPORT};
    for (UINT id = 0; id < 4; ++id) {
        MIDIOUTCAPSW caps{};
        ASSERT_EQ(midi().OutGetDevCapsW(id, &caps, sizeof caps), MMSYSERR_NOERROR);
        EXPECT_STREQ(caps.szPname, outNames[id]);
        EXPECT_EQ(caps.wTechnology, technologies[id]) << id;
    }
    const wchar_t* inNames[] = {L"S-16 Sim In", L"Broken In", L"Stuck In"};
    for (UINT id = 0; id < 3; ++id) {
        MIDIINCAPSW caps{};
        ASSERT_EQ(midi().InGetDevCapsW(id, &caps, sizeof caps), MMSYSERR_NOERROR);
        EXPECT_STREQ(caps.szPname, inNames[id]);
    }

    MIDIOUTCAPSW outCaps{};
    MIDIINCAPSW inCaps{};
    // Ids start at 0, so 4 and 3 are the first ones past the end of the two lists.
    EXPECT_EQ(midi().OutGetDevCapsW(4, &outCaps, sizeof outCaps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midi().InGetDevCapsW(3, &inCaps, sizeof inCaps), MMSYSERR_BADDEVICEID);
    // A valid id with no buffer is a different error from a bad id.
    EXPECT_EQ(midi().OutGetDevCapsW(0, nullptr, sizeof outCaps), MMSYSERR_INVALPARAM);
}

TEST_F(MidiLoopback, ShortMessagesLeaveAsThreeByteDatagrams) {
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midi().OutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_NE(out, nullptr);
    // WinMM packs a short message with the status in the lowest byte: 0x00055AB0 is status B0,
    // then 5A, then 05, and the top byte is unused. The datagram carries the three bytes in that
    // order.
    EXPECT_EQ(midi().OutShortMsg(out, 0x00055AB0), MMSYSERR_NOERROR);
    EXPECT_EQ(rig_->unit.Receive(), Bytes({0xB0, 0x5A, 0x05}));
    EXPECT_EQ(midi().OutShortMsg(out, 0x007E7EEE), MMSYSERR_NOERROR);
    EXPECT_EQ(rig_->unit.Receive(), Bytes({0xEE, 0x7E, 0x7E}));

    HMIDIOUT second = nullptr;
    // An output can be open once at a time; the second open has to fail without disturbing the
    // first.
    EXPECT_EQ(midi().OutOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(midi().OutClose(out), MMSYSERR_NOERROR);
    // The old handle value must be refused after the close, both for sending and for closing
    // again.
    EXPECT_EQ(midi().OutShortMsg(out, 0x00055AB0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midi().OutClose(out), MMSYSERR_INVALHANDLE);

    // Reopened after close; the synthesizer sends like a port.
    ASSERT_EQ(midi().OutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(midi().OutClose(out), MMSYSERR_NOERROR);
    ASSERT_EQ(midi().OutOpen(&out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Unpacks to 90 3C 40, by the same rule as for the port above.
    EXPECT_EQ(midi().OutShortMsg(out, 0x00403C90), MMSYSERR_NOERROR);
    EXPECT_EQ(rig_->unit.Receive(), Bytes({0x90, 0x3C, 0x40}));
    EXPECT_EQ(midi().OutClose(out), MMSYSERR_NOERROR);
}

// Follows one input through open, start, stop, restart, reset, restart and close. Each datagram
// meant to be dropped has its own data bytes, so one that slipped through would show up as a wrong
// entry or a wrong count.
TEST_F(MidiLoopback, InputDeliversDataOnlyWhileStartedOnItsOwnThread) {
    TCallbackLog log;
    HMIDIIN in = nullptr;
    ASSERT_EQ(midi().InOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&TCallbackLog::Proc),
                            reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Read without waiting, because the open callback has to have happened by the time InOpen
    // returns.
    ASSERT_EQ(log.Snapshot().size(), 1u);  // MIM_OPEN during open
    EXPECT_EQ(log.Snapshot()[0].message, static_cast<UINT>(MIM_OPEN));

    const unsigned short port = rig_->in0Port;
    rig_->unit.SendTo(port, Bytes({0x90, 0x01, 0x01}));  // before start: dropped
    // Gives the layer time to receive and discard the datagram; started at once, it could still
    // find the message in the socket and deliver it.
    Sleep(50);
    ASSERT_EQ(midi().InStart(in), MMSYSERR_NOERROR);
    rig_->unit.SendTo(port, Bytes({0xB0, 0x54}));              // too short
    rig_->unit.SendTo(port, Bytes({0xB0, 0x54, 0x0C, 0x00}));  // too long
    // The one valid message goes last, so the two wrong sizes before it have had their chance to
    // cause an entry.
    rig_->unit.SendTo(port, Bytes({0xB0, 0x54, 0x0C}));
    std::vector<TCallbackLog::Entry> seen = log.WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].message, static_cast<UINT>(MIM_DATA));
    // The bytes B0 54 0C come back packed as 0x000C54B0, the reverse of what the output does.
    EXPECT_EQ(seen[1].param1, 0x000C54B0u);
    // Data arrives on a thread of the layer, so a callback has to lock whatever it shares with the
    // opener.
    EXPECT_NE(seen[1].threadId, GetCurrentThreadId());

    ASSERT_EQ(midi().InStop(in), MMSYSERR_NOERROR);
    rig_->unit.SendTo(port, Bytes({0x90, 0x02, 0x02}));  // while stopped: dropped
    Sleep(50);
    // Starting again after a stop works on the same handle, without a new open, and does not bring
    // back what was dropped.
    ASSERT_EQ(midi().InStart(in), MMSYSERR_NOERROR);
    rig_->unit.SendTo(port, Bytes({0xB1, 0x63, 0x7F}));
    seen = log.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].param1, 0x007F63B1u);

    ASSERT_EQ(midi().InReset(in), MMSYSERR_NOERROR);  // a reset stops too
    rig_->unit.SendTo(port, Bytes({0x90, 0x03, 0x03}));
    Sleep(50);
    ASSERT_EQ(midi().InStart(in), MMSYSERR_NOERROR);
    rig_->unit.SendTo(port, Bytes({0xEE, 0x7E, 0x7E}));
    seen = log.WaitFor(4);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].param1, 0x007E7EEEu);

    ASSERT_EQ(midi().InClose(in), MMSYSERR_NOERROR);
    // Read without waiting, since MIM_CLOSE must have been delivered before InClose returns.
    seen = log.Snapshot();
    ASSERT_EQ(seen.size(), 5u);  // MIM_CLOSE during close
    EXPECT_EQ(seen[4].message, static_cast<UINT>(MIM_CLOSE));
    rig_->unit.SendTo(port, Bytes({0xB0, 0x54, 0x0C}));
    Sleep(50);
    EXPECT_EQ(log.Snapshot().size(), 5u);  // nothing after close
    EXPECT_EQ(midi().InStart(in), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midi().InClose(in), MMSYSERR_INVALHANDLE);
}

TEST_F(MidiLoopback, InjectedFaultsReturnTheirCodes) {
    HMIDIOUT out = nullptr;
    // The code comes straight from open_error=6 in the rig's file, whatever WinMM itself means by
    // that number.
    EXPECT_EQ(midi().OutOpen(&out, 2, 0, 0, CALLBACK_NULL), 6u);
    ASSERT_EQ(midi().OutOpen(&out, 3, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // Opening succeeded, so send_error shows up at the first message and the handle can still be
    // closed normally.
    EXPECT_EQ(midi().OutShortMsg(out, 0x00055AB0), 67u);
    EXPECT_EQ(midi().OutClose(out), MMSYSERR_NOERROR);

    TCallbackLog log;
    HMIDIIN in = nullptr;
    const auto proc = reinterpret_cast<DWORD_PTR>(&TCallbackLog::Proc);
    const auto instance = reinterpret_cast<DWORD_PTR>(&log);
    // A failed open gives the caller no input and therefore no callback either.
    EXPECT_EQ(midi().InOpen(&in, 1, proc, instance, CALLBACK_FUNCTION), 4u);
    EXPECT_TRUE(log.Snapshot().empty());  // no MIM_OPEN for a failed open
    ASSERT_EQ(midi().InOpen(&in, 2, proc, instance, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    EXPECT_EQ(midi().InStart(in), 11u);
    // A datagram to the input that could not start; it must have no effect on the log.
    rig_->unit.SendTo(rig_->in2Port, Bytes({0xB0, 0x54, 0x0C}));
    Sleep(50);
    EXPECT_EQ(midi().InClose(in), MMSYSERR_NOERROR);
    const auto seen = log.Snapshot();
    ASSERT_EQ(seen.size(), 2u);  // open and close, no data: the input never started
    EXPECT_EQ(seen[0].message, static_cast<UINT>(MIM_OPEN));
    EXPECT_EQ(seen[1].message, static_cast<UINT>(MIM_CLOSE));

    // Error texts are WinMM's own.
    for (MMRESULT code : {MMRESULT{MMSYSERR_BADDEVICEID}, MMRESULT{MMSYSERR_INVALHANDLE}, MMRESULT{MIDIERR_NOTREADY}}) {
        // The two buffers begin with different texts, so a call that writes nothing makes the
        // comparison fail.
        wchar_t ours[MAXERRORLENGTH] = L"?";
        wchar_t winmm[MAXERRORLENGTH] = L"!";
        EXPECT_EQ(midi().OutGetErrorTextW(code, ours, MAXERRORLENGTH), midiOutGetErrorTextW(code, winmm, MAXERRORLENGTH));
        EXPECT_STREQ(ours, winmm);
    }
}

// While another thread keeps the loader lock, no receive thread starts or
// ends: closing an input, whether its receive thread runs or could not start
// yet, still returns at once, after which its address is free for the next
// open and nothing more is delivered. The close is made by a thread started
// before the lock was taken; the test gives the lock back in any case.
TEST_F(MidiLoopback, ClosingAnInputNeverWaitsForItsThreadsStartOrEnd) {
    // The two cases differ in when the input is opened. Before the lock, its receive thread is
    // already running and could not end; after it, the thread has been created but cannot begin.
    struct TCase {
        const char* name;
        bool openedBeforeTheLock;
    } const cases[] = {{"receive thread running", true}, {"receive thread not started", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TCallbackLog log;
        // Shared by the first open and the reopen, so both report to the same log and a late
        // delivery from either would be noticed.
        const auto open = [&](HMIDIIN* in) {
            return midi().InOpen(in, 0, reinterpret_cast<DWORD_PTR>(&TCallbackLog::Proc),
                                 reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION);
        };
        HMIDIIN in = nullptr;
        if (c.openedBeforeTheLock) {
            ASSERT_EQ(open(&in), MMSYSERR_NOERROR);
            ASSERT_EQ(midi().InStart(in), MMSYSERR_NOERROR);
            // Data that arrives proves the receive thread is really running before the lock is
            // taken, which is what this case is about.
            rig_->unit.SendTo(rig_->in0Port, Bytes({0xB0, 0x54, 0x0C}));
            ASSERT_EQ(log.WaitFor(2).size(), 2u) << "the receive loop delivers nothing";
        }
        TEventHandle go, done;
        // Preset to an error so that a step the closer never reaches fails its check afterwards.
        MMRESULT closed = MMSYSERR_ERROR, reopened = MMSYSERR_ERROR, closedAgain = MMSYSERR_ERROR;
        // Started here because no thread can start once the lock is taken. It then waits for go,
        // so that the close itself happens under the lock.
        std::thread closer([&] {
            WaitForSingleObject(go.Get(), INFINITE);
            closed = midi().InClose(in);
            HMIDIIN again = nullptr;
            // Reopens while the lock is still held. This succeeds just if the close has already
            // released the UDP port, even though the old receive thread cannot have finished.
            reopened = open(&again);
            if (reopened == MMSYSERR_NOERROR) closedAgain = midi().InClose(again);
            SetEvent(done.Get());
        });
        {
            // Lives in a block of its own so that the lock is released before closer.join(). If
            // the close did wait for the lock, the join can then complete and the test fails
            // instead of hanging.
            const TLoaderLockKeeper keeper;
            ASSERT_TRUE(keeper.Held());
            if (!c.openedBeforeTheLock) {
                ASSERT_EQ(open(&in), MMSYSERR_NOERROR);
                ASSERT_EQ(midi().InStart(in), MMSYSERR_NOERROR);
            }
            SetEvent(go.Get());
            // The wait is bounded and scaled by the test helper; a timeout is recorded and the
            // test goes on, so that the lock is given back.
            EXPECT_EQ(WaitForSingleObject(done.Get(), tolvane::test::ScaledMillis(std::chrono::seconds(10))),
                      static_cast<DWORD>(WAIT_OBJECT_0))
                << "the close waited for the lock";
        }
        // Joining comes before the results are read, because the closer writes them without a
        // lock.
        closer.join();
        EXPECT_EQ(closed, MMSYSERR_NOERROR);
        EXPECT_EQ(reopened, MMSYSERR_NOERROR) << "the closed input's address is still taken";
        EXPECT_EQ(closedAgain, MMSYSERR_NOERROR);
        // Taken as a base instead of a fixed number, since the first case logs one data entry more
        // than the second.
        const std::size_t seen = log.Snapshot().size();
        rig_->unit.SendTo(rig_->in0Port, Bytes({0xB0, 0x54, 0x0C}));
        Sleep(50);
        EXPECT_EQ(log.Snapshot().size(), seen) << "delivered after the close";
    }
}

TEST_F(MidiLoopback, BadIdsHandlesAndFlagsGiveWinMMCodes) {
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    EXPECT_EQ(midi().OutOpen(&out, 4, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    // This id is WinMM's MIDI mapper; the loopback layer has none and treats it as unknown.
    EXPECT_EQ(midi().OutOpen(&out, static_cast<UINT>(-1), 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midi().InOpen(&in, 3, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(midi().OutOpen(nullptr, 0, 0, 0, CALLBACK_NULL), MMSYSERR_INVALPARAM);
    // A function callback without a function is refused at open rather than at the first message.
    EXPECT_EQ(midi().InOpen(&in, 0, 0, 0, CALLBACK_FUNCTION), MMSYSERR_INVALPARAM);
    // Window callbacks are not supported by the layer, although the flag is a real one in WinMM.
    EXPECT_EQ(midi().InOpen(&in, 0, 0, 0, CALLBACK_WINDOW), MMSYSERR_INVALFLAG);

    // Values the layer never handed out. It has to recognise its own handles, because following
    // such a value as a pointer would crash.
    const auto bogusOut = reinterpret_cast<HMIDIOUT>(static_cast<std::uintptr_t>(0x1234));
    const auto bogusIn = reinterpret_cast<HMIDIIN>(static_cast<std::uintptr_t>(0x1234));
    EXPECT_EQ(midi().OutShortMsg(nullptr, 0x90), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midi().OutShortMsg(bogusOut, 0x90), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(midi().OutClose(bogusOut), MMSYSERR_INVALHANDLE);
    // The four calls have the same signature, so one loop can try both a made-up and a null handle
    // on them.
    for (auto call : {midi().InStart, midi().InStop, midi().InReset, midi().InClose}) {
        EXPECT_EQ(call(bogusIn), MMSYSERR_INVALHANDLE);
        EXPECT_EQ(call(nullptr), MMSYSERR_INVALHANDLE);
    }

    // An input handle is no output handle.
    ASSERT_EQ(midi().InOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    // The handle is a live one but of the wrong kind, so knowing that it is open is not enough;
    // the layer has to tell inputs from outputs.
    EXPECT_EQ(midi().OutShortMsg(reinterpret_cast<HMIDIOUT>(in), 0x90), MMSYSERR_INVALHANDLE);
    HMIDIIN again = nullptr;
    // Inputs are exclusive in the same way as outputs.
    EXPECT_EQ(midi().InOpen(&again, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(midi().InClose(in), MMSYSERR_NOERROR);
}

// LoadLoopbackConfig replaces the device list of the whole process, so the rig's own file has to
// be loaded again at the end for the tests that follow.
TEST_F(MidiLoopback, UnreadableOrBadConfigurationMeansNoDevices) {
    const std::wstring bad = rig_->folder + L"\\bad.ini";
    TRig::WriteFile(bad, "[out0]\nname=A\nsend=127.0.0.1:9\n[out1]\nname=B\nsend=nowhere\n");
    struct Case {
        std::wstring path;
        const wchar_t* why;
    };
    const Case cases[] = {{bad, L"line 4:"}, {rig_->folder + L"\\missing.ini", L"cannot open"}};
    for (const auto& c : cases) {
        // The result is the error text, empty on success, and the list has been replaced in both
        // cases.
        const std::wstring message = LoadLoopbackConfig(c.path);
        EXPECT_NE(message.find(c.why), std::wstring::npos);
        EXPECT_EQ(midi().OutGetNumDevs(), 0u);
        EXPECT_EQ(midi().InGetNumDevs(), 0u);
        HMIDIOUT out = nullptr;
        EXPECT_EQ(midi().OutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
    }
    EXPECT_EQ(LoadLoopbackConfig(rig_->configPath), L"");
    EXPECT_EQ(midi().OutGetNumDevs(), 4u);
}

// The layer against the simulated units: what the converter sends reaches
// them, and their answers and front-panel feedback come back as MIM_DATA.
TEST_F(MidiLoopback, SimulatedUnitsTakeMessagesAndAnswerThroughTheInput) {
    using namespace tolvane::unitsim;
    // With no delay the probe's answer is due at the same time the probe is received, so the test
    // can drive the clock by hand.
    TUnitSimulator units({.probeDelayMs = 0});
    auto relay = [&](std::uint64_t now) {  // units -> converter input
        for (const TMidiMessage& m : units.TakeDue(now))
            rig_->unit.SendTo(rig_->in0Port, Bytes({m.status, m.data1, m.data2}));
    };
    auto deliver = [&](std::uint64_t now) {  // converter output -> units
        // Reads what the output sent through the real socket; after a timeout the size check below
        // fails and prints the text received.
        const std::string datagram = rig_->unit.Receive();
        ASSERT_EQ(datagram.size(), 3u) << datagram;
        // The casts to unsigned bytes matter because char may be signed, and a status byte has its
        // top bit set.
        units.Receive({static_cast<std::uint8_t>(datagram[0]), static_cast<std::uint8_t>(datagram[1]),
                       static_cast<std::uint8_t>(datagram[2])},
                      now);
    };

    HMIDIOUT out = nullptr;
    ASSERT_EQ(midi().OutOpen(&out, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    ASSERT_EQ(midi().OutShortMsg(out, 0x00055AB0), MMSYSERR_NOERROR);
    deliver(1);
    // In this message 0x5A selects input 11 of the master and 05 is the step.
    EXPECT_EQ(units.Input(TUnit::Master, 11).step, 5);
    ASSERT_FALSE(units.Trace().empty());
    EXPECT_EQ(units.Trace().back().message, (TMidiMessage{0xB0, 0x5A, 0x05}));
    // The trace is kept from the units' side, so a message from the converter counts as received,
    // not sent.
    EXPECT_FALSE(units.Trace().back().sent);

    TCallbackLog log;
    HMIDIIN in = nullptr;
    ASSERT_EQ(midi().InOpen(&in, 0, reinterpret_cast<DWORD_PTR>(&TCallbackLog::Proc),
                            reinterpret_cast<DWORD_PTR>(&log), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // Front-panel feedback before start is lost; after start it arrives.
    ASSERT_TRUE(units.TurnGain(TUnit::Master, 5, 1, 2));
    // Takes the message off the simulator and sends it while the input is open but not started, so
    // it is lost for good.
    relay(2);
    Sleep(50);
    EXPECT_EQ(log.Snapshot().size(), 1u);  // only MIM_OPEN
    ASSERT_EQ(midi().InStart(in), MMSYSERR_NOERROR);
    // The first turn of 1 step was lost on the way but still counted in the unit, so 11 more make
    // step 12. The message therefore ends in 0C, and its 54 is input 5, just as 5A was input 11.
    ASSERT_TRUE(units.TurnGain(TUnit::Master, 5, 11, 3));
    relay(3);
    std::vector<TCallbackLog::Entry> seen = log.WaitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].message, static_cast<UINT>(MIM_DATA));
    EXPECT_EQ(seen[1].param1, 0x000C54B0u);

    // The state probe and its answer.
    ASSERT_EQ(midi().OutShortMsg(out, 0x007E7EEE), MMSYSERR_NOERROR);
    // The units see the probe at time 4 and the relay asks for what is due at 4, so the answer is
    // already there.
    deliver(4);
    relay(4);
    seen = log.WaitFor(3);
    ASSERT_EQ(seen.size(), 3u);
    // The answer repeats the three bytes of the probe, EE 7E 7E, packed again with the status
    // lowest.
    EXPECT_EQ(seen[2].param1, 0x007E7EEEu);

    EXPECT_EQ(midi().InClose(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midi().OutClose(out), MMSYSERR_NOERROR);
}
