// Raw stack tracing on Windows (see the header).
#include "EStackTracing.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "EDLLs.h"
#include "ELowLevelGuard.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "ELowLevelUnwind.h"
#include "Exception.h"

namespace tolvane::errorreport {
namespace {

// Empty until EStackTracingStart fills it; constant initialisation makes a slot read before that
// null rather than garbage. Readers load with acquire to match the release stores there.
constinit std::atomic<TStackTracer> gTracers[kStackTracerSlots] = {};

// The page cache of TraceLeaksRaw, shared by every thread of the process.
#if defined(__x86_64__)
constinit TPageCache64 gPageCache;
#else
constinit TPageCache32 gPageCache;
#endif

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Runs a platform-free tracer on the calling thread's stack.
template <class TTracer>
void RunCore(TTracer tracer, TTraceCollector collector, void* data, const void* stackStart, const void* stackEnd) {
    // The page cache asks through the process's memory map too.
    const TMappedProcessSpace space;
    // The three objects build on each other: the region cache asks the space, the reader goes
    // through the cache, and the bundle points at both. They live in this call's frame, so a
    // tracer must not keep the bundle after it returns.
    TTraceRegionCache regions(space);
    const TProcessMemoryReader memory(regions);
    const TTraceMemory m{memory, &space, &gPageCache, Address(kFinallyExitAddress)};
    tracer(m, collector, data, Address(stackStart), Address(stackEnd));
}

using TCoreTracer = void (*)(const TTraceMemory&, TTraceCollector, void*, std::uintptr_t, std::uintptr_t);

#if defined(__x86_64__)

// Tracer 1 in 64-bit code: the return addresses of RtlCaptureStackBackTrace,
// each found at its slot by reading the own stack upward from this
// routine's own return slot (above its locals, which hold copies of them).
__attribute__((noinline)) void TraceCapturedFrames(TTraceCollector collector, void* data, std::uintptr_t stackStart,
                                                   std::uintptr_t stackEnd) {
    // At most 62 return addresses are captured, so a deeper stack is cut there.
    void* frames[62];
    const USHORT count = RtlCaptureStackBackTrace(1, 62, frames, nullptr);  // from this routine's return on
    // The lower of the caller's end and the thread's own stack top bounds the direct reads below,
    // which have no guard or memory reader around them.
    const auto top = std::min<std::uintptr_t>(stackEnd, Address(CurrentStackTop()));
    // The frame address holds the saved frame pointer and the return address lies 8 bytes above
    // it: frame 0x1000 gives slot 0x1008. That is the slot of the first captured address.
    std::uintptr_t slot = Address(__builtin_frame_address(0)) + sizeof(void*);
    for (USHORT i = 0; i < count; ++i) {
        const auto address = Address(frames[i]);
        // The search goes on from the slot after the last match, so positions only rise and
        // recursion works. If the same address sits at 0x1040 and 0x1080, the first entry takes
        // 0x1040, the next search starts at 0x1048 and finds 0x1080.
        std::uintptr_t at = slot;
        while (at + 8 <= top && *reinterpret_cast<const std::uintptr_t*>(at) != address) at += 8;
        if (at + 8 > top) return;  // above the range
        slot = at + 8;
        // A frame below stackStart is not reported but has already moved the search on, so the
        // frames after it are still matched in order.
        if (at >= stackStart && !collector(at, address, data, false)) return;
    }
    asm volatile("" ::: "memory");
}

// Carries the collector and the range through the walker's single untyped pointer. It lives on
// TraceUnwound's stack, so it is valid only during the walk.
struct TUnwoundTrace {
    TTraceCollector Collector;
    void* Data;
    std::uintptr_t Start;
    std::uintptr_t End;
    bool FrameFlag;
};

bool VisitUnwound(void* data, std::uintptr_t position, std::uintptr_t returnAddress) {
    const auto& trace = *static_cast<const TUnwoundTrace*>(data);
    if (position < trace.Start) return true;
    // A whole 8-byte slot must fit below End: with End 0x2000, position 0x1FF8 passes and 0x1FFC,
    // with 4 bytes left, stops. The first test must stay first, since the unsigned subtraction
    // would wrap for a position above End.
    if (position >= trace.End || trace.End - position < 8) return false;
    return trace.Collector(position, returnAddress, trace.Data, trace.FrameFlag);
}

__attribute__((noinline)) void TraceUnwound(TTraceCollector collector, void* data, const void* stackStart,
                                            const void* stackEnd, bool frameFlag) {
    CheckTracerArguments(collector, data, Address(stackStart), Address(stackEnd), true);
    TUnwoundTrace trace{collector, data, Address(stackStart), Address(stackEnd), frameFlag};
    WalkUnwoundFrames(&VisitUnwound, &trace);
    asm volatile("" ::: "memory");
}

#endif

// The debug-help routines the walker needs.
struct TDbgHelpWalker {
    decltype(&StackWalk64) StackWalk = nullptr;
    PGET_MODULE_BASE_ROUTINE64 GetModuleBase = nullptr;
    PFUNCTION_TABLE_ACCESS_ROUTINE64 FunctionTableAccess = nullptr;
};

// A null library gives a null entry, so callers test only the result and not the library as well.
template <class T>
T Entry(HMODULE library, const char* name) {
    return library ? reinterpret_cast<T>(reinterpret_cast<void*>(LoaderProcAddress(library, name))) : nullptr;
}

// All or nothing: the walk needs StackWalk64 and both callbacks, so one missing export makes the
// whole binding fail. Fields may be partly set then and must not be used.
bool BindDbgHelp(TDbgHelpWalker& walker) {
    const HMODULE library = DbgHelpHandle();
    walker.StackWalk = Entry<decltype(&StackWalk64)>(library, "StackWalk64");
    walker.GetModuleBase = Entry<PGET_MODULE_BASE_ROUTINE64>(library, "SymGetModuleBase64");
    walker.FunctionTableAccess = Entry<PFUNCTION_TABLE_ACCESS_ROUTINE64>(library, "SymFunctionTableAccess64");
    return walker.StackWalk && walker.GetModuleBase && walker.FunctionTableAccess;
}

// The calling thread as a real handle (not its pseudo handle), closed with its owner.
std::unique_ptr<void, decltype(&CloseHandle)> DuplicateCurrentThread() {
    HANDLE thread = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        thread = nullptr;
    // On failure the pointer is empty, and an empty unique_ptr does not call CloseHandle.
    return {thread, &CloseHandle};
}

}  // namespace

// Null stands for both a number out of range and an empty slot; RunStackTracerWith asserts on
// either instead.
TStackTracer StackTracer(int number) noexcept {
    return number >= 0 && number < kStackTracerSlots ? gTracers[number].load(std::memory_order_acquire) : nullptr;
}

void RunStackTracerWith(int tracerNo, void* context, const void* stackStart, const void* stackEnd, void* data,
                        TTraceCollector collector) {
    if (tracerNo < 0 || tracerNo >= kStackTracerSlots) AssertionFailure(u"EStackTracing", __LINE__);
    const TStackTracer tracer = gTracers[tracerNo].load(std::memory_order_acquire);
    if (tracer == nullptr) AssertionFailure(u"EStackTracing", __LINE__);
    // The tracer takes its arguments in another order than this function. Data and context are
    // both void*, so swapping them would still compile.
    tracer(collector, data, context, stackStart, stackEnd);
}

void RunStackTracer(int tracerNo, void* context, const void* stackStart, const void* stackEnd,
                    TTraceCollectorData& data) {
    RunStackTracerWith(tracerNo, context, stackStart, stackEnd, &data, &CollectTraceEntry);
}

__attribute__((noinline)) void TraceLeaksStackFrames(TTraceCollector collector, void* data, void*,
                                                     const void* stackStart, const void* stackEnd) {
#if defined(__x86_64__)
    CheckTracerArguments(collector, data, Address(stackStart), Address(stackEnd), true);
    TraceCapturedFrames(collector, data, Address(stackStart), Address(stackEnd));
#else
    // The cast picks the overload that takes a TTraceMemory. The bare name also covers this
    // function, and RunCore could not deduce its tracer type from the pair.
    RunCore(static_cast<TCoreTracer>(&TraceLeaksStackFrames), collector, data, stackStart, stackEnd);
#endif
    // Work left after the call keeps it from becoming a tail jump, so this routine's frame stays
    // on the stack while the trace runs.
    asm volatile("" ::: "memory");
}

void TraceLeaksRaw(TTraceCollector collector, void* data, void* context, const void* stackStart,
                   const void* stackEnd) {
    // Without the guard a faulting read could not end the trace.
    if (!IsGuardInstalled()) return TraceLeaksStackFrames(collector, data, context, stackStart, stackEnd);
    RunCore(static_cast<TCoreTracer>(&TraceLeaksRaw), collector, data, stackStart, stackEnd);
}

// The unnamed parameter is the context, present only to fit TStackTracer; the trace depends on the
// stack range alone.
void TraceRawV6(TTraceCollector collector, void* data, void*, const void* stackStart, const void* stackEnd) {
    RunCore(static_cast<TCoreTracer>(&TraceRawV6), collector, data, stackStart, stackEnd);
}

void TraceRawV7(TTraceCollector collector, void* data, void*, const void* stackStart, const void* stackEnd) {
    RunCore(static_cast<TCoreTracer>(&TraceRawV7), collector, data, stackStart, stackEnd);
}

void TraceStackFramesV7(TTraceCollector collector, void* data, void*, const void* stackStart,
                        const void* stackEnd) {
#if defined(__x86_64__)
    TraceUnwound(collector, data, stackStart, stackEnd, true);
#else
    RunCore(static_cast<TCoreTracer>(&TraceStackFramesV7), collector, data, stackStart, stackEnd);
#endif
}

void TraceJclRaw(TTraceCollector collector, void* data, void*, const void* stackStart, const void* stackEnd) {
    RunCore(static_cast<TCoreTracer>(&TraceJclRaw), collector, data, stackStart, stackEnd);
}

void TraceJclStackFrames(TTraceCollector collector, void* data, void*, const void* stackStart,
                         const void* stackEnd) {
#if defined(__x86_64__)
    // Same walk as TraceStackFramesV7 in 64-bit code; only the flag handed to the collector
    // differs.
    TraceUnwound(collector, data, stackStart, stackEnd, false);
#else
    RunCore(static_cast<TCoreTracer>(&TraceJclStackFrames), collector, data, stackStart, stackEnd);
#endif
}

__attribute__((noinline)) void TraceDbgHelp(TTraceCollector collector, void* data, void*, const void* stackStart,
                                            const void* stackEnd) {
    // Unlike the 64-bit frame tracers this passes false, and the loop below takes an end of 0 as
    // no upper limit.
    CheckTracerArguments(collector, data, Address(stackStart), Address(stackEnd), false);
    TDbgHelpWalker walker;
    // Without the debug-help routines or a thread handle the trace ends quietly, with no entry
    // collected.
    if (!BindDbgHelp(walker)) return;
    const auto thread = DuplicateCurrentThread();
    if (!thread) return;

    // The calling thread's own context; without RtlCaptureContext only the
    // instruction pointer and the start frame.
    CONTEXT context{};
    using TCaptureContext = void(WINAPI*)(CONTEXT*);
    const auto capture = Entry<TCaptureContext>(Kernel32Handle(), "RtlCaptureContext");
    STACKFRAME64 frame{};
    frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
#if defined(__x86_64__)
    constexpr DWORD kMachine = IMAGE_FILE_MACHINE_AMD64;
    context.ContextFlags = CONTEXT_FULL;
    if (capture) {
        capture(&context);
    } else {
        // Without a capture the walk begins at this code address, with both stack registers at the
        // start of the range.
        context.Rip = Address(CurrentCodeAddress());
        context.Rsp = context.Rbp = Address(stackStart);
    }
    // The start frame repeats the context's registers, so both inputs of the walker describe the
    // same point.
    frame.AddrPC.Offset = context.Rip;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrStack.Offset = context.Rsp;
    // Frames below StackStart are the tracer's own.
    const DWORD64 lowest = Address(stackStart);
#else
    constexpr DWORD kMachine = IMAGE_FILE_MACHINE_I386;
    context.ContextFlags = CONTEXT_FULL;  // $10007
    if (capture) capture(&context);
    else context.Eip = Address(CurrentCodeAddress());
    // The walk starts at StackStart, in the context too: Wine's walker takes
    // the first return address from the context's frame, which the capture
    // left at the tracer's own.
    context.Ebp = context.Esp = Address(stackStart);
    frame.AddrPC.Offset = context.Eip;
    frame.AddrFrame.Offset = Address(stackStart);
    frame.AddrStack.Offset = Address(stackStart);
    // The walk already starts at stackStart here, so nothing is to be skipped; the unsigned test
    // against 0 never holds.
    const DWORD64 lowest = 0;
#endif
    const DWORD64 end = Address(stackEnd);
    // Each call advances frame and context in place, so both must live across the loop and cannot
    // be reused for a second walk.
    while (walker.StackWalk(kMachine, GetCurrentProcess(), thread.get(), &frame, &context, nullptr,
                            walker.FunctionTableAccess, walker.GetModuleBase, nullptr)) {
        if (frame.AddrPC.Offset == 0) break;
        if (end != 0 && frame.AddrStack.Offset >= end) break;
        // Skips rather than stops: in 64-bit code a captured walk starts in this routine, below
        // the range, and has yet to climb into it.
        if (frame.AddrStack.Offset < lowest) continue;
        // The return address is taken to lie one pointer above the frame address: 0x5000 gives
        // 0x5008 in 64-bit code and 0x5004 in 32-bit code.
        const DWORD64 position = frame.AddrFrame.Offset + sizeof(void*);
        if (!collector(std::uintptr_t(position), std::uintptr_t(frame.AddrReturn.Offset), data, false)) break;
    }
    asm volatile("" ::: "memory");
}

const void* GetCallInstructionStart(const void* returnAddress) noexcept {
    // Not a recursion: the reader as first argument selects the platform-free overload. The reader
    // is built without the region cache that RunCore uses.
    return reinterpret_cast<const void*>(GetCallInstructionStart(TProcessMemoryReader(), Address(returnAddress)));
}

const void* GetCallTarget(const void* callInstruction) noexcept {
    return reinterpret_cast<const void*>(GetCallTarget(TProcessMemoryReader(), Address(callInstruction)));
}

bool IsValidCallSite(const void* address, int& callLength) noexcept {
    return IsValidCallSite(TProcessMemoryReader(), Address(address), callLength);
}

void EStackTracingStart() {
    // The position in this list is the tracer number callers pass, so reordering changes which
    // tracer they get. Numbers 0, 4 and 9 stay empty, as does any slot past the last entry.
    const TStackTracer installed[kStackTracerSlots] = {
        nullptr, &TraceLeaksStackFrames, &TraceLeaksRaw, &TraceRawV6, nullptr, &TraceRawV7,
        &TraceStackFramesV7, &TraceJclRaw, &TraceJclStackFrames, nullptr, &TraceDbgHelp,
    };
    // Each slot is published on its own, so a thread reading during this loop may find some
    // tracers set and others still null.
    for (int i = 0; i < kStackTracerSlots; ++i) gTracers[i].store(installed[i], std::memory_order_release);
}

}  // namespace tolvane::errorreport
