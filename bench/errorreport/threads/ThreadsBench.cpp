// Speed of the thread tracking's hot paths (figures in bench/errorreport/README.md):
// IsEmberLogActiveInThread(0), which gates every hook, against a bare
// TlsGetValue loop; and CreateThread plus join through the import hook
// against the system routine called directly. Runs under Wine:
//   /usr/lib/wine/wine64 build/win64/errorreport/environment/threads_bench.exe
#include <windows.h>

#include <chrono>
#include <cstdio>

#include "EHook.h"
#include "ELowLevel.h"
#include "EThreadsManager.h"

using namespace tolvane::errorreport;

namespace {

using TClock = std::chrono::steady_clock;

double Seconds(TClock::time_point start) { return std::chrono::duration<double>(TClock::now() - start).count(); }

DWORD WINAPI Empty(LPVOID) { return 0; }

template <class Create>
double ThreadsPerSecond(Create create, int count) {
    const auto start = TClock::now();
    for (int i = 0; i < count; ++i) {
        HANDLE thread = create();
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return count / Seconds(start);
}

}  // namespace

int main() {
    ELowLevelStart();
    EHookStart();
    EThreadsManagerStart();
    InitThreadsManager();
    ThreadsManager.load()->InstallThreadHooks(true);

    constexpr int kCalls = 20'000'000;
    const DWORD index = TlsAlloc();
    TlsSetValue(index, reinterpret_cast<void*>(2));
    volatile std::uintptr_t sink = 0;
    IsEmberLogActiveInThread(0);  // the slot is made on first use
    double bestTls = 0;
    double bestActive = 0;
    for (int round = 0; round < 3; ++round) {
        auto start = TClock::now();
        for (int i = 0; i < kCalls; ++i) sink = sink + reinterpret_cast<std::uintptr_t>(TlsGetValue(index));
        const double tls = kCalls / Seconds(start);
        start = TClock::now();
        for (int i = 0; i < kCalls; ++i) sink = sink + (IsEmberLogActiveInThread(0) ? 1 : 0);
        const double active = kCalls / Seconds(start);
        if (tls > bestTls) bestTls = tls;
        if (active > bestActive) bestActive = active;
    }
    std::printf("TlsGetValue:                  %8.1f M calls/s\n", bestTls / 1e6);
    std::printf("IsEmberLogActiveInThread(0):  %8.1f M calls/s (%.2fx the time of TlsGetValue; goal <= 1x)\n",
                bestActive / 1e6, bestTls / bestActive);

    constexpr int kThreads = 200;
    const TCreateThreadProc plain = NextCreateThread.load();
    double bestPlain = 0;
    double bestHooked = 0;
    for (int round = 0; round < 3; ++round) {
        const double direct =
            ThreadsPerSecond([&] { return plain(nullptr, 0, &Empty, nullptr, 0, nullptr); }, kThreads);
        const double hooked =
            ThreadsPerSecond([&] { return CreateThread(nullptr, 0, &Empty, nullptr, 0, nullptr); }, kThreads);
        if (direct > bestPlain) bestPlain = direct;
        if (hooked > bestHooked) bestHooked = hooked;
    }
    std::printf("CreateThread + join, plain:   %8.0f threads/s\n", bestPlain);
    std::printf("CreateThread + join, hooked:  %8.0f threads/s (%.2fx the time of the plain call; goal <= 1.25x)\n",
                bestHooked, bestPlain / bestHooked);
    return sink == 0xFFFFFFFF ? 1 : 0;
}
