#include "EInternalDebug.h"

#include "ELowLevel.h"

namespace tolvane::errorreport {

namespace {
void NoTrace(std::u16string_view) {}
}  // namespace

void EInternalDebugStart() { InitDoneTraceHook = &NoTrace; }

void EInternalDebugStop() { InitDoneTraceHook = nullptr; }

}  // namespace tolvane::errorreport
