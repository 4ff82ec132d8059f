// Benchmark of the real converter under Wine on loopback: how many gain
// messages per second one client can push while 8 other clients receive
// every echo, and the time from a client's gain packet to its echo at
// another client (median and 99th percentile, and the 99th percentile as a
// multiple of a bare relay's). Then the same throughput with one of the 8
// receivers never reading, and with the debug log on after 100,000 lines.
//
// Usage: midlark_bench.exe [messages] [latency samples]
#include <gtest/gtest.h>

#include "MidlarkHarness.h"
#include "MidlarkCommands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace tolvane::converter::test;
using namespace tolvane::protocol;

namespace {

constexpr int kReceivers = 8;

double Now() {
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / frequency;
}

// Gains on channels first..first+15, each on virtual channel 1..16 (S-16
// master), with a step that changes every time so that every message goes
// out as MIDI.
TGainPacket Gain(int i, int first) {
    return MakeGainS16(static_cast<uint8_t>(first + i % 16), static_cast<uint8_t>((i / 16) % 20));
}

struct TRun {
    double seconds = 0;
    bool complete = false;
};

// Pushes `count` gains as fast as the sender can write them; done when
// every receiver has every echo.
TRun Throughput(TClient& sender, const std::vector<TClient*>& receivers, int count, int first) {
    std::atomic<int> done{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> readers;
    for (TClient* r : receivers) {
        readers.emplace_back([&, client = r] {
            for (int i = 0; i < count; ++i) {
                auto p = client->Receive(20s);
                if (!p || *p != MakeGainEcho(Gain(i, first).B2, Gain(i, first).B3)) {
                    ok = false;
                    break;
                }
            }
            ++done;
        });
    }
    const double start = Now();
    std::string batch;
    for (int i = 0; i < count; ++i) {
        const TGainPacket p = Gain(i, first);
        batch.append(reinterpret_cast<const char*>(&p), 4);
        if (batch.size() >= 1024 || i == count - 1) {
            sender.SendRaw(batch);
            batch.clear();
        }
    }
    for (auto& t : readers) t.join();
    return {Now() - start, ok.load()};
}

std::vector<double> Latency(TClient& sender, TClient& receiver, int samples, int first) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        const TGainPacket p = Gain(i, first);
        const double start = Now();
        sender.Send(p);
        auto echo = receiver.Receive(5s);
        if (!echo) break;
        times.push_back((Now() - start) * 1000.0);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The floor under Wine: one 4-byte message through a TCP connection to a
// thread of this program that writes it on to a second connection, read here
// (two hops, like the converter's relay without its work).
std::vector<double> WineBaseline(int samples) {
    auto listenOn = [](uint16_t* port) {
        SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        listen(l, 4);
        *port = ntohs(a.sin_port);
        return l;
    };
    uint16_t inPort = 0, outPort = 0;
    SOCKET inListener = listenOn(&inPort), outListener = listenOn(&outPort);
    std::thread relay([&] {
        SOCKET in = accept(inListener, nullptr, nullptr), out = accept(outListener, nullptr, nullptr);
        BOOL one = TRUE;
        setsockopt(out, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        char b[4];
        for (int i = 0; i < samples; ++i) {
            int got = 0;
            while (got < 4) {
                const int n = recv(in, b + got, 4 - got, 0);
                if (n <= 0) break;
                got += n;
            }
            send(out, b, 4, 0);
        }
        closesocket(in);
        closesocket(out);
    });
    std::vector<double> times;
    {
        TClient sender(inPort), receiver(outPort);
        for (int i = 0; i < samples; ++i) {
            const double start = Now();
            sender.Send(MakeGainEcho(1, 1));
            if (!receiver.Receive(5s)) break;
            times.push_back((Now() - start) * 1000.0);
        }
    }
    relay.join();
    closesocket(inListener);
    closesocket(outListener);
    std::sort(times.begin(), times.end());
    return times;
}

double Percentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

std::vector<TClient*> Pointers(const std::vector<std::unique_ptr<TClient>>& clients) {
    std::vector<TClient*> p;
    for (const auto& c : clients) p.push_back(c.get());
    return p;
}

void PrintThroughput(const char* what, const TRun& run, int messages, size_t readers) {
    std::printf("%s\n  throughput: %.0f gain messages/s (%d in %.3f s, every echo at all %zu reading receivers: %s)\n",
                what, messages / run.seconds, messages, run.seconds, readers, run.complete ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 40000;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 5000;

    TRegistryKey::Backup();
    TRegistryKey::Delete();
    const uint16_t port = FreeTcpPort();
    TRegistryKey::SetDword(L"PORT", port);
    TRegistryKey::SetString(L"Device", L"S-16 Sim Out");
    int result = 0;
    {
        // The simulated unit reads the MIDI datagrams: this program's own
        // socket, or an outside reader (for example the native unitsim) whose
        // UDP port is given in MIDLARK_BENCH_UNIT_PORT.
        TUdpPeer midi;
        const char* outside = std::getenv("MIDLARK_BENCH_UNIT_PORT");
        const uint16_t unitPort = outside ? static_cast<uint16_t>(std::atoi(outside)) : midi.Port();
        std::atomic<bool> stop{outside != nullptr};
        std::thread units([&] {
            while (!stop) midi.Receive(50ms);
        });
        TMidlark m(WriteSimConfig({{"S-16 Sim Out", "port", unitPort}}, {}));
        TClient sender(port);
        std::vector<std::unique_ptr<TClient>> receivers;
        for (int i = 0; i < kReceivers; ++i) receivers.push_back(std::make_unique<TClient>(port));
        sender.Receive();
        for (auto& r : receivers) r->Receive();
        // Channels 1..32 on virtual channels 1..16 of the S-16.
        for (int ch = 1; ch <= 32; ++ch) sender.Send(TGainPacket{0x20, uint8_t(ch), uint8_t((ch - 1) % 16 + 1), 2});
        for (auto& r : receivers) r->Receive(32);

        std::printf("Midlark benchmark: 1 sender, %d receivers, %d messages, %d latency samples\n", kReceivers,
                    messages, samples);
        double offThroughput = 0;  // channels 17-32, 8 reading receivers, debug mode off
        std::vector<double> p99s;
        for (const auto& [first, what] : {std::pair{17, "channels 17-32 (not on the shown page)"},
                                          std::pair{1, "channels 1-16 (on the shown page)"}}) {
            const TRun run = Throughput(sender, Pointers(receivers), messages, first);
            if (first == 17) offThroughput = messages / run.seconds;
            Sleep(200);
            PrintThroughput(what, run, messages, receivers.size());
            const auto times = Latency(sender, *receivers[0], samples, first);
            for (size_t i = 1; i < receivers.size(); ++i) receivers[i]->Receive(times.size());
            std::printf("  gain packet to echo at another client: median %.3f ms, 99th percentile %.3f ms, "
                        "max %.3f ms (%zu samples)\n",
                        Percentile(times, 0.5), Percentile(times, 0.99), times.empty() ? 0.0 : times.back(),
                        times.size());
            p99s.push_back(Percentile(times, 0.99));
            if (!run.complete) result = 1;
        }

        // One of the 8 receivers stops reading: it connects with a small
        // receive buffer and never takes a byte. The 7 others must keep up.
        // Compared with a run of 8 reading receivers just before it. The
        // converter drops the stuck client only once it has taken nothing for
        // the stall limit (5 s), so a run shorter than that has it connected
        // throughout: its queue grows while the others are served.
        const TRun readingRun = Throughput(sender, Pointers(receivers), messages, 17);
        if (!readingRun.complete) result = 1;
        Sleep(200);
        receivers.pop_back();
        const auto online = [&](int n) { return m.StatusPanel(2) == std::to_wstring(n) + L" Clients online"; };
        WaitUntil([&] { return online(kReceivers); });
        auto stuck = std::make_unique<TClient>(port, 1024);
        WaitUntil([&] { return online(kReceivers + 1); });
        const double stuckStart = Now();
        const TRun stuckRun = Throughput(sender, Pointers(receivers), messages, 17);
        const bool stillConnected = online(kReceivers + 1) && !m.LogContains(L"disconnected (not reading)");
        PrintThroughput("one never-reading client, not yet dropped, among the 8 receivers, channels 17-32", stuckRun,
                        messages, receivers.size());
        const double stuckRatio = readingRun.seconds / stuckRun.seconds;
        std::printf("  %.2f times the run of 8 reading receivers just before (%.0f msg/s; goal at least 0.9: %s); "
                    "the stuck client still connected at the end of the run: %s\n",
                    stuckRatio, messages / readingRun.seconds, Verdict(stuckRatio >= 0.9),
                    stillConnected ? "yes" : "no (the run took longer than the stall limit)");
        const bool dropped = WaitUntil([&] { return m.LogContains(L"disconnected (not reading)"); }, 20s);
        std::printf("  the converter dropped it (\"disconnected (not reading)\"): %s, %.1f s after the run began\n",
                    dropped ? "yes" : "NO", Now() - stuckStart);
        if (!stuckRun.complete || !dropped) result = 1;
        stuck.reset();
        receivers.push_back(std::make_unique<TClient>(port));
        receivers.back()->Receive();

        // Debug mode: the log holds 100,000 lines (request and response of
        // 50,000 gains) before the run is timed; compared with a run with
        // debug mode off just before.
        const TRun quietRun = Throughput(sender, Pointers(receivers), messages, 17);
        if (!quietRun.complete) result = 1;
        Sleep(200);
        m.Command(tolvane::converter::idDebugmode);
        WaitUntil([&] { return m.LogContains(L"*** Debug ON ***"); });
        const TRun fill = Throughput(sender, Pointers(receivers), 50000, 17);
        if (!fill.complete) result = 1;
        Sleep(200);
        const TRun debugRun = Throughput(sender, Pointers(receivers), messages, 17);
        Sleep(200);
        PrintThroughput("debug mode on after 100,000 logged lines, channels 17-32", debugRun, messages,
                        receivers.size());
        const double debugRatio = quietRun.seconds / debugRun.seconds;
        std::printf("  %.2f times debug mode off just before (%.0f msg/s; goal at least 0.5: %s)\n", debugRatio,
                    messages / quietRun.seconds, Verdict(debugRatio >= 0.5));
        if (!debugRun.complete) result = 1;

        const auto floor = WineBaseline(samples);
        const double floorP99 = Percentile(floor, 0.99);
        std::printf("Wine baseline, a message relayed by a thread between two TCP connections: median %.3f ms, "
                    "99th percentile %.3f ms\n",
                    Percentile(floor, 0.5), floorP99);
        std::printf("Goals: throughput at least 10,000 gain messages/s with 8 clients: %.0f msg/s, %s\n",
                    offThroughput, Verdict(offThroughput >= 10000));
        for (size_t i = 0; i < p99s.size(); ++i)
            std::printf("  99th percentile of a gain's echo at most 3 times the bare relay's (%s): %.1f times, %s\n",
                        i == 0 ? "channels 17-32" : "channels 1-16", p99s[i] / floorP99,
                        Verdict(p99s[i] <= 3 * floorP99));
        if (!m.Close()) result = 1;
        stop = true;
        units.join();
    }
    TRegistryKey::Restore();
    return result;
}
