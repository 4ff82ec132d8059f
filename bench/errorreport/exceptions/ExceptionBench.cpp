// Throw and catch of the root exception class with the facility started (its
// units, hooks and bootstrap; the options of its data block) in three
// settings, against the baseline program without the facility, which runs
// beside it: the two light settings and the baseline take turns
// (bench/common/BenchTurns.h), and each keeps its best round; the reported
// throws follow in rounds of their own, with a goal in nanoseconds per
// throw. Then the hooks are taken out and the same program takes turns with
// the baseline again. A benchmark: no goal fails it, but a round whose
// throws were not all caught, a reported throw the manager did not
// register, or a baseline that does not answer, ends it with status 1.
//   exception_bench.exe   (exception_bench_plain.exe beside it)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTurns.h"
#include "EBase.h"
#include "EExceptionHookWin.h"
#include "EExceptionManagerHooks.h"
#include "EExceptionManagerWin.h"
#include "ExceptionBenchLoop.h"
#include "ExceptionLog7Bootstrap.h"
#include "ManagerTestUnits.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kBootstrapUnits[] = {kEExceptionHookUnit, kEExceptionManagerHooksUnit, kExceptionLog7Unit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kManagerTestUnits, kBootstrapUnits);
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

// Each throw that the manager reports costs it an information object: fewer
// of them make a round.
constexpr int kManagedThrows = 10;
constexpr int kManagedRounds = 31;
// What a reported throw may cost at most under Wine, in nanoseconds.
constexpr double kManagedGoal = 100000;

// Both programs on the processor the benchmark started on (the baseline
// inherits the mask): the sides take turns on the same core, so that a busy
// neighbour or another core's speed weighs on both alike rather than on the
// one process that happened to run beside it.
void KeepToOneProcessor() {
    const DWORD processor = GetCurrentProcessorNumber();
    if (processor < sizeof(DWORD_PTR) * 8) SetProcessAffinityMask(GetCurrentProcess(), DWORD_PTR(1) << processor);
}

// The baseline program, started once and asked for one round at a time.
class TPlainRounds {
public:
    TPlainRounds() {
        wchar_t self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring path(self, n);
        path.resize(path.find_last_of(L"\\/") + 1);
        const std::string name = PLAIN_BENCH;
        path.append(name.begin(), name.end());
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!CreatePipe(&childIn, &toChild_, &inherit, 0)) return;
        if (!CreatePipe(&fromChild_, &childOut, &inherit, 0)) {
            CloseHandle(childIn);
            return;
        }
        SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = L"\"" + path + L"\"";
        started_ = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process_) != FALSE;
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~TPlainRounds() {
        if (toChild_) CloseHandle(toChild_);
        if (started_) {
            WaitForSingleObject(process_.hProcess, INFINITE);
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        if (fromChild_) CloseHandle(fromChild_);
    }
    TPlainRounds(const TPlainRounds&) = delete;
    TPlainRounds& operator=(const TPlainRounds&) = delete;

    // One round's nanoseconds per throw; negative when the program cannot run.
    double Round() {
        DWORD done = 0;
        if (!started_ || !WriteFile(toChild_, "\n", 1, &done, nullptr)) return -1;
        std::string line;
        char ch = 0;
        while (ReadFile(fromChild_, &ch, 1, &done, nullptr) && done == 1 && ch != '\n') line.push_back(ch);
        return line.empty() ? -1 : std::strtod(line.c_str(), nullptr);
    }

private:
    HANDLE toChild_ = nullptr;
    HANDLE fromChild_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

}  // namespace

