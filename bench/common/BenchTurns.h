// Timing shared by the benchmarks: the sides of a comparison take turns.
// Every pass runs each side once, in an order that turns round from one pass
// to the next, and the best pass of each side counts, so that a busy moment
// of a shared machine falls on one pass of every side rather than on all
// passes of one. Header-only and standard C++ but for ProcessSeconds, so
// that a Windows benchmark can include it as the native ones do.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace tolvane::bench {

// A clock in seconds.
using TClock = double (*)();

inline double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

#if !defined(_WIN32)
// The process's processor time: on a shared machine it moves less with the
// load of others than the wall clock does.
inline double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
#endif

// One pass of a side: does the side's work once and gives the seconds one
// unit of it took (a call, or whatever the side counts in).
using TPass = std::function<double()>;

// A pass that calls Call again and again until MinSeconds have gone by
// (at least once): seconds per call.
inline TPass Repeated(std::function<void()> call, double minSeconds = 0.02, TClock now = &WallSeconds) {
    return [call = std::move(call), minSeconds, now] {
        long calls = 0;
        const double start = now();
        double seconds = 0;
        do {
            call();
            ++calls;
            seconds = now() - start;
        } while (seconds < minSeconds);
        return seconds / double(calls);
    };
}

// A pass that calls Call once: its seconds.
inline TPass Once(std::function<void()> call, TClock now = &WallSeconds) {
    return [call = std::move(call), now] {
        const double start = now();
        call();
        return now() - start;
    };
}

// Runs Passes passes over the sides and gives each side's best (smallest)
// figure. Pass 0 runs the sides in the given order, pass 1 in the reverse
// order, and so on, so that with two sides each runs first as often as the
// other and the two always run next to each other.
inline std::vector<double> BestInTurns(const std::vector<TPass>& sides, int passes) {
    std::vector<double> best(sides.size(), std::numeric_limits<double>::infinity());
    for (int pass = 0; pass < passes; ++pass)
        for (std::size_t k = 0; k < sides.size(); ++k) {
            const std::size_t side = pass % 2 == 0 ? k : sides.size() - 1 - k;
            best[side] = std::min(best[side], sides[side]());
        }
    return best;
}

// Two sides: their best figures as a pair.
inline std::pair<double, double> BestInTurns(const TPass& first, const TPass& second, int passes) {
    const std::vector<double> best = BestInTurns(std::vector<TPass>{first, second}, passes);
    return {best[0], best[1]};
}

}  // namespace tolvane::bench
