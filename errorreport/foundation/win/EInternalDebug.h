// The facility's own debug output (unit EInternalDebug, the last unit of the
// foundation to start). In the converter's release its start step sends
// debug output to the debugger, internal-error lines as
// 'Dump(String): "<line>"' and installs the empty step trace. In the test
// host's release it keeps the internal debug log: with "--el_debug" among
// the program's arguments every line goes to "el_debug.log" beside the
// program (UTF-16, from a byte-order mark on), and SafeExec's trace and the
// hooks' trace points write there. Its stop step removes the step trace.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "TObject.h"

namespace tolvane::errorreport {

void EInternalDebugStart();
void EInternalDebugStop();

// The check that the debug log can be written where it is named; it may
// move the name into the user's report folder (set by the program before
// the unit starts, since the check belongs to a later unit). Without it the
// name stays beside the program.
using TDebugLogPlaceCheck = bool (*)(std::u16string& fileName);
inline constinit std::atomic<TDebugLogPlaceCheck> DebugLogPlaceCheck{nullptr};

// Whether "--el_debug" switched the debug log on (read by every trace point,
// some of them on every exception of the process: a load, not a call).
inline constinit std::atomic<bool> DebugLogSwitchedOn{false};
inline bool InternalDebugOn() noexcept { return DebugLogSwitchedOn.load(std::memory_order_acquire); }

// Text and CR LF as UTF-16 little-endian in one write to the open log;
// without one, Text to the debugger output.
void WriteDebugLine(std::u16string_view text);

// The lines of the debug log, each written with WriteDebugLine. Numbers in
// hexadecimal have 8 upper-case digits; pointers 16 in the 64-bit build.
void DumpString(std::u16string_view text);               // Dump(String): "text"
void DumpBoolean(bool value);                            // Dump(Boolean): True
void DumpCardinal(std::uint32_t value);                  // Dump(Cardinal): 42
void DumpPointer(const void* p);                         // Dump(Pointer): 0040A000
void DumpClass(const TClassInfo* cls);                   // Dump(Class): <address> <name>
void DumpObject(const TObject* object);                  // Dump(Object): <address> <name> ["message"]
void DumpExceptionPointers(const EXCEPTION_POINTERS* p);  // context, then record: two pointer lines
void DumpContext(const CONTEXT& context);                // Dump(TContext): ContextFlags=..., registers
// A system exception's fields and parameters (decimal and hexadecimal); a
// language exception's raise address and object, then the object's line.
void DumpExceptionRecord(const EXCEPTION_RECORD& record);

// A trace point of a hook: DumpString(Text) when the debug log is on. Never
// throws: a hook's trace never changes what the hook does.
void TraceDebug(std::u16string_view text) noexcept;

// A hook's line that it found nothing to call: on the debug log when it is
// on, else on the debugger output. Never throws.
void DebugLogOrOutput(std::u16string_view text) noexcept;

}  // namespace tolvane::errorreport
