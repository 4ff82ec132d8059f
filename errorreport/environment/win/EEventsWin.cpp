/*
 * Hands the event lists the global read and write lock functions, then starts them.
 */
#include "EEventsWin.h"

#include "ECore.h"

namespace tolvane::errorreport {

void EEventsWinStart() {
    SetEventListsLock({&BeginGlobalRead, &EndGlobalRead, &BeginGlobalWrite, &EndGlobalWrite});
    EEventsStart();
}

void EEventsWinStop() { EEventsStop(); }

}  // namespace tolvane::errorreport
