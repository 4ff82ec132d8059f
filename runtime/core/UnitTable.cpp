/*
 * Sends each unit step through the step runner or calls it directly, and leaves the loops over the
 * table to InitUnits and FinalizeUnits.
 */
#include "UnitTable.h"

#include "RuntimeHost.h"

namespace tolvane {

void TUnitRunner::RunStep(TUnitProc step, std::u16string_view text) const {
    // Without a step runner, a step that has a text is called directly too.
    if (!text.empty() && stepRunner_)
        stepRunner_(step, text);
    else if (step)
        step();
}

void TUnitRunner::StartAll() { ::InitUnits(*this); }

bool TUnitRunner::TryStartAll() noexcept {
    try {
        StartAll();
        return true;
    } catch (...) {
        StopAll();
        return false;
    }
}

void TUnitRunner::StopAll() noexcept { ::FinalizeUnits(*this); }

TProgramUnits::TProgramUnits(std::span<const TUnitEntry> units, TStepRunner stepRunner) : runner_(units, stepRunner) {
    if (!runner_.TryStartAll()) RuntimeHalt(1);
}

}  // namespace tolvane
