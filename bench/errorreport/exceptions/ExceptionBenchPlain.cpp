// The benchmark's baseline: the same throws in a program without the
// facility. Prints nanoseconds per throw.
#include <cstdio>

#include "ExceptionBenchLoop.h"

int main() {
    std::printf("%.0f\n", tolvane::bench::NanosecondsPerThrow(tolvane::bench::kThrows, tolvane::bench::kRounds));
    return 0;
}
