#include "ECallStackWin.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "ELowLevelFrameRules.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "ELowLevelUnwind.h"
#include "EDebugInfo.h"
#include "EMemLeaks.h"
#include "EThreadsManager.h"
#include "EWCTWin.h"
#include "EModules.h"
#include "EStackTracing.h"
#include "EStackTracingWalk.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

std::uintptr_t CallStartService(std::uintptr_t r);

#if defined(__x86_64__)
constexpr DWORD kContextFlags = 0x100007;  // control, integer and segment registers
std::uintptr_t ProgramCounter(const CONTEXT& c) { return static_cast<std::uintptr_t>(c.Rip); }
// System code keeps no frame pointer in 64-bit processes: the walk starts at
// the stack pointer, so the frames of a thread stopped inside the system
// (and the function that called it) are found too.
std::uintptr_t WalkStart(const CONTEXT& c) { return static_cast<std::uintptr_t>(c.Rsp); }
// Above a caller's stack pointer lie the four home slots of the routine it
// calls, which that routine may fill with anything.
constexpr std::uintptr_t kCalleeHomeArea = 4 * sizeof(void*);

// The walked stack of a thread, checked readable as a whole, is read
// directly; code through the process's reader.
class TWalkedStackReader final : public TMemoryReader {
public:
    TWalkedStackReader(std::uintptr_t low, std::uintptr_t high) noexcept
        : TMemoryReader(int(sizeof(void*))), low_(low), high_(high) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        if (address >= low_ && address <= high_ && high_ - address >= size) {
            std::memcpy(out, reinterpret_cast<const void*>(address), size);
            return true;
        }
        return process_.Read(address, out, size);
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        return process_.IsReadable(address, size);
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return process_.IsExecutable(address, size);
    }

private:
    std::uintptr_t low_, high_;
    TProcessMemoryReader process_;
};

// The calling thread's context one frame out.
bool UnwindOneFrame(CONTEXT& c) {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    const TProcessUnwindTables tables(false);
    const TProcessMemoryReader memory;
    TUnwindRegisters regs = UnwindRegistersOf(c);
    if (UnwindFrameStep(memory, tables, regs, reinterpret_cast<std::uintptr_t>(limit),
                        reinterpret_cast<std::uintptr_t>(base)) == TFrameStep::Impossible ||
        regs.Rip == 0)
        return false;
    StoreUnwindRegisters(regs, c);
    return true;
}

void UnwindStackService(const void* context, std::uintptr_t top, void* data, TTraceCollector collector) {
    const auto& c = *static_cast<const CONTEXT*>(context);
    const DWORD64 low = c.Rsp;
    // The stack is committed from the stack pointer up to its base.
    if (top <= low || !IsReadableMemory(reinterpret_cast<const void*>(low), top - low)) return;
    const TWalkedStackReader memory(static_cast<std::uintptr_t>(low), top);
    const TProcessUnwindTables tables(true);
    WalkContextStack(memory, tables, UnwindRegistersOf(c), top, collector, data);
}
#else
constexpr DWORD kContextFlags = 0x10007;
std::uintptr_t ProgramCounter(const CONTEXT& c) { return static_cast<std::uintptr_t>(c.Eip); }
// The walk starts at the stack pointer: a routine without a frame of its
// own keeps its return address there (or a few slots above).
std::uintptr_t WalkStart(const CONTEXT& c) { return static_cast<std::uintptr_t>(c.Esp); }
// Nothing of the routine called lies above a 32-bit caller's stack pointer.
constexpr std::uintptr_t kCalleeHomeArea = 0;

// The frames of a 32-bit stack from a context: by the modules' call-frame
// rules where they have them; elsewhere the caller of a routine without a
// frame, the chain of saved frame pointers, and the raw scan where the
// chain breaks (system code called back from the kernel, garbage).
void UnwindStackService(const void* context, std::uintptr_t top, void* data, TTraceCollector collector) {
    const auto& c = *static_cast<const CONTEXT*>(context);
    const TProcessMemoryReader memory;
    const TMappedProcessSpace space;
    const TLoadedFrameRules32 rules(memory, space);
    WalkStack32(memory, &space, {c.Eip, c.Esp, c.Ebp}, top, collector, data, &rules);
}
#endif

