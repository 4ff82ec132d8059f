// Benchmark of the real converter under Wine on loopback: how many gain
// messages per second one client can push while 8 other clients receive
// every echo, and the time from a client's gain packet to its echo at
// another client (median and 99th percentile, and the 99th percentile as a
// multiple of a bare relay's that sends each message on to as many
// connections, and of one that sends it to one, all measured in turns). Then, in turns
// with 8 reading receivers, the throughput with one of the 8 never reading,
// and, in turns with debug mode off, the throughput with debug mode on after
// 100,000 logged lines. Every reading client must get every echo in order;
// the program ends with status 1 when one does not.
//
// Usage: midlark_bench.exe [messages] [latency samples]
#include <gtest/gtest.h>

#include "BenchTurns.h"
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

// One gain at a time from the sender, timed to its echo at `receivers[0]`;
// the other receivers must get the same echoes in the same order. The times
// in milliseconds, sorted; `complete` when every sample came back at all.
struct TLatency {
    std::vector<double> times;
    bool complete = false;
};

TLatency Latency(TClient& sender, const std::vector<TClient*>& receivers, int samples, int first) {
    TLatency run;
    bool ok = true;
    for (int i = 0; i < samples && ok; ++i) {
        const TGainPacket p = Gain(i, first);
        const double start = Now();
        sender.Send(p);
        const auto echo = receivers[0]->Receive(5s);
        ok = echo && *echo == MakeGainEcho(p.B2, p.B3);
        if (ok) run.times.push_back((Now() - start) * 1000.0);
    }
    for (size_t r = 1; r < receivers.size(); ++r) {
        const auto echoes = receivers[r]->Receive(run.times.size());
        ok = ok && echoes.size() == run.times.size();
        for (size_t i = 0; ok && i < echoes.size(); ++i)
            ok = echoes[i] == MakeGainEcho(Gain(int(i), first).B2, Gain(int(i), first).B3);
    }
    run.complete = ok && run.times.size() == size_t(samples);
    std::sort(run.times.begin(), run.times.end());
    return run;
}

