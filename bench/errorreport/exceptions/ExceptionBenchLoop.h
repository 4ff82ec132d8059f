// The timed loop both benchmark programs share: throw and catch of the root
// exception class, one round at a time, in nanoseconds per throw.
#pragma once

#include <windows.h>

#include "Exception.h"

namespace tolvane::bench {

__attribute__((noinline)) inline void ThrowRoot(int i) { throw Exception(i % 2 ? u"odd" : u"even"); }

// One round of Throws throws; negative when a throw was not caught. A
// routine of its own in both programs: the C++ runtime looks for the catch
// in the table of the catching routine's call sites, entry by entry, and
// inlined into main it would search main's table, which is far longer in
// the benchmark than in the baseline.
__attribute__((noinline)) inline double NanosecondsPerThrow(int throws) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    int caught = 0;
    for (int i = 0; i < throws; ++i) {
        try {
            ThrowRoot(i);
        } catch (const Exception&) {
            ++caught;
        }
    }
    QueryPerformanceCounter(&end);
    if (caught != throws) return -1;
    const double seconds = double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    return seconds * 1e9 / throws;
}

// Short rounds (about 2 ms, well inside a scheduler's slice), many of them:
// on a loaded machine the best of each side is the one that no other work
// interrupted.
inline constexpr int kThrows = 1000;
inline constexpr int kRounds = 301;

}  // namespace tolvane::bench