// The system's THREAD_BASIC_INFORMATION: 28 bytes in 32-bit processes, 48 in 64-bit ones.
struct TThreadBasicInformation {
    LONG ExitStatus;
    void* TebBaseAddress;
    void* UniqueProcess;
    void* UniqueThread;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
};
static_assert(sizeof(TThreadBasicInformation) == (sizeof(void*) == 8 ? 48 : 28));

using TNtQueryInformationThread = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using TGetThreadId = DWORD(WINAPI*)(HANDLE);
using TOpenThread = HANDLE(WINAPI*)(DWORD, BOOL, DWORD);

template <class T>
T Lookup(const wchar_t* library, const char* name) {
    const HMODULE module = LoaderModuleHandle(library);
    return module ? reinterpret_cast<T>(reinterpret_cast<void*>(LoaderProcAddress(module, name))) : nullptr;
}

// The thread routines of the walks, looked up once: by the unit's start,
// before a report may hold a lock of the facility (the look-up takes the
// loader lock, which comes first).
struct TThreadRoutines {
    TNtQueryInformationThread Query = Lookup<TNtQueryInformationThread>(L"ntdll.dll", "NtQueryInformationThread");
    TGetThreadId GetId = Lookup<TGetThreadId>(L"kernel32.dll", "GetThreadId");
    TOpenThread Open = Lookup<TOpenThread>(L"kernel32.dll", "OpenThread");
};
const TThreadRoutines& ThreadRoutines() {
    static const TThreadRoutines routines;
    return routines;
}

std::uintptr_t StackTopVia(TNtQueryInformationThread query, HANDLE thread) {
    if (!query) return 0;
    TThreadBasicInformation info{};
    ULONG got = 0;
    if (query(thread, 0, &info, sizeof info, &got) != 0 || got != sizeof info) return 0;
    // NT_TIB: the exception list, then the stack base.
    const auto* slot = static_cast<const std::uint8_t*>(info.TebBaseAddress) + sizeof(void*);
    if (!info.TebBaseAddress || !IsReadableMemory(slot, sizeof(void*))) return 0;
    return *reinterpret_cast<const std::uintptr_t*>(slot);
}

// A page-aligned, zero-filled context buffer (a CONTEXT needs 16-byte
// alignment in 64-bit processes).
struct TContextBuffer {
    void* Memory = VirtualAlloc(nullptr, sizeof(CONTEXT), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    TContextBuffer() = default;
    TContextBuffer(const TContextBuffer&) = delete;
    TContextBuffer& operator=(const TContextBuffer&) = delete;
    ~TContextBuffer() {
        if (Memory) VirtualFree(Memory, 0, MEM_RELEASE);
    }
    CONTEXT* Get() const { return static_cast<CONTEXT*>(Memory); }
};

struct TResumeGuard {
    HANDLE Thread;
    ~TResumeGuard() { ResumeThread(Thread); }
};

struct THandleCloser {
    void operator()(HANDLE h) const {
        if (h) CloseHandle(h);
    }
};

// ---- the services ----

bool IsReadableService(std::uintptr_t address, std::size_t size) {
    return IsReadableMemory(reinterpret_cast<const void*>(address), size);
}

std::uintptr_t CallStartService(std::uintptr_t r) {
    return reinterpret_cast<std::uintptr_t>(GetCallInstructionStart(reinterpret_cast<const void*>(r)));
}

std::uintptr_t CallTargetService(std::uintptr_t c) {
    return reinterpret_cast<std::uintptr_t>(GetCallTarget(reinterpret_cast<const void*>(c)));
}

bool TracerInstalledService(int n) { return StackTracer(n) != nullptr; }

void RunTracerService(int n, void* context, std::uintptr_t start, std::uintptr_t end, void* data,
                      TTraceCollector collector) {
    RunStackTracerWith(n, context, reinterpret_cast<const void*>(start), reinterpret_cast<const void*>(end), data,
                       collector);
}

bool FindModuleService(std::uintptr_t address, TELLocationInfo& location) {
    TEmberModulesListEx* modules = PeekCurrentModulesList();
    if (!modules) return false;
    // The entry is read under the lock: a refresh on another thread may delete it.
    const TEmberModulesListEx::TScopeLock lock(*modules);
    PEmberModuleInfo info = modules->FindModuleInfoByAddr(reinterpret_cast<const void*>(address));
    if (!info) return false;
    location.Module = info->Handle;
    location.ModuleName = info->Name;
    location.ModuleType = info->ModuleType;
    return true;
}

std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr}, gPreviousEnd{nullptr};