// The floor under Wine: one 4-byte message through a TCP connection to a
// thread of this program that writes it on to FanOut other connections, one
// after the other in the order they connected, timed at the first of them
// (two hops, like the converter's relay without its work). With FanOut 8 it
// sends what the converter sends for a gain with 8 receivers; the other
// receivers' copies are read and counted at the end.
std::vector<double> WineBaseline(int samples, int fanOut) {
    auto listenOn = [](uint16_t* port) {
        SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        listen(l, SOMAXCONN);
        *port = ntohs(a.sin_port);
        return l;
    };
    uint16_t inPort = 0, outPort = 0;
    SOCKET inListener = listenOn(&inPort), outListener = listenOn(&outPort);
    std::thread relay([&] {
        SOCKET in = accept(inListener, nullptr, nullptr);
        std::vector<SOCKET> outs;
        BOOL one = TRUE;
        for (int k = 0; k < fanOut; ++k) {
            outs.push_back(accept(outListener, nullptr, nullptr));
            setsockopt(outs.back(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        }
        char b[4];
        for (int i = 0; i < samples; ++i) {
            int got = 0;
            while (got < 4) {
                const int n = recv(in, b + got, 4 - got, 0);
                if (n <= 0) break;
                got += n;
            }
            for (const SOCKET out : outs) send(out, b, 4, 0);
        }
        closesocket(in);
        for (const SOCKET out : outs) closesocket(out);
    });
    std::vector<double> times;
    {
        TClient sender(inPort);
        std::vector<std::unique_ptr<TClient>> receivers;
        for (int k = 0; k < fanOut; ++k) receivers.push_back(std::make_unique<TClient>(outPort));
        for (int i = 0; i < samples; ++i) {
            const double start = Now();
            sender.Send(MakeGainEcho(1, 1));
            if (!receivers[0]->Receive(5s)) break;
            times.push_back((Now() - start) * 1000.0);
        }
        for (int k = 1; k < fanOut; ++k)
            if (receivers[k]->Receive(times.size()).size() != times.size()) times.clear();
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

// How often the log says that a client was dropped for not reading.
size_t Drops(const std::wstring& log) {
    size_t n = 0;
    for (size_t at = log.find(L"disconnected (not reading)"); at != std::wstring::npos;
         at = log.find(L"disconnected (not reading)", at + 1))
        ++n;
    return n;
}

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

std::vector<TClient*> Pointers(const std::vector<std::unique_ptr<TClient>>& clients) {
    std::vector<TClient*> p;
    for (const auto& c : clients) p.push_back(c.get());
    return p;
}

// The best (shortest) of the passes, and the first: the first pass also
// pays for what the converter does once (its queues' first growth, the
// first MIDI datagram of the run), which the best leaves out.
void PrintThroughput(const char* what, const TRun& best, const TRun& first, int passes, int messages,
                     size_t readers) {
    std::printf("%s\n  throughput: %.0f gain messages/s, best of %d passes (%d in %.3f s; first pass %.0f "
                "msg/s; every echo at all %zu reading receivers in every pass: %s)\n",
                what, messages / best.seconds, passes, messages, best.seconds, messages / first.seconds, readers,
                best.complete ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 40000;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 5000;
    // The passes of a ratio stay short: a never-reading client is dropped
    // once it has taken nothing for 5 s, and each pass must have it
    // connected throughout.
    const int passMessages = std::min(messages, 10000);
    constexpr int kRatioPasses = 5;
    constexpr int kLatencyPasses = 3;
    constexpr int kThroughputPasses = 3;

    TRegistryKey::Backup();
    TRegistryKey::Delete();
    const uint16_t port = FreeTcpPort();
    TRegistryKey::SetDword(L"PORT", port);
    TRegistryKey::SetString(L"Device", L"S-16 Sim Out");
    int result = 0;
    const auto check = [&](bool ok, const char* what) {
        if (ok) return;
        std::printf("FAILED: %s\n", what);
        result = 1;
    };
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

        std::printf("Midlark benchmark: 1 sender, %d receivers, %d messages, %d latency samples; ratios over %d "
                    "passes of %d messages (latency: %d passes, throughput: %d), each side's best pass\n",
                    kReceivers, messages, samples, kRatioPasses, passMessages, kLatencyPasses, kThroughputPasses);
        double offThroughput = 0;  // channels 17-32, 8 reading receivers, debug mode off
        struct TP99 {
            double converter, fanOut, one;  // the converter's and the two bare relays'
        };
        std::vector<TP99> p99s;
        for (const auto& [first, what] : {std::pair{17, "channels 17-32 (not on the shown page)"},
                                          std::pair{1, "channels 1-16 (on the shown page)"}}) {
            TRun fastest, firstPass;
            for (int pass = 0; pass < kThroughputPasses; ++pass) {
                const TRun run = Throughput(sender, Pointers(receivers), messages, first);
                check(run.complete, "a reading receiver missed an echo of the throughput run");
                if (pass == 0) firstPass = fastest = run;
                if (run.seconds < fastest.seconds) fastest = run;
                fastest.complete = fastest.complete && run.complete;
                Sleep(200);
            }
            if (first == 17) offThroughput = messages / fastest.seconds;
            PrintThroughput(what, fastest, firstPass, kThroughputPasses, messages, receivers.size());
            // The converter's echo and two bare relays' in turns (one copying
            // each message to one connection, one to as many as the converter
            // has receivers); the best (smallest) 99th percentile of each, and
            // the median of that pass.
            TLatency best, bestOne, bestFanOut;
            bool complete = true;
            const auto p99 = [](const TLatency& l) { return l.times.empty() ? 1e9 : Percentile(l.times, 0.99); };
            const auto keep = [&](TLatency& kept, TLatency run) {
                if (kept.times.empty() || p99(run) < p99(kept)) kept = std::move(run);
                return p99(kept);
            };
            const auto relay = [&](TLatency& kept, int fanOut) {
                return [&, fanOut] {
                    TLatency l{WineBaseline(samples, fanOut), true};
                    complete = complete && l.times.size() == size_t(samples);
                    return keep(kept, std::move(l));
                };
            };
            tolvane::bench::BestInTurns(
                {[&, first = first] {
                     TLatency l = Latency(sender, Pointers(receivers), samples, first);
                     complete = complete && l.complete;
                     return keep(best, std::move(l));
                 },
                 relay(bestFanOut, kReceivers), relay(bestOne, 1)},
                kLatencyPasses);
            check(complete, "a latency sample's echo did not reach every receiver, in order");
            std::printf("  gain packet to echo at another client (best of %d passes): median %.3f ms, 99th "
                        "percentile %.3f ms, max %.3f ms (%zu samples)\n"
                        "  bare relay to %d connections in turns with it: median %.3f ms, 99th percentile %.3f ms\n"
                        "  bare relay to 1 connection in turns with it: median %.3f ms, 99th percentile %.3f ms\n",
                        kLatencyPasses, Percentile(best.times, 0.5), p99(best),
                        best.times.empty() ? 0.0 : best.times.back(), best.times.size(), kReceivers,
                        Percentile(bestFanOut.times, 0.5), p99(bestFanOut), Percentile(bestOne.times, 0.5),
                        p99(bestOne));
            p99s.push_back({p99(best), p99(bestFanOut), p99(bestOne)});
        }

        const auto online = [&](int n) { return m.StatusPanel(2) == std::to_wstring(n) + L" Clients online"; };
        const auto reading = [&] {
            const TRun run = Throughput(sender, Pointers(receivers), passMessages, 17);
            check(run.complete, "a reading receiver missed an echo beside 7 others");
            Sleep(200);
            return run.seconds;
        };

        // One of the 8 receivers stops reading: in its place a fresh client
        // that connects with a small receive buffer and never takes a byte.
        // The 7 others must keep up. The converter drops a stuck client only
        // once it has taken nothing for the stall limit (5 s), so a short
        // pass has it connected throughout: its queue grows while the others
        // are served. In turns with passes of 8 reading receivers.
        int stuckThrough = 0;
        const auto replaceLastReceiver = [&](int receiveBuffer) {
            receivers.pop_back();
            WaitUntil([&] { return online(kReceivers); });
            auto client = std::make_unique<TClient>(port, receiveBuffer);
            WaitUntil([&] { return online(kReceivers + 1); });
            return client;
        };
        // Closes the stuck client and connects a reading receiver in its place.
        const auto restoreLastReceiver = [&](std::unique_ptr<TClient>& stuck) {
            stuck.reset();
            WaitUntil([&] { return online(kReceivers); });
            receivers.push_back(std::make_unique<TClient>(port));
            receivers.back()->Receive();
            WaitUntil([&] { return online(kReceivers + 1); });
        };
        const auto neverReading = [&] {
            auto stuck = replaceLastReceiver(1024);
            const TRun run = Throughput(sender, Pointers(receivers), passMessages, 17);
            check(run.complete, "a reading receiver missed an echo beside a never-reading client");
            if (online(kReceivers + 1)) ++stuckThrough;
            restoreLastReceiver(stuck);
            Sleep(200);
            return run.seconds;
        };
        const auto [readingSeconds, stuckSeconds] = tolvane::bench::BestInTurns(reading, neverReading, kRatioPasses);
        const double stuckRatio = readingSeconds / stuckSeconds;
        std::printf("one never-reading client, not yet dropped, among the 8 receivers, channels 17-32:\n"
                    "  %.0f msg/s against %.0f msg/s with 8 reading receivers in turns: %.2f (goal at least 0.9: "
                    "%s); the stuck client connected to the end of the pass in %d of %d passes\n",
                    passMessages / stuckSeconds, passMessages / readingSeconds, stuckRatio,
                    Verdict(stuckRatio >= 0.9), stuckThrough, kRatioPasses);

        // And one left connected: the converter must drop it after its stall.
        {
            const size_t dropsBefore = Drops(m.Log());
            auto stuck = replaceLastReceiver(1024);
            const double start = Now();
            const TRun run = Throughput(sender, Pointers(receivers), messages, 17);
            check(run.complete, "a reading receiver missed an echo beside a never-reading client");
            const bool dropped = WaitUntil([&] { return Drops(m.Log()) > dropsBefore; }, 20s);
            std::printf("  one left connected through %d messages: the converter dropped it (\"disconnected (not "
                        "reading)\"): %s, %.1f s after its run began\n",
                        messages, dropped ? "yes" : "NO", Now() - start);
            check(dropped, "the never-reading client was not dropped");
            restoreLastReceiver(stuck);
        }

        // Debug mode: once switched on, 50,000 gains fill the log with
        // 100,000 lines (a request and a response each); from then on each
        // debug pass switches it on, runs and switches it off again (the
        // marker line is written after every line of the pass, so the log
        // has taken them all), in turns with passes with it off.
        const auto switchDebug = [&](const wchar_t* marker) {
            m.Command(tolvane::converter::idDebugmode);
            const bool seen = WaitUntil([&] {
                const std::wstring log = m.Log();
                return log.find(marker, log.size() > 200 ? log.size() - 200 : 0) != std::wstring::npos;
            }, 30s);
            check(seen, "debug mode did not switch");
        };
        switchDebug(L"*** Debug ON ***");
        const TRun fill = Throughput(sender, Pointers(receivers), 50000, 17);
        check(fill.complete, "a reading receiver missed an echo with debug mode on");
        switchDebug(L"*** Debug OFF ***");
        Sleep(200);
        size_t fewestLines = SIZE_MAX, mostLines = 0;
        const auto debugOn = [&] {
            switchDebug(L"*** Debug ON ***");
            const std::wstring log = m.Log();
            const size_t lines = 1 + size_t(std::count(log.begin(), log.end(), L'\n'));
            fewestLines = std::min(fewestLines, lines);
            mostLines = std::max(mostLines, lines);
            const TRun run = Throughput(sender, Pointers(receivers), passMessages, 17);
            check(run.complete, "a reading receiver missed an echo with debug mode on");
            switchDebug(L"*** Debug OFF ***");
            Sleep(200);
            return run.seconds;
        };
        const auto [quietSeconds, debugSeconds] = tolvane::bench::BestInTurns(reading, debugOn, kRatioPasses);
        const double debugRatio = quietSeconds / debugSeconds;
        std::printf("debug mode on after 100,000 logged lines, channels 17-32 (the log at %zu-%zu lines when a "
                    "pass began):\n  %.0f msg/s against %.0f msg/s with it off in turns: %.2f (goal at least 0.5: "
                    "%s)\n",
                    fewestLines, mostLines, passMessages / debugSeconds, passMessages / quietSeconds, debugRatio,
                    Verdict(debugRatio >= 0.5));

        std::printf("Goals: throughput at least 10,000 gain messages/s with 8 clients: %.0f msg/s, %s\n",
                    offThroughput, Verdict(offThroughput >= 10000));
        for (size_t i = 0; i < p99s.size(); ++i)
            std::printf("  99th percentile of a gain's echo at most 3 times a bare relay's to %d connections (%s): "
                        "%.1f times, %s (against a relay to 1 connection: %.1f times)\n",
                        kReceivers, i == 0 ? "channels 17-32" : "channels 1-16", p99s[i].converter / p99s[i].fanOut,
                        Verdict(p99s[i].converter <= 3 * p99s[i].fanOut), p99s[i].converter / p99s[i].one);
        check(m.Close().has_value(), "the converter did not close");
        stop = true;
        units.join();
    }
    std::printf("every reading client got every echo in order, and every check held: %s\n",
                result == 0 ? "yes" : "NO");
    TRegistryKey::Restore();
    return result;
}
