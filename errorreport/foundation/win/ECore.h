// The facility's global reader/writer lock (unit ECore): many readers or one
// writer; it guards the registries and event lists that the facility creates
// on first use (debug-information sources, module list, report dialogs,
// event handler lists). The writing thread may take the lock again for
// writing or reading; a thread that holds it for reading must not ask to
// write (an assertion failure). The lock lives in static storage for the
// whole process, so no first use races and no release pulls it from under a
// waiting thread.
#pragma once

#include "ECoreErrors.h"

namespace tolvane::errorreport {

void BeginGlobalRead();
void EndGlobalRead();
void BeginGlobalWrite();
void EndGlobalWrite();

class TGlobalRead {
public:
    TGlobalRead() { BeginGlobalRead(); }
    ~TGlobalRead() { EndGlobalRead(); }
    TGlobalRead(const TGlobalRead&) = delete;
    TGlobalRead& operator=(const TGlobalRead&) = delete;
};
class TGlobalWrite {
public:
    TGlobalWrite() { BeginGlobalWrite(); }
    ~TGlobalWrite() { EndGlobalWrite(); }
    TGlobalWrite(const TGlobalWrite&) = delete;
    TGlobalWrite& operator=(const TGlobalWrite&) = delete;
};

// The unit's stop step ("ECore.Done"): chains the lock's release procedures
// into the leak check's begin and end hooks, where they keep their place in
// the chain; the lock itself is static, so each only calls the procedure it
// replaced.
void ECoreStop();

}  // namespace tolvane::errorreport
