// Timing shared by the graphics benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

// Best of three runs of at least 40 ms each; megapixels per second.
inline double Measure(double pixelsPerCall, const std::function<void()>& call) {
    using clock = std::chrono::steady_clock;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        long calls = 0;
        const auto start = clock::now();
        double seconds = 0;
        do {
            call();
            ++calls;
            seconds = std::chrono::duration<double>(clock::now() - start).count();
        } while (seconds < 0.04);
        best = std::max(best, pixelsPerCall * calls / seconds / 1e6);
    }
    return best;
}
