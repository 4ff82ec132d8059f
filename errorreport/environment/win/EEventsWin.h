// The event lists' unit (EEvents) in a Windows program: the lists run under
// the facility's global reader/writer lock, made at the unit's start and
// freed at its end.
#pragma once

#include "EEvents.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

void EEventsWinStart();  // the lock, then the lists
void EEventsWinStop();
inline constexpr TUnitEntry kEEventsUnit{"EEvents", &EEventsWinStart, &EEventsWinStop, u"EEvents.Init",
                                         u"EEvents.Done"};

}  // namespace tolvane::errorreport
