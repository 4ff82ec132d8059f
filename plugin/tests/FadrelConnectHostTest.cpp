// The real Fadrel.dll meeting a converter address that never answers: what
// the host's window thread costs, what the window says, and that the plug-in
// finds a working converter afterwards.
#include "FadrelHostFixture.h"

#include <set>

namespace {

using Clock = std::chrono::steady_clock;

// An address whose connects are never answered, as with a converter whose
// computer is switched off: a listener that takes no connection, its queue
// filled by connects of its own until the system drops further requests
// instead of answering or refusing them. Whether that worked is checked, not
// assumed: one of its own connects must have stayed unanswered for a second.
class SilentConverter {
public:
    SilentConverter() {
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, 1) != 0) return;
        int len = sizeof sa;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        u_long nb = 1;
        ioctlsocket(listener_, FIONBIO, &nb);
        for (int i = 0; i < 32 && !silent_; ++i) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (s == INVALID_SOCKET) return;
            ioctlsocket(s, FIONBIO, &nb);
            own_.push_back(s);
            const bool atOnce = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            if (!atOnce && WSAGetLastError() != WSAEWOULDBLOCK) return;
            sockaddr_in mine{};
            int mineLen = sizeof mine;
            getsockname(s, reinterpret_cast<sockaddr*>(&mine), &mineLen);
            ownPorts_.insert(ntohs(mine.sin_port));
            if (atOnce) continue;
            fd_set done, failed;
            FD_ZERO(&done);
            FD_ZERO(&failed);
            FD_SET(s, &done);
            FD_SET(s, &failed);
            timeval wait{1, 0};
            const int n = select(0, nullptr, &done, &failed, &wait);
            if (n == 0) silent_ = true;
            else if (n < 0 || FD_ISSET(s, &failed)) return;
        }
    }
    ~SilentConverter() {
        for (SOCKET s : own_) closesocket(s);
        closesocket(listener_);
    }
    SilentConverter(const SilentConverter&) = delete;
    SilentConverter& operator=(const SilentConverter&) = delete;

    bool Silent() const { return silent_; }
    uint16_t Port() const { return port_; }

    // Takes every connection waiting in the queue; counts those that are not
    // its own. Taking them makes room, so that a connect still trying from
    // elsewhere gets through on its next request.
    int AcceptOthers() {
        int others = 0;
        for (;;) {
            sockaddr_in peer{};
            int len = sizeof peer;
            SOCKET s = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (s == INVALID_SOCKET) return others;
            if (!ownPorts_.count(ntohs(peer.sin_port))) ++others;
            own_.push_back(s);
        }
    }

private:
    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    bool silent_ = false;
    std::vector<SOCKET> own_;
    std::set<uint16_t> ownPorts_;
};

}  // namespace

TEST_F(Host, AConverterThatNeverAnswersCostsTheLoadAtMostTheConnectWait) {
    SilentConverter silent;
    ASSERT_TRUE(silent.Silent()) << "no address found here whose connects stay unanswered";

    // The status texts are written at the end of every connection attempt;
    // a mark in their place shows that the attempt has run and ended.
    FxMainHandler(fcShowWindow);
    HWND statusBar = FindWindowExW(GainWindow(), nullptr, STATUSCLASSNAMEW, nullptr);
    ASSERT_NE(statusBar, nullptr);
    SendMessageW(statusBar, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(L"(no attempt yet)"));

    // The load's dump connects to the silent address on the host's window
    // thread; the platform alone would wait 20 seconds or more for an answer.
    Bytes block = Save();
    Put32(block, 0x622, silent.Port());
    const auto start = Clock::now();
    ASSERT_EQ(Load(block), 0u);
    Pump([] { return false; }, 50);
    const auto spent = Clock::now() - start;
    EXPECT_LT(spent, std::chrono::seconds(5))
        << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
    EXPECT_EQ(StatusText(0), L"COULD NOT FIND SERVER");

    // The given-up connect is closed: with room made in the queue, a connect
    // still trying would get through on its next retry (here the system
    // retries one and three seconds after the first request); nothing of it
    // arrives, and the window still says so.
    EXPECT_EQ(silent.AcceptOthers(), 0);
    Pump([] { return false; }, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   start + std::chrono::milliseconds(4500) - Clock::now())
                                   .count()));
    EXPECT_EQ(silent.AcceptOthers(), 0);
    EXPECT_EQ(StatusText(0), L"COULD NOT FIND SERVER");

    // A later dump to a working converter connects and sends the whole state.
    FakeConverter conv;
    ConnectAndDump(conv, BlockFor(conv));
    EXPECT_EQ(conv.accepted, 1);
    EXPECT_EQ(PacketAt(conv.received, 0), Packet(0x20, 1, 1, 2));
    EXPECT_EQ(StatusText(0), L"CONNECTED");
}