void LeakCheckBegins() {
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
    CallStackLeakCheckActive = true;
}

void LeakCheckEnds() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
    CallStackLeakCheckActive = false;
}

}  // namespace

void ECallStackStart() {
    TCallStackServices& s = CallStackServices;
    s.FindModule = &FindModuleService;
    s.CallInstructionStart = &CallStartService;
    s.CallTarget = &CallTargetService;
    s.IsReadable = &IsReadableService;
    s.TracerInstalled = &TracerInstalledService;
    s.RunTracer = &RunTracerService;
    s.UnwindStack = &UnwindStackService;
    s.BeginThreadMemoryMap = [] { return BeginThreadMemoryMap(); };
    s.EndThreadMemoryMap = [](std::uintptr_t state) { EndThreadMemoryMap(state); };
    s.CurrentThreadId = [] { return static_cast<std::uint32_t>(GetCurrentThreadId()); };
    s.CurrentStackTop = [] { return reinterpret_cast<std::uintptr_t>(CurrentStackTop()); };
    s.CallerFrame = [] { return reinterpret_cast<std::uintptr_t>(CurrentFramePointer()); };
    s.MemoryFilterStackPosition = [] { return reinterpret_cast<std::uintptr_t>(MemLeaksStackPosition()); };
    s.Kernel32Module = reinterpret_cast<std::uintptr_t>(LoaderModuleHandle(L"kernel32.dll"));
    ThreadRoutines();
    // Thread names, classes and creators come from the thread registry; a
    // thread created before the hooks knows no creator.
    s.ThreadInfo = [](std::uint32_t threadID, TCallStackThreadInfo& info) {
        TThreadStackFacts facts;
        if (!GetThreadStackFacts(threadID, facts)) return false;
        info.Registered = true;
        info.ParentID = facts.ParentID;
        info.Priority = facts.Priority;
        info.ClassName = std::move(facts.ClassName);
        info.Name = std::move(facts.Name);
        info.IDStr = std::move(facts.IDStr);
        info.CallerAddress = reinterpret_cast<std::uintptr_t>(facts.CallerAddress);
        if (info.CallerAddress == 0 && facts.Creators[0] != nullptr)
            info.CallerAddress = reinterpret_cast<std::uintptr_t>(GetCallInstructionStart(facts.Creators[0]));
        return true;
    };
    s.OpenWaitChainSession = [] { return reinterpret_cast<std::uintptr_t>(OpenWaitChainSession()); };
    s.CloseWaitChainSession = [](std::uintptr_t session) {
        TWaitChainSession handle = reinterpret_cast<TWaitChainSession>(session);
        CloseWaitChainSession(handle);
    };
    s.WaitChainText = [](std::uintptr_t session, std::uint32_t threadID, std::u16string& text, bool& cycle) {
        text = session == 0 ? GetWaitChainText(threadID, cycle)
                            : GetSessionWaitChainText(reinterpret_cast<TWaitChainSession>(session), threadID, cycle);
    };
    // Names come from the debug-information registry.
    s.FillDebugInfo = [](TEmberDebugInfo& entry, std::uintptr_t address, std::uint32_t threadID, bool running,
                         bool errorLine) { return FillDebugInfo(address, threadID, running, entry, errorLine); };
    s.FindLocationInfo = &FindLocationInfo;
    s.InlineCallers = &FindInlineCallers;
    s.CompleteLocationInfo = &CompleteLocationInfo;
    s.LocationText = [](const TELLocationInfo& location, bool compact) {
        return compact ? LocationInfoToStr(location, false, false, false, false, true, true)
                       : LocationInfoToStr(location, true, true, false, true, true, true);
    };
}

