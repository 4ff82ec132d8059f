// The unit runner's two loops, kept as functions of their own in the unit
// "System" so that a call stack taken in a unit's start or stop step shows
// where the program's units start and stop (the exception reports recognise
// these frames by their names, InitUnits and FinalizeUnits of System).
#pragma once

namespace tolvane {
class TUnitRunner;
}

// Starts the runner's units not yet started, in table order. A failing
// start step's exception passes on; the units started before it stay started.
void InitUnits(tolvane::TUnitRunner& runner);
// Stops the runner's started units, last first; a failing stop step does not
// keep the others from stopping.
void FinalizeUnits(tolvane::TUnitRunner& runner) noexcept;
