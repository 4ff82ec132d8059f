// Speed of the memory-leak filter under Wine: new/delete of 16 to 4096
// bytes from stack depth 16 through the default manager, the filter with
// light headers, and the filter with full headers (with and without the
// free-time checks, which take a second call stack); the yardstick of the
// full headers is a bare RtlCaptureStackBackTrace of that depth plus the
// same new/delete through the default manager. The sides take turns in
// every pass and the best pass of each counts. Built with ELDATA that
// installs the filter (see README.md).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>

#include "FoundationUnits.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

__attribute__((init_priority(101))) TProgramUnits gUnits(kFoundationUnits, &SafeExec);

constexpr int kRounds = 20000;
constexpr int kPasses = 25;
constexpr int kDepth = 16;

enum class TMode { Manager, Captured };

// One side: the manager in force, the filter's state, and the work.
struct TSide {
    TMode Mode;
    bool Filter;
    bool Tracking;
    bool FreeChecks;
    double Best = 1e300;
    bool Wrong = false;
};

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Both modes make the same new/delete pairs; the yardstick takes a bare
// call stack before each.
__attribute__((noinline)) void Work(TMode mode) {
    std::size_t size = 16;
    for (int i = 0; i < kRounds; ++i) {
        if (mode == TMode::Captured) {
            void* frames[kDepth + 8];
            RtlCaptureStackBackTrace(0, kDepth + 8, frames, nullptr);
            asm volatile("" : : "r"(frames) : "memory");
        }
        char* p = new char[size];
        asm volatile("" : : "r"(p) : "memory");
        delete[] p;
        size = size * 2 > 4096 ? 16 : size * 2;
    }
}

__attribute__((noinline)) double AtDepth(int depth, TMode mode) {
    if (depth > 1) {
        const double t = AtDepth(depth - 1, mode);
        asm volatile("" ::: "memory");
        return t;
    }
    const double start = Now();
    Work(mode);
    return (Now() - start) * 1e9 / kRounds;
}

// The header a block of the side must carry: none from the default
// manager, a light one from the filter with tracking off, a full one with
// tracking on.
TBlockKind WantedKind(const TSide& side) {
    return !side.Filter ? TBlockKind::Foreign : side.Tracking ? TBlockKind::Full : TBlockKind::Light;
}

// Sides whose blocks did not carry their header in some pass: the work
// timed was not the side's.
int gWrongSides = 0;

void Pass(TSide& side, const TMemoryManager& filter) {
    SetMemoryManager(side.Filter ? filter : DefaultMemoryManager());
    if (side.Tracking) EnableMemoryLeakTracking();
    else DisableMemoryLeakTracking();
    SetLeakOption(loCatchLeaksExceptions, side.FreeChecks);
    side.Best = std::min(side.Best, AtDepth(kDepth, side.Mode));
    char* probe = new char[16];
    const bool right = CheckBlockHeader(probe) == WantedKind(side);
    delete[] probe;
    if (!right && !side.Wrong) {
        side.Wrong = true;
        ++gWrongSides;
    }
}

}  // namespace

int main() {
    if (!MemoryFilterInstalled()) {
        std::printf("the filter is not installed (ELDATA missing?)\n");
        return 1;
    }
    TMemoryManager filter;
    GetMemoryManager(filter);
    const bool tracking = MemoryLeakTrackingEnabled();
    const bool freeChecks = LeakOptions().Has(loCatchLeaksExceptions);

    TSide plain{TMode::Manager, false, false, false};
    TSide light{TMode::Manager, true, false, false};
    TSide captured{TMode::Captured, false, false, false};
    TSide fullOneStack{TMode::Manager, true, true, false};
    TSide full{TMode::Manager, true, true, true};
    // Each pass runs every side once, the compared ones next to each other
    // and in alternating order, so that a busy moment of the machine falls
    // on one pass of each side rather than on all passes of one.
    TSide* const pairs[][2] = {{&plain, &light}, {&captured, &fullOneStack}, {&full, &full}};
    for (int pass = 0; pass < kPasses; ++pass)
        for (auto& pair : pairs) {
            Pass(*pair[pass % 2], filter);
            if (pair[0] != pair[1]) Pass(*pair[1 - pass % 2], filter);
        }
    SetMemoryManager(filter);
    if (tracking) EnableMemoryLeakTracking();
    else DisableMemoryLeakTracking();
    SetLeakOption(loCatchLeaksExceptions, freeChecks);

    std::printf("ns per new/delete pair at stack depth %d, best of %d passes of %d, the sides in turn\n", kDepth,
                kPasses, kRounds);
    std::printf("default manager                        %8.1f\n", plain.Best);
    std::printf("filter, light headers                  %8.1f  (default / light = %.2f, goal >= 0.8)\n", light.Best,
                plain.Best / light.Best);
    std::printf("bare stack capture + default alloc     %8.1f\n", captured.Best);
    std::printf("filter, full headers, free checks off  %8.1f  (full / capture = %.2f, goal <= 1.2)\n",
                fullOneStack.Best, fullOneStack.Best / captured.Best);
    std::printf("filter, full headers, free checks on   %8.1f  (two call stacks per pair: %.2f)\n", full.Best,
                full.Best / captured.Best);
    if (gWrongSides != 0) {
        std::printf("NOT MEASURED: in %d side(s) the blocks did not carry the side's header (default manager: none, "
                    "light headers, full headers)\n",
                    gWrongSides);
        return 1;
    }
    std::printf("every side's blocks carried its header (none, light, full)\n");
    return 0;
}
