#include "System.h"

#include "UnitTable.h"

using tolvane::TUnitEntry;

// Never inlined: each must stay a frame of its own below the steps it runs.
__attribute__((noinline)) void InitUnits(tolvane::TUnitRunner& runner) {
    while (runner.started_ < runner.units_.size()) {
        const TUnitEntry& unit = runner.units_[runner.started_];
        if (unit.beforeStart) unit.beforeStart();
        try {
            runner.RunStep(unit.start, unit.initText);
        } catch (...) {
            if (unit.beforeStop) unit.beforeStop();
            throw;
        }
        ++runner.started_;
    }
}

__attribute__((noinline)) void FinalizeUnits(tolvane::TUnitRunner& runner) noexcept {
    while (runner.started_ > 0) {
        --runner.started_;
        const TUnitEntry& unit = runner.units_[runner.started_];
        try {
            if (unit.beforeStop) unit.beforeStop();
            runner.RunStep(unit.stop, unit.doneText);
        } catch (...) {
            // Reported by the step runner; the other units still stop.
        }
    }
}
