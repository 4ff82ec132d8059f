#include "EInternalDebug.h"

#include <windows.h>

#include "EAppType.h"
#include "EBase.h"
#include "ELowLevel.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {
void NoTrace(std::u16string_view) {}
void ToDebugger(std::u16string_view text) { OutputDebugStringW(ToWide(text).c_str()); }
}  // namespace

void EInternalDebugStart() {
    DebugOutputHook = &ToDebugger;
    InternalErrorOutputHook = &DebugDumpString;
    InitDoneTraceHook = &NoTrace;
}

void EInternalDebugStop() { InitDoneTraceHook = nullptr; }

}  // namespace tolvane::errorreport