int main() {
    IExceptionHookTarget* const manager = ExceptionHookTarget();
    if (!IsBootstrapStarted() || !IsHandlingActive() || !ExceptionHooksInstalled() || manager == nullptr) {
        std::printf("the facility did not start\n");
        return 1;
    }
    KeepToOneProcessor();
    TPlainRounds plain;
    // A round gives -1 when a throw was not caught (or the baseline does not
    // answer), which stays the side's best.
    const bench::TPass offRound = [] {
        SetHandlingActive(false);
        return bench::NanosecondsPerThrow(bench::kThrows);
    };
    const bench::TPass hooksOnlyRound = [] {
        SetHandlingActive(true);
        SetExceptionHookTarget(nullptr);
        return bench::NanosecondsPerThrow(bench::kThrows);
    };
    const bench::TPass baselineRound = [&plain] { return plain.Round(); };
    const std::vector<double> light = bench::BestInTurns({offRound, hooksOnlyRound, baselineRound}, bench::kRounds);
    const double off = light[0], hooksOnly = light[1];
    double baseline = light[2];
    // The reported throws on their own: each leaves much of the caches to
    // the manager's work, which would slow the rounds after it.
    // Each reported throw registers an information object of its own.
    SetHandlingActive(true);
    SetExceptionHookTarget(manager);
    TExceptionManager* const reporter = GetExceptionManager();
    const std::int32_t reportedBefore = reporter ? reporter->ExceptionCount() : 0;
    double managed = 1e300;
    int managedRounds = 0;
    for (; managedRounds < kManagedRounds && managed >= 0; ++managedRounds)
        managed = std::min(managed, bench::NanosecondsPerThrow(kManagedThrows));
    const std::int32_t reported = reporter ? reporter->ExceptionCount() - reportedBefore : 0;
    // The same program with the hooks taken out, in turns with the baseline
    // again: what the larger program alone costs a throw. Reporting stays on
    // with the manager as the target, so a throw that still reaches the
    // manager means the hooks are still in: the rounds would time reported
    // throws. A few throws find out before the rounds.
    DoneExceptionHooks();
    const std::int32_t reportedBeforeUnhooked = reporter ? reporter->ExceptionCount() : 0;
    const bool probeCaught = bench::NanosecondsPerThrow(kManagedThrows) >= 0;
    const std::int32_t stillReported = reporter ? reporter->ExceptionCount() - reportedBeforeUnhooked : 0;
    const bool hooksOut = !ExceptionWorkersActive() && stillReported == 0;
    double unhooked = -1;
    if (probeCaught && hooksOut) {
        const auto [best, baselineAgain] = bench::BestInTurns(
            [] { return bench::NanosecondsPerThrow(bench::kThrows); }, baselineRound, bench::kRounds);
        unhooked = best;
        baseline = std::min(baseline, baselineAgain);
    }
    const struct {
        const char* Name;
        double Best;
    } sides[] = {{"no facility", baseline},
                 {"reporting off", off},
                 {"hooks without manager", hooksOnly},
                 {"with the manager", managed},
                 {"hooks taken out", unhooked}};
    bool failed = false;
    if (!hooksOut) {
        std::printf("FAILED: hooks taken out: %s (%d of %d throws reported), not timed\n",
                    ExceptionWorkersActive() ? "the hooks' workers are still in" : "throws still reach the manager",
                    int(stillReported), kManagedThrows);
        failed = true;
    }
    for (const auto& side : sides)
        if (side.Best < 0 && !(&side == &sides[4] && !hooksOut)) {  // hooks still in: said above
            std::printf("FAILED: %s: %s\n", side.Name,
                        &side == &sides[0] ? "the baseline program did not run its rounds or missed a catch"
                                           : "a throw of a round was not caught");
            failed = true;
        }
    if (reported != managedRounds * kManagedThrows) {
        std::printf("FAILED: with the manager: %d of %d throws were reported\n", int(reported),
                    managedRounds * kManagedThrows);
        failed = true;
    }
    if (failed) return 1;
    std::printf("Throw and catch of Exception, best of %d rounds in turns\n", bench::kRounds);
    std::printf("no facility                        %10.0f ns per throw (%d throws a round)\n", baseline,
                bench::kThrows);
    std::printf("reporting off                      %10.0f ns per throw (%d throws a round)\n", off, bench::kThrows);
    std::printf("reporting on, hooks without manager%10.0f ns per throw (%d throws a round)\n", hooksOnly,
                bench::kThrows);
    std::printf("reporting on with the manager      %10.0f ns per throw (%d throws a round, %d rounds; goal: at most "
                "%.0f)\n",
                managed, kManagedThrows, kManagedRounds, kManagedGoal);
    std::printf("hooks taken out                    %10.0f ns per throw (%d throws a round)\n", unhooked,
                bench::kThrows);
    std::printf("reporting off / no facility             %6.2f (goal: at most 1.1)\n", off / baseline);
    std::printf("hooks without manager / no facility     %6.2f (goal: at most 1.5)\n", hooksOnly / baseline);
    std::printf("with the manager / no facility          %6.0f\n", managed / baseline);
    std::printf("hooks taken out / no facility           %6.2f\n", unhooked / baseline);
    std::printf("reporting off / hooks taken out         %6.2f\n", off / unhooked);
    std::printf("hooks without manager / hooks taken out %6.2f\n", hooksOnly / unhooked);
    return 0;
}
