// The raw stack tracers (unit EStackTracing): each turns a range of a
// thread's stack into the code addresses it holds, found by following the
// chain of saved frame pointers, by scanning every slot for a value that a
// CALL instruction precedes, or by a mixture of both. They read the stack
// and the code through a memory reader in its pointer width, so the 32-bit
// forms run natively on synthetic stacks; the Windows binding (EStackTracing)
// runs them on the calling thread's stack and puts them in the tracer table.
// Every found address goes to a collector in stack order; the default
// collector fills a TTraceCollectorData for the memory-leak filter and the
// call-stack builder of the environment.
#pragma once

#include <cstdint>
#include <vector>

#include "ELowLevelMemory.h"
#include "EStackTracingPageCache.h"

namespace tolvane::errorreport {

// One found address: the stack position it was found at and the code
// address (both pointer-sized).
struct TTraceEntry {
    std::uintptr_t StackPointer = 0;
    std::uintptr_t ReturnAddress = 0;
};
using TTraceEntryArrayStorage = std::vector<TTraceEntry>;

// What the default collector fills: a fixed buffer of Capacity entries at
// Items, or (Storage set) a growable array whose first entry Items follows.
struct TTraceCollectorData {
    TTraceEntry* Items = nullptr;
    TTraceEntryArrayStorage* Storage = nullptr;
    std::int32_t Capacity = 0;  // ignored with Storage
    std::int32_t Count = 0;
};
// 8 and 16 bytes in 32-bit code, 16 and 24 in 64-bit code.
static_assert(sizeof(TTraceEntry) == 2 * sizeof(void*));
static_assert(sizeof(TTraceCollectorData) == 2 * sizeof(void*) + 8);

// Called once per found address, from low to high stack positions;
// IsFrameEntry is set for an entry taken from a saved frame rather than
// found by scanning (only some tracers set it). False ends the trace.
using TTraceCollector = bool (*)(std::uintptr_t stackPosition, std::uintptr_t address, void* data, bool isFrameEntry);

// The default collector: nil ends the trace unstored. With Storage the
// array doubles (from Count) when full and the entry is stored (True);
// with a fixed buffer the entry is stored while there is room and the
// answer is whether room is left.
bool CollectTraceEntry(std::uintptr_t stackPosition, std::uintptr_t address, void* data, bool isFrameEntry);

// What the tracers read: the memory, and for TraceLeaksRaw the region query
// and its page cache. Frame tracers skip the finally-exit address (0: none).
struct TTraceMemory {
    const TMemoryReader& Memory;
    const TAddressSpace* Space = nullptr;
    TPageCache* Cache = nullptr;
    std::uintptr_t FinallyExit = 0;
};

// Every tracer asserts a collector, data and both bounds (an EAssertionFailed
// naming EStackTracing). Stack addresses compare unsigned; F is a frame,
// [F] the frame it saved and [F + slot] the return address beside it. The
// frame walks stop at a frame whose slots pass StackEnd or that does not
// rise.

// Tracer 1: frames from StackStart; (position [F] + slot, [F + slot], no
// frame flag). Reads no probes: the memory filter calls it on its own stack.
void TraceLeaksStackFrames(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                           std::uintptr_t stackEnd);
// Tracer 6: frames from StackStart; (F + slot, [F + slot], frame flag).
void TraceStackFramesV7(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                        std::uintptr_t stackEnd);
// Tracer 5: rising frames reported as frames, the slots between them
// scanned; the rest of the range scanned where the chain ends. In long mode
// a frame is only taken as one when a CALL precedes its return address.
void TraceRawV7(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                std::uintptr_t stackEnd);
// Tracer 3: every slot scanned (readability checked 400 bytes at a time);
// a return address comes with the target of its CALL first (frame flag).
void TraceRawV6(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                std::uintptr_t stackEnd);
// Tracer 7: every slot whose value ends a valid call site, repeats dropped.
void TraceJclRaw(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                 std::uintptr_t stackEnd);
// Tracer 8: rising frames whose return address is executable.
void TraceJclStackFrames(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                         std::uintptr_t stackEnd);
// Tracer 2: frames and the slots between them, every candidate checked
// through the page cache; a failed read ends the trace.
void TraceLeaksRaw(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                   std::uintptr_t stackEnd);

// The tracers' assertion: a nil collector or data, and for these tracers a
// nil bound.
void CheckTracerArguments(TTraceCollector collector, void* data, std::uintptr_t stackStart, std::uintptr_t stackEnd,
                          bool needsBounds);

}  // namespace tolvane::errorreport
