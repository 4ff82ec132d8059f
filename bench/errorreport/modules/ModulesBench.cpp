// Address-to-module lookup of the process-wide module list (HandleOfAddress)
// against the system's GetModuleHandleExW(FROM_ADDRESS), on the same
// addresses in the same run: addresses spread over every loaded image and
// the gaps between them, with the facility's global lock live. Prints nanoseconds per lookup and the ratio; a
// benchmark, not a test (see bench/errorreport/README.md).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "ELowLevel.h"
#include "EModules.h"

using namespace tolvane::errorreport;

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
    const int rounds = 200;
    // Both answer alike (the system says 0 for gaps too).
    std::size_t differ = 0;
    for (const void* a : addresses) {
        HMODULE h = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(a), &h);
        if (reinterpret_cast<std::uintptr_t>(h) != list->HandleOfAddress(a)) ++differ;
    }
    using Clock = std::chrono::steady_clock;
    std::uintptr_t sink = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const void* a : addresses) sink += list->HandleOfAddress(a);
    auto t1 = Clock::now();
    for (int r = 0; r < rounds; ++r)
        for (const void* a : addresses) {
            HMODULE h = nullptr;
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(a), &h);
            sink += reinterpret_cast<std::uintptr_t>(h);
        }
    auto t2 = Clock::now();
    const double n = static_cast<double>(addresses.size()) * rounds;
    const double ours = std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
    const double system = std::chrono::duration<double, std::nano>(t2 - t1).count() / n;
    std::printf("%d modules, %zu addresses x %d rounds (%zu answers differ)\n", static_cast<int>(list->Count()),
                addresses.size(), rounds, differ);
    std::printf("HandleOfAddress      %8.1f ns\nGetModuleHandleExW   %8.1f ns\nratio                %8.1f x\n", ours,
                system, system / ours);
    ELowLevelStop();
    return sink == 42 ? 2 : 0;
}
