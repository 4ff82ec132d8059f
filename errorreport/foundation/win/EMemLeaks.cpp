#include "EMemLeaks.h"

#include "EDLLs.h"

namespace tolvane::errorreport {

void DoMemLeaksBeginCheck() {
    ReleaseLibraryPaths();
    if (const TMemLeaksCheckProc hook = MemLeaksBeginCheckHook.exchange(nullptr)) hook();
}

void DoMemLeaksEndCheck() {
    if (const TMemLeaksCheckProc hook = MemLeaksEndCheckHook.exchange(nullptr)) hook();
}

void EMemLeaksStop() {
    DoMemLeaksBeginCheck();
    DoMemLeaksEndCheck();
}

}  // namespace tolvane::errorreport
