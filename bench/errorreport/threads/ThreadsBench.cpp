// Speed of the thread tracking's hot paths (figures in bench/errorreport/README.md):
// IsEmberLogActiveInThread(0), which gates every hook, against a bare
// TlsGetValue loop; and CreateThread plus join through the import hook
// against the system routine called directly. The two sides of each
// comparison take turns (bench/common/BenchTurns.h) and the best pass of
// each counts. Runs under Wine:
//   /usr/lib/wine/wine64 build/win64/errorreport/environment/threads_bench.exe
#include <windows.h>

#include <cstdio>

#include "BenchTurns.h"
#include "EHook.h"
#include "ELowLevel.h"
#include "EThreadsManager.h"

using namespace tolvane::errorreport;
using namespace tolvane::bench;

namespace {

constexpr DWORD kExitCode = 7;
DWORD WINAPI Empty(LPVOID) { return kExitCode; }

// Seconds per thread made, run to its end and closed; counts the threads
// whose exit code is not the routine's.
template <class Create>
TPass ThreadPass(Create create, int count, int& wrong) {
    return [create, count, &wrong] {
        const double start = WallSeconds();
        for (int i = 0; i < count; ++i) {
            HANDLE thread = create();
            if (!thread) {
                ++wrong;
                continue;
            }
            WaitForSingleObject(thread, INFINITE);
            DWORD code = 0;
            if (!GetExitCodeThread(thread, &code) || code != kExitCode) ++wrong;
            CloseHandle(thread);
        }
        return (WallSeconds() - start) / count;
    };
}

}  // namespace

int main() {
    ELowLevelStart();
    EHookStart();
    EThreadsManagerStart();
    InitThreadsManager();
    ThreadsManager.load()->InstallThreadHooks(true);

    constexpr int kCalls = 20'000'000;
    constexpr int kPasses = 5;
    const DWORD index = TlsAlloc();
    TlsSetValue(index, reinterpret_cast<void*>(2));
    volatile std::uintptr_t sink = 0;
    IsEmberLogActiveInThread(0);  // the slot is made on first use
    // Each pass sums into a local of its own and hands it over at the end.
    const auto [tls, active] = BestInTurns(
        Once([&] {
            std::uintptr_t sum = 0;
            for (int i = 0; i < kCalls; ++i) sum += reinterpret_cast<std::uintptr_t>(TlsGetValue(index));
            sink = sink + sum;
        }),
        Once([&] {
            std::uintptr_t sum = 0;
            for (int i = 0; i < kCalls; ++i) sum += IsEmberLogActiveInThread(0) ? 1 : 0;
            sink = sink + sum;
        }),
        kPasses);
    std::printf("sides in turns, best of %d passes each\n", kPasses);
    std::printf("TlsGetValue:                  %8.1f M calls/s\n", kCalls / tls / 1e6);
    std::printf("IsEmberLogActiveInThread(0):  %8.1f M calls/s (%.2fx the time of TlsGetValue; goal <= 1x)\n",
                kCalls / active / 1e6, active / tls);
    std::printf("(outputs not compared: the gate answers whether reporting is on in the thread, TlsGetValue reads "
                "a slot)\n");

    constexpr int kThreads = 200;
    const TCreateThreadProc plain = NextCreateThread.load();
    // The hooked side calls CreateThread through this program's import
    // table: the hook must be in it, or both sides time the system routine.
    const bool hookPlaced = reinterpret_cast<void*>(&CreateThread) == reinterpret_cast<void*>(&CreateThreadHook);
    int wrongPlain = 0, wrongHooked = 0;
    const auto [direct, hooked] =
        BestInTurns(ThreadPass([&] { return plain(nullptr, 0, &Empty, nullptr, 0, nullptr); }, kThreads, wrongPlain),
                    ThreadPass([&] { return CreateThread(nullptr, 0, &Empty, nullptr, 0, nullptr); }, kThreads,
                               wrongHooked),
                    kPasses);
    std::printf("CreateThread + join, plain:   %8.0f threads/s\n", 1 / direct);
    std::printf("CreateThread + join, hooked:  %8.0f threads/s (%.2fx the time of the plain call; goal <= 1.25x)\n",
                1 / hooked, hooked / direct);
    if (wrongPlain || wrongHooked) {
        std::printf("threads not made or not run to their exit code: plain %d, hooked %d\n", wrongPlain,
                    wrongHooked);
        return 1;
    }
    if (!hookPlaced) {
        std::printf("NOT MEASURED: this program's CreateThread does not go through the hook\n");
        return 1;
    }
    return sink == 0xFFFFFFFF ? 2 : 0;
}
