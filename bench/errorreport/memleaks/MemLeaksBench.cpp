// Speed of the memory-leak filter under Wine: new/delete of 16 to 4096
// bytes from stack depth 16 through the default manager, the filter with
// light headers, the filter with full headers, and, as the yardstick of the
// full headers (with and without the free-time checks, which take a second
// call stack), and, as the yardstick of the full headers, a bare
// RtlCaptureStackBackTrace of that depth plus a default allocation. Built
// with ELDATA that installs the filter (see README.md).
#include <windows.h>

#include <cstdio>
#include <cstdint>

#include "FoundationUnits.h"
#include "MemoryManager.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

__attribute__((init_priority(101))) TProgramUnits gUnits(kFoundationUnits, &SafeExec);

constexpr int kRounds = 200000;
constexpr int kDepth = 16;

enum class TMode { Manager, Captured };

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

__attribute__((noinline)) void Work(TMode mode) {
    std::size_t size = 16;
    for (int i = 0; i < kRounds; ++i) {
        if (mode == TMode::Captured) {
            void* frames[kDepth + 8];
            RtlCaptureStackBackTrace(0, kDepth + 8, frames, nullptr);
            asm volatile("" : : "r"(frames) : "memory");
            void* p = DefaultMemoryManager().GetMem(static_cast<NativeInt>(size));
            DefaultMemoryManager().FreeMem(p);
        } else {
            char* p = new char[size];
            asm volatile("" : : "r"(p) : "memory");
            delete[] p;
        }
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

double Best(TMode mode) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const double t = AtDepth(kDepth, mode);
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main() {
    if (!MemoryFilterInstalled()) {
        std::printf("the filter is not installed (ELDATA missing?)\n");
        return 1;
    }
    TMemoryManager filter;
    GetMemoryManager(filter);

    SetMemoryManager(DefaultMemoryManager());
    const double plain = Best(TMode::Manager);
    const double captured = Best(TMode::Captured);
    SetMemoryManager(filter);

    DisableMemoryLeakTracking();
    const double light = Best(TMode::Manager);
    EnableMemoryLeakTracking();
    const double full = Best(TMode::Manager);
    // Without the free-time checks a pair takes one call stack, as the
    // yardstick does.
    SetLeakOption(loCatchLeaksExceptions, false);
    const double fullOneStack = Best(TMode::Manager);

    std::printf("ns per new/delete pair at stack depth %d, best of 5 runs of %d\n", kDepth, kRounds);
    std::printf("default manager                        %8.1f\n", plain);
    std::printf("filter, light headers                  %8.1f  (default / light = %.2f, goal >= 0.8)\n", light,
                plain / light);
    std::printf("bare stack capture + default alloc     %8.1f\n", captured);
    std::printf("filter, full headers, free checks off  %8.1f  (full / capture = %.2f, goal <= 1.2)\n", fullOneStack,
                fullOneStack / captured);
    std::printf("filter, full headers, free checks on   %8.1f  (two call stacks per pair: %.2f)\n", full,
                full / captured);
    return 0;
}
