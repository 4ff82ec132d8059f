// Address-to-module lookup of the process-wide module list (HandleOfAddress)
// against the system's GetModuleHandleExW(FROM_ADDRESS), on the same
// addresses in the same run: addresses spread over every loaded image and
// the gaps between them, with the facility's global lock live. Prints
// nanoseconds per lookup and the ratio; a benchmark, not a test (see
// bench/errorreport/README.md). Exits with status 1 when the two answer
// differently for an address.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchTurns.h"
#include "ELowLevel.h"
#include "EModules.h"

using namespace tolvane::errorreport;
using namespace tolvane::bench;

int main() {
    // The facility's state while a program runs: the global lock is live.
    ELowLevelStart();
    TEmberModulesListEx* list = CurrentModulesList();
    if (!list) return 1;
    std::vector<const void*> addresses;
    std::mt19937 rng(105);
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        const TEmberModuleInfo& m = *list->LockedItem(i);
        for (int k = 0; k < 64; ++k)
            addresses.push_back(reinterpret_cast<const void*>(m.Handle + rng() % (m.VirtualSize + 0x10000)));
    }
    std::shuffle(addresses.begin(), addresses.end(), rng);
    const int rounds = 10, repeats = 20;
    // Both answer alike (the system says 0 for gaps too).
    std::size_t differ = 0;
    for (const void* a : addresses) {
        HMODULE h = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(a), &h);
        if (reinterpret_cast<std::uintptr_t>(h) != list->HandleOfAddress(a)) ++differ;
    }
    // The two sides take turns (bench/common/BenchTurns.h), each pass over
    // every address 20 times, and the best pass of each counts: a pass that
    // another process or the system's timer interrupts says nothing about
    // either lookup.
    std::uintptr_t sink = 0;
    // Each pass sums into a local of its own: the shared sink, which the
    // calls might change for all the compiler knows, would be loaded and
    // stored around every call.
    const auto ourPass = [&] {
        std::uintptr_t sum = 0;
        for (int r = 0; r < repeats; ++r)
            for (const void* a : addresses) sum += list->HandleOfAddress(a);
        sink += sum;
    };
    const auto systemPass = [&] {
        std::uintptr_t sum = 0;
        for (int r = 0; r < repeats; ++r)
            for (const void* a : addresses) {
                HMODULE h = nullptr;
                GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(a), &h);
                sum += reinterpret_cast<std::uintptr_t>(h);
            }
        sink += sum;
    };
    const auto [bestOurs, bestSystem] = BestInTurns(Once(ourPass), Once(systemPass), rounds);
    const double n = static_cast<double>(addresses.size()) * repeats;
    const double ours = bestOurs * 1e9 / n;
    const double system = bestSystem * 1e9 / n;
    std::printf("%d modules, %zu addresses x %d, best of %d passes each in turns (%zu answers differ)\n",
                static_cast<int>(list->Count()), addresses.size(), repeats, rounds, differ);
    std::printf("HandleOfAddress      %8.1f ns\nGetModuleHandleExW   %8.1f ns\nratio                %8.1f x\n", ours,
                system, system / ours);
    ELowLevelStop();
    if (differ != 0) return 1;
    return sink == 42 ? 2 : 0;
}