void ECallStackStop() {
    // The final leak check still writes call stacks: the services stay, and
    // from its start on no wait chains are gathered.
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&LeakCheckBegins);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&LeakCheckEnds);
}

__attribute__((noinline)) const void* Caller(int level) {
    if (level < 0) AssertionFailure(u"ECallStack", __LINE__);
    // Level 0 of the walk is the return into this routine, 1 the return
    // into the routine that called Caller.
    const void* ret = CallerAddressOfLevel(level + 1);
    const void* call = ret ? GetCallInstructionStart(ret) : nullptr;
    asm volatile("" ::: "memory");  // no tail call: this frame is level 0
    return call;
}

std::uintptr_t ThreadStackTop(HANDLE thread) {
    return StackTopVia(ThreadRoutines().Query, thread);
}

namespace {

// Another thread: stopped only while its context and raw frames are copied.
// A frame of its own, so that the walk of the calling thread's own stack
// meets the same frames as before.
__attribute__((noinline)) void BuildForOtherThread(TEmberBaseStackList& list, HANDLE thread, DWORD threadID,
                                                   std::uintptr_t firstAddr, TEmberDebugDetails details,
                                                   bool getDebugInfo, bool showBeginCalls, std::uint32_t methods,
                                                   const CONTEXT* context) {
    // Everything the stopped thread's walk needs is made before it stops.
    TThreadStackCapture capture(list, thread, threadID, methods);
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return;
    {
        TResumeGuard resume{thread};
        if (!capture.Capture(context)) return;
    }
    // Running again: names, locks and memory are safe to use now.
    capture.Build(list, firstAddr, details, getDebugInfo, showBeginCalls);
}

}  // namespace

__attribute__((noinline)) void BuildForThread(TEmberBaseStackList& list, HANDLE thread, DWORD threadID,
                                              std::uintptr_t firstAddr, TEmberDebugDetails details, bool getDebugInfo,
                                              bool showBeginCalls, std::uint32_t methods, const CONTEXT* context) {
    list.Clear();
    if (threadID == 0) {
        if (const TGetThreadId getId = ThreadRoutines().GetId) threadID = getId(thread);
    }
    if (threadID == 0 || threadID != GetCurrentThreadId()) {
        BuildForOtherThread(list, thread, threadID, firstAddr, details, getDebugInfo, showBeginCalls, methods, context);
        return;
    }
    // A thread cannot stop itself and go on: its own context will do.
    TContextBuffer buffer;
    CONTEXT* ctx = buffer.Get();
    if (!ctx) return;
    TStackBuildArgs args;
    args.DebugDetails = details;
    args.ThreadID = threadID;
    args.RunningThread = true;
    args.GetDebugInfo = getDebugInfo;
    args.ShowBeginCalls = showBeginCalls;
    args.AllowedMethods = methods;
    if (context) {
        *ctx = *context;
        args.FirstAddr = firstAddr ? firstAddr : ProgramCounter(*ctx);
        args.KeepFirstAddr = true;  // where the context stands, even at 0
        args.StackFrame = WalkStart(*ctx);
    } else {
        // Taken where this routine's caller called it, so that the walk
        // starts above this routine's frame: the frame (and the slots
        // it owns in its caller's) hold copies of the first address,
        // which the walk would take for the first address's own frame
        // and drop every entry found below it, the caller's among them.
        RtlCaptureContext(ctx);
#if defined(__x86_64__)
        if (!UnwindOneFrame(*ctx)) return;
#else
        // A 32-bit capture is not this routine's own everywhere: Wine's
        // takes its caller's frame, so that the caller's call went
        // missing. The caller's registers at the call come from this
        // routine's own frame.
        const auto* frame = static_cast<const DWORD*>(__builtin_frame_address(0));
        ctx->Ebp = frame[0];
        ctx->Eip = frame[1];
        ctx->Esp = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(frame + 2));
#endif
        const std::uintptr_t call = CallStartService(ProgramCounter(*ctx));
        args.FirstAddr = firstAddr ? firstAddr : call;
        args.StackFrame = WalkStart(*ctx) + kCalleeHomeArea;
    }
    args.TopOfStack = reinterpret_cast<std::uintptr_t>(CurrentStackTop());
    list.Build(args, ctx);
}

