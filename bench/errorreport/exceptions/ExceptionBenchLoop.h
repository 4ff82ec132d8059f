// The timed loop both benchmark programs share: throw and catch of the root
// exception class, best of several rounds, in nanoseconds per throw.
#pragma once

#include <windows.h>

#include <algorithm>

#include "Exception.h"

namespace tolvane::bench {

__attribute__((noinline)) inline void ThrowRoot(int i) { throw Exception(i % 2 ? u"odd" : u"even"); }

inline double NanosecondsPerThrow(int throws, int rounds) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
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
        best = std::min(best, seconds * 1e9 / throws);
    }
    return best;
}

inline constexpr int kThrows = 20000;
inline constexpr int kRounds = 15;

}  // namespace tolvane::bench
