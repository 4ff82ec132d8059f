// Raw stack tracing on Windows (unit EStackTracing): the table of 32 tracer
// slots filled by the unit's start step, and the runners through which the
// memory-leak filter (with its own collector into a fixed array) and the
// call-stack builder of the environment (with the default collector) trace
// the calling thread's stack. Tracers 1, 2, 3, 5, 6, 7, 8 and 10 are
// installed; the others stay empty. The 32-bit tracers follow the saved
// frame pointers and scan 4-byte slots; in 64-bit code tracer 1 asks
// RtlCaptureStackBackTrace, 6 and 8 unwind by the unwind tables, and 3, 5,
// 7 and 2 scan 8-byte slots. Only raw addresses come back; names are found
// elsewhere.
#pragma once

#include "EStackTracingCalls.h"
#include "EStackTracingTracers.h"

namespace tolvane::errorreport {

// A tracer of the table. Context is passed through and ignored; StackStart
// is the lowest stack address (or frame) to begin with, StackEnd the
// exclusive upper bound, normally the top of the calling thread's stack.
using TStackTracer = void (*)(TTraceCollector collector, void* data, void* context, const void* stackStart,
                              const void* stackEnd);
inline constexpr int kStackTracerSlots = 32;

// The tracer in slot Number (nil for an empty slot or a bad number).
TStackTracer StackTracer(int number) noexcept;

// Runs tracer TracerNo with the default collector into Data. A number
// outside 0..31 or an empty slot is an assertion failure naming
// EStackTracing, and nothing is traced.
void RunStackTracer(int tracerNo, void* context, const void* stackStart, const void* stackEnd,
                    TTraceCollectorData& data);
// The same with the caller's collector and data.
void RunStackTracerWith(int tracerNo, void* context, const void* stackStart, const void* stackEnd, void* data,
                        TTraceCollector collector);

// The installed tracers, on the calling thread's stack.
void TraceLeaksStackFrames(TTraceCollector collector, void* data, void* context, const void* stackStart,
                           const void* stackEnd);
void TraceLeaksRaw(TTraceCollector collector, void* data, void* context, const void* stackStart,
                   const void* stackEnd);
void TraceRawV6(TTraceCollector collector, void* data, void* context, const void* stackStart, const void* stackEnd);
void TraceRawV7(TTraceCollector collector, void* data, void* context, const void* stackStart, const void* stackEnd);
void TraceStackFramesV7(TTraceCollector collector, void* data, void* context, const void* stackStart,
                        const void* stackEnd);
void TraceJclRaw(TTraceCollector collector, void* data, void* context, const void* stackStart, const void* stackEnd);
void TraceJclStackFrames(TTraceCollector collector, void* data, void* context, const void* stackStart,
                         const void* stackEnd);
// The debug-help library's walker (StackWalk64 with the i386 or AMD64
// machine from a context of RtlCaptureContext). Needs DbgHelpHandle() and
// its three entries, else traces nothing; the caller has called
// SymInitialize for the process.
void TraceDbgHelp(TTraceCollector collector, void* data, void* context, const void* stackStart, const void* stackEnd);

// The recognisers on the own process.
const void* GetCallInstructionStart(const void* returnAddress) noexcept;
const void* GetCallTarget(const void* callInstruction) noexcept;
bool IsValidCallSite(const void* address, int& callLength) noexcept;

// The return address that a finally block's exit leaves on the stack,
// which the frame tracers skip: C++ has no such routine, so it is nil.
inline constexpr const void* kFinallyExitAddress = nullptr;

// The unit's start step ("EStackTracing.Init"): fills the table.
void EStackTracingStart();

}  // namespace tolvane::errorreport
