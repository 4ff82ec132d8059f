/*
 * Raises the process-wide start and stop flags and never lowers them.
 */
#include "ETypes.h"

namespace tolvane::errorreport {

void ETypesStart() { InInitialization = true; }

void ETypesStop() {
    InFinalization = true;
    LibraryShuttingDown = true;
}

}  // namespace tolvane::errorreport