namespace {

std::size_t RecordedCapacity(std::uint32_t effective) {
    const std::size_t perMethod = static_cast<std::size_t>(MaxStackScanBytes) / sizeof(void*) + 16;
    std::size_t recorded = 0;
    for (int n = 1; n <= 31; ++n)
        if ((effective & (1u << n)) && StackMethodAvailable(n)) ++recorded;
    // An unwinding walk records once, whatever the methods.
    if (CallStackServices.UnwindStack && recorded > 0) recorded = 1;
    return perMethod * recorded;
}

}  // namespace

TThreadStackCapture::TThreadStackCapture(const TEmberBaseStackList& list, HANDLE thread, DWORD threadID,
                                         std::uint32_t methods)
    : FThread(thread),
      FEffective(list.EffectiveMethods(methods)),
      FContext(VirtualAlloc(nullptr, sizeof(CONTEXT), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)),
      FTraces(RecordedCapacity(FEffective)) {
    FArgs.ThreadID = threadID;
    FArgs.RunningThread = true;
    FArgs.AllowedMethods = methods;
    // The stack base does not move while the thread lives: read it now.
    FArgs.TopOfStack = ThreadStackTop(thread);
}

TThreadStackCapture::~TThreadStackCapture() {
    if (FContext) VirtualFree(FContext, 0, MEM_RELEASE);
}

bool TThreadStackCapture::Capture(const CONTEXT* context) noexcept {
    FCaptured = false;
    auto* ctx = static_cast<CONTEXT*>(FContext);
    if (!ctx) return false;
    if (context) {
        *ctx = *context;
    } else {
        ctx->ContextFlags = kContextFlags;
        if (!GetThreadContext(FThread, ctx)) return false;
    }
#if !defined(__x86_64__)
    LDT_ENTRY entry;
    if (!GetThreadSelectorEntry(FThread, ctx->SegFs, &entry)) return false;
#endif
    FArgs.StackFrame = WalkStart(*ctx);
    std::uintptr_t start = 0, top = 0;
    if (FArgs.StackFrame != 0 && FArgs.TopOfStack != 0 && StackBuildRange(FArgs.StackFrame, FArgs.TopOfStack, start, top)) {
        if (CallStackServices.UnwindStack)
            FTraces.RecordUnwound(ctx, top);
        else
            FTraces.Record(FEffective, ctx, start, top);
    }
    FCaptured = true;
    return true;
}

void TThreadStackCapture::Build(TEmberBaseStackList& list, std::uintptr_t firstAddr, TEmberDebugDetails details,
                                bool getDebugInfo, bool showBeginCalls) {
    list.Clear();
    if (!FCaptured) return;
    auto* ctx = static_cast<CONTEXT*>(FContext);
    TStackBuildArgs args = FArgs;
    args.FirstAddr = firstAddr ? firstAddr : ProgramCounter(*ctx);
    args.KeepFirstAddr = true;  // where the thread stood, even at 0
    args.DebugDetails = details;
    args.GetDebugInfo = getDebugInfo;
    args.ShowBeginCalls = showBeginCalls;
    list.Build(args, ctx, &FTraces);
}

void BuildForThreadByID(TEmberBaseStackList& list, DWORD threadID, std::uintptr_t firstAddr,
                        TEmberDebugDetails details, bool getDebugInfo, bool showBeginCalls, std::uint32_t methods) {
    list.Clear();
    const TOpenThread open = ThreadRoutines().Open;
    if (!open) return;
    std::unique_ptr<void, THandleCloser> thread(open(kStackThreadAccess, FALSE, threadID));
    if (!thread) return;
    BuildForThread(list, thread.get(), threadID, firstAddr, details, getDebugInfo, showBeginCalls, methods, nullptr);
}

}  // namespace tolvane::errorreport
