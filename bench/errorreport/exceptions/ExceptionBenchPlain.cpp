// The benchmark's baseline: the same throws in a program without the
// facility. It runs one round for every line it reads on its standard input
// and prints that round's nanoseconds per throw, so that the benchmark can
// time it in turns with its own settings; it ends at the end of its input.
#include <cstdio>

#include "ExceptionBenchLoop.h"

int main() {
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        std::printf("%.1f\n", tolvane::bench::NanosecondsPerThrow(tolvane::bench::kThrows));
        std::fflush(stdout);
    }
    return 0;
}
