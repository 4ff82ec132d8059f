#include "UnitTable.h"

#include "RuntimeHost.h"

namespace tolvane {

void TUnitRunner::RunStep(TUnitProc step, std::u16string_view text) const {
    if (!text.empty() && stepRunner_)
        stepRunner_(step, text);
    else if (step)
        step();
}

void TUnitRunner::StartAll() {
    while (started_ < units_.size()) {
        const TUnitEntry& unit = units_[started_];
        if (unit.beforeStart) unit.beforeStart();
        try {
            RunStep(unit.start, unit.initText);
        } catch (...) {
            if (unit.beforeStop) unit.beforeStop();
            throw;
        }
        ++started_;
    }
}

bool TUnitRunner::TryStartAll() noexcept {
    try {
        StartAll();
        return true;
    } catch (...) {
        StopAll();
        return false;
    }
}

void TUnitRunner::StopAll() noexcept {
    while (started_ > 0) {
        --started_;
        const TUnitEntry& unit = units_[started_];
        try {
            if (unit.beforeStop) unit.beforeStop();
            RunStep(unit.stop, unit.doneText);
        } catch (...) {
            // Reported by the step runner; the other units still stop.
        }
    }
}

TProgramUnits::TProgramUnits(std::span<const TUnitEntry> units, TStepRunner stepRunner) : runner_(units, stepRunner) {
    if (!runner_.TryStartAll()) RuntimeHalt(1);
}

}  // namespace tolvane
