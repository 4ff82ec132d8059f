// The ordered table of units of a deliverable and its runner: every unit
// starts in table order before the program's main work (for a library: when
// it is loaded) and stops in reverse order after it. The exception-reporting
// facility runs its units' steps through its step runner (SafeExec), which
// names each step and reports a failing one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "System.h"

namespace tolvane {

using TUnitProc = void (*)();
// Runs one step named Text (Step may be nil: the runner only records the text).
using TStepRunner = void (*)(TUnitProc step, std::u16string_view text);

// One unit: its steps and, for the facility's units, their step texts
// ("ELowLevel.Init", "EAppType|Done"). A step with a text goes through the
// runner's step runner, even when the step itself is nil; a step without a
// text is called directly. BeforeStart and BeforeStop run directly before
// the step (a unit installs its unit error handler there and puts the
// previous one back); BeforeStop also runs when the unit's start step failed.
struct TUnitEntry {
    const char* name;
    TUnitProc start = nullptr;
    TUnitProc stop = nullptr;
    std::u16string_view initText = {};
    std::u16string_view doneText = {};
    TUnitProc beforeStart = nullptr;
    TUnitProc beforeStop = nullptr;
};

// Several tables as one, in order (a deliverable's table is the facility's
// units followed by its own): constexpr auto kUnits = JoinUnitTables(a, b);
template <std::size_t... N>
constexpr auto JoinUnitTables(const TUnitEntry (&... tables)[N]) {
    std::array<TUnitEntry, (N + ...)> all{};
    std::size_t next = 0;
    ((std::copy(tables, tables + N, all.begin() + next), next += N), ...);
    return all;
}

// Starts and stops one table. Only units that started are stopped. The
// runner allocates nothing: the steps before the memory filter's rely on it.
class TUnitRunner {
public:
    explicit TUnitRunner(std::span<const TUnitEntry> units, TStepRunner stepRunner = nullptr)
        : units_(units), stepRunner_(stepRunner) {}
    TUnitRunner(const TUnitRunner&) = delete;
    TUnitRunner& operator=(const TUnitRunner&) = delete;
    ~TUnitRunner() { StopAll(); }

    // Starts the units not yet started (through InitUnits). A failing start
    // step's exception passes on; the units started before it stay started.
    void StartAll();
    // The same, but a failure stops the units that started and gives False.
    bool TryStartAll() noexcept;
    // Stops the started units, last first (through FinalizeUnits). A failing
    // stop step (already reported by the step runner) does not keep the
    // others from stopping.
    void StopAll() noexcept;
    std::size_t StartedCount() const { return started_; }

private:
    // The loops themselves (unit "System"), so that a step's call stack shows them.
    friend void ::InitUnits(TUnitRunner& runner);
    friend void ::FinalizeUnits(TUnitRunner& runner) noexcept;

    void RunStep(TUnitProc step, std::u16string_view text) const;

    std::span<const TUnitEntry> units_;
    TStepRunner stepRunner_;
    std::size_t started_ = 0;
};

// A program's table, started by one object that is constructed before every
// other static constructor and destroyed after every other static destructor:
//   __attribute__((init_priority(101))) tolvane::TProgramUnits gUnits(kUnits, &SafeExec);
// A failing start stops the started units and ends the program with exit code 1.
class TProgramUnits {
public:
    TProgramUnits(std::span<const TUnitEntry> units, TStepRunner stepRunner);
    ~TProgramUnits() = default;  // the runner stops the units

private:
    TUnitRunner runner_;
};

// A library's table, run from DllMain (only loader-lock-safe work in its
// steps): Attach on DLL_PROCESS_ATTACH, whose False DllMain returns as
// FALSE; Detach on DLL_PROCESS_DETACH.
class TLibraryUnits {
public:
    TLibraryUnits(std::span<const TUnitEntry> units, TStepRunner stepRunner) : runner_(units, stepRunner) {}
    bool Attach() noexcept { return runner_.TryStartAll(); }
    void Detach() noexcept { runner_.StopAll(); }

private:
    TUnitRunner runner_;
};

}  // namespace tolvane
