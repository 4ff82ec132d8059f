// A bounded soak run of the real converter: 64 clients connect, send random
// bytes and valid requests and drop abruptly, over and over. Afterwards the
// converter serves a new client normally, counts no clients and ends quickly.
#include <gtest/gtest.h>

#include "MidlarkHarness.h"
#include "TestWaits.h"

#include <atomic>
#include <random>
#include <thread>

using namespace tolvane::converter::test;
using namespace tolvane::protocol;

namespace {

constexpr int kClients = 64;
constexpr auto kChurn = 12s;

// One client's life: connect, talk, read a little, drop.
void ChurnClient(uint16_t port, uint32_t seed, std::atomic<bool>& stop, std::atomic<int>& lives) {
    std::mt19937 rng(seed);
    while (!stop) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            closesocket(s);
            Sleep(5);
            continue;
        }
        // The greeting first: the converter has taken the connection. A
        // client that gave up sooner than the converter can answer (under an
        // emulator) would only leave it more connections to greet.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{static_cast<long>(tolvane::test::ScaledWait(5s).count() / 1000), 0};
        char greeting[4];
        if (select(0, &set, nullptr, nullptr, &tv) != 1 || recv(s, greeting, 4, 0) <= 0) {
            closesocket(s);
            continue;
        }
        u_long nonBlocking = 1;
        std::string out;
        const int messages = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < messages; ++i) {
            TGainPacket p;
            switch (rng() % 6) {
            case 0: p = MakeGainS16(uint8_t(1 + rng() % 72), uint8_t(rng() % 20)); break;
            case 1: p = MakeGainRGC(uint8_t(1 + rng() % 72), uint8_t(rng() % 20)); break;
            case 2: p = MakePhantom(uint8_t(rng() % 80), rng() % 2); break;
            case 3: p = MakeSyncRequest(uint8_t(rng() % 80), uint8_t(rng() % 80)); break;
            case 4: p = MakeLabelChar(uint8_t(rng() % 80), uint8_t(rng() % 9), uint8_t(rng())); break;
            default: {
                const uint32_t r = rng();
                p = TGainPacket{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
            }
            }
            out.append(reinterpret_cast<const char*>(&p), 4);
        }
        if (rng() % 4 == 0) out.resize(out.size() - 1 - rng() % 3);  // ends inside a message
        send(s, out.data(), static_cast<int>(out.size()), 0);
        ioctlsocket(s, FIONBIO, &nonBlocking);
        char sink[4096];
        for (int i = 0; i < 4; ++i) {
            if (recv(s, sink, sizeof sink, 0) <= 0) Sleep(1);
        }
        if (rng() % 2 == 0) {
            linger l{1, 0};  // reset instead of an orderly close
            setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        }
        closesocket(s);
        ++lives;
    }
}

class MidlarkSoakTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { TRegistryKey::Backup(); }
    static void TearDownTestSuite() { TRegistryKey::Restore(); }
    void SetUp() override { TRegistryKey::Delete(); }
    void TearDown() override { TRegistryKey::Delete(); }
};

}  // namespace

TEST_F(MidlarkSoakTest, SixtyFourChurningClientsLeaveTheConverterServing) {
    const uint16_t port = FreeTcpPort();
    TUdpPeer midi;
    TRegistryKey::SetDword(L"PORT", port);
    TRegistryKey::SetString(L"Device", L"S-16 Sim Out");
    TMidlark m(WriteSimConfig({{"S-16 Sim Out", "port", midi.Port()}}, {}));
    ASSERT_NE(m.Window(), nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> lives{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(ChurnClient, port, 1000u + i, std::ref(stop), std::ref(lives));
    // MIDI is read all along so that nothing backs up.
    std::thread drain([&] {
        while (!stop) midi.Receive(50ms);
    });
    Sleep(tolvane::test::ScaledMillis(kChurn));
    stop = true;
    for (auto& t : clients) t.join();
    drain.join();
    EXPECT_GT(lives.load(), kClients * 3);

    ASSERT_TRUE(m.Running());
    EXPECT_TRUE(WaitUntil([&] { return m.StatusPanel(2) == L"0 Clients online"; }, 20s)) << m.StatusPanel(2).c_str();

    TClient fresh(port), other(port);
    ASSERT_TRUE(fresh.Connected());
    EXPECT_EQ(fresh.Receive(), MakeMidiOk());
    EXPECT_EQ(other.Receive(), MakeMidiOk());
    fresh.Send(TGainPacket{0x20, 9, 9, 2});
    EXPECT_EQ(other.Receive(), (TGainPacket{0x21, 9, 9, 2}));
    fresh.Send(MakeGainS16(9, 19));
    EXPECT_EQ(other.Receive(), MakeGainEcho(9, 19));
    EXPECT_TRUE(fresh.ExpectNothingPending());

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m.Close(5s), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, tolvane::test::ScaledWait(2s));
    EXPECT_EQ(fresh.Receive(), MakeMidiFailure());
    EXPECT_EQ(fresh.Receive(), MakeShutdown());
}
