#include "EExceptionHookWin.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <typeinfo>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "EAppTypeLists.h"
#include "EBase.h"
#include "EBaseInternalError.h"
#include "EBasePanic.h"
#include "EDebugInfo.h"
#include "EExceptionHookCallbacks.h"
#include "EExceptionHookOverflowWatch.h"
#include "EExceptionHookThrowSite.h"
#include "EHook.h"
#include "EInternalDebug.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "EReportNesting.h"
#include "EThreadsManager.h"
#include "Exception.h"
#include "RunError.h"
#include "TlsSlot.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// ---- state ----

constinit std::atomic<IExceptionHookTarget*> gTarget{nullptr};
constinit std::atomic<bool> gHooked{false};
constinit std::atomic<bool> gWorkersIn{false};
constinit std::atomic<bool> gPassUnhandled{false};
constinit std::atomic<bool> gPassUnexpected{false};
constinit std::atomic<DWORD> gOverflowReportBound{kOverflowReportBound};
constinit std::atomic<std::uint16_t> gDefaultFPUControlWord{0x027F};
constexpr std::uint32_t kDefaultMXCSR = 0x1F80;

// What each replaced procedure was before the stubs went in.
constinit std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> gPreviousFilter{nullptr};
constinit std::atomic<std::terminate_handler> gPreviousTerminate{nullptr};
constinit std::atomic<TExceptionStackInfoProc> gPreviousStackInfo{nullptr};
constinit std::atomic<TStackInfoStringProc> gPreviousStackString{nullptr};
constinit std::atomic<TCleanUpStackInfoProc> gPreviousCleanUp{nullptr};
constinit std::atomic<TThrowHook> gPreviousThrowHook{nullptr};
constinit std::atomic<TThrowHook> gPreviousRaiseAgain{nullptr};
constinit std::atomic<TFreeExceptionHook> gPreviousFreeHook{nullptr};
// Whether the abort signal's handler in the shared C runtime is ours.
using TSignalHandler = void (*)(int);
constinit std::atomic<bool> gAbortSignalHooked{false};
constinit std::atomic<TErrorProc> gPreviousErrorProc{nullptr};
constinit std::atomic<void*> gVectoredHandle{nullptr};
constinit std::atomic<void*> gSystemDispatcher{nullptr};

// The stub variables: the procedure each stub calls.
using TFilterEvent = LONG (*)(EXCEPTION_POINTERS* pointers);
using TExceptProcEvent = void (*)();
using TStackInfoEvent = void* (*)(const EXCEPTION_RECORD* record);
using TStackStringEvent = std::u16string (*)(void* info);
using TCleanUpEvent = void (*)(void* info);
using TDispatcherEvent = LONG (*)(CONTEXT* context, EXCEPTION_RECORD* record);

template <class T>
struct TStubVariable {
    std::atomic<T> Current{nullptr};
    std::atomic<T> Saved{nullptr};  // what the worker calls as the previous handler
};
constinit TStubVariable<TFilterEvent> EventUnhandledExceptionFilter;
constinit TStubVariable<TExceptProcEvent> EventExceptProc;
constinit TStubVariable<TStackInfoEvent> EventGetExceptionStackInfo;
constinit TStubVariable<TStackStringEvent> EventGetStackInfoString;
constinit TStubVariable<TCleanUpEvent> EventCleanUpStackInfo;
constinit TStubVariable<TDispatcherEvent> EventExceptionDispatcher;

// The re-entrance guards, one TLS slot per worker.
enum TGuard : std::size_t { gdUnhandled, gdExceptProc, gdStackInfo, gdStackString, gdDispatcher, gdCount };
constinit std::array<TTlsSlot, gdCount> gGuards{};
// The thread a reporting thread reports for (TReportedThread).
constinit TTlsSlot gReportedThreadSlot;

// The module filter.
constinit std::atomic<bool> gFilterByModuleType{false};
constinit std::atomic<bool> gFilterCaptureOnly{false};
constinit std::atomic<std::uintptr_t> gModuleBase{0};
constinit std::atomic<std::uintptr_t> gModuleCodeEnd{0};

// The stack information of thrown objects outside the root class, until
// the object's storage goes back. Fixed: filled and emptied inside the
// throw machinery, where nothing may allocate.
struct TThrownInfo {
    std::atomic<void*> Object{nullptr};
    std::atomic<void*> Info{nullptr};
};
constexpr std::size_t kThrownInfos = 256;
constinit std::array<TThrownInfo, kThrownInfos> gThrownInfos{};
// How many slots hold an object: the end of every thrown object looks
// through them only when any does.
constinit std::atomic<std::size_t> gThrownInfoCount{0};

// The registered thread wrappers.
struct TWrapperEntry {
    std::atomic<void*> Entry{nullptr};
    std::atomic<TThreadWrapperReader> Reader{nullptr};
};
constexpr std::size_t kWrappers = 16;
constinit std::array<TWrapperEntry, kWrappers> gWrappers{};

// ---- helpers ----

// The debug log's lines of a hook's entry and exit and of what it handles.
// Every exception of the process passes the hooks' trace points: each is a
// look at the switch, and the writing a call of its own only when the log is
// on. Names are taken as plain strings, counted only then.
__attribute__((noinline)) void WriteEntry(const char16_t* name, const EXCEPTION_POINTERS* pointers) noexcept {
    try {
        DumpString(name);
        DumpExceptionPointers(pointers);
        if (pointers && pointers->ExceptionRecord) DumpExceptionRecord(*pointers->ExceptionRecord);
    } catch (...) {
    }
}
__attribute__((noinline)) void WriteExit(std::u16string_view exits, LONG result) noexcept {
    try {
        DumpString(exits);
        DumpCardinal(static_cast<std::uint32_t>(result));
    } catch (...) {
    }
}
__attribute__((noinline)) void WriteExitPointer(std::u16string_view exits, void* result) noexcept {
    try {
        DumpString(exits);
        DumpPointer(result);
    } catch (...) {
    }
}
__attribute__((noinline)) void WriteTrace(const char16_t* text) noexcept {
    try {
        TraceDebug(text);
    } catch (...) {
    }
}
inline void TraceEntry(const char16_t* name, const EXCEPTION_POINTERS* pointers) noexcept {
    if (InternalDebugOn()) WriteEntry(name, pointers);
}
inline LONG TraceExit(std::u16string_view exits, LONG result) noexcept {
    if (InternalDebugOn()) WriteExit(exits, result);
    return result;
}
inline void Trace(const char16_t* text) noexcept {
    if (InternalDebugOn()) WriteTrace(text);
}
inline void* TraceExitPointer(std::u16string_view exits, void* result) noexcept {
    if (InternalDebugOn()) WriteExitPointer(exits, result);
    return result;
}

// The end of a thread or process after a report takes the loader lock:
// when another thread keeps it beyond the bound (and may wait for this one
// inside a DllMain), the thread or process is ended without it.
[[noreturn]] void EndThreadOrProcess(std::uint32_t code) {
    const bool main = GetCurrentThreadId() == MainThreadID();
    bool free = false;
    {
        const TBoundedLoaderLockScope bounded;
        const TLoaderLockCall call;
        // The process ends holding the lock; a thread gives it back first.
        if (call.Allowed() && main) ExitProcess(code);
        free = call.Allowed();
    }
    if (free) {
        // Inside a library's DllMain the thread holds the lock for the
        // library's load, which its end does not give back.
        ReleaseLoaderLockForThreadEnd();
        ExitThread(code);
    }
    if (main) TerminateProcess(GetCurrentProcess(), code);
    TerminateThread(GetCurrentThread(), code);
    ExitThread(code);  // not reached
}

// The FPU state for the facility's code. The x87 unit may hold anything
// the interrupted code left there: operands of a floating-point fault,
// pending exceptions, or a host's MMX values without its emms, which take
// every register, so that the report's own floating-point work (all of it
// in the 32-bit build, dates included) would overflow the register stack
// and compute the indefinite value. The unit is saved whole and cleared,
// the report runs with the default control word (and the default MXCSR on
// x64), and the end gives the interrupted code its registers back, without
// pending exceptions.
class TFPUScope {
public:
    TFPUScope() noexcept {
#if defined(__i386__) || defined(__x86_64__)
        __asm__ volatile("fnsave %0" : "=m"(saved_));  // and initialises the unit
        const std::uint16_t defaultWord = gDefaultFPUControlWord.load(std::memory_order_relaxed);
        __asm__ volatile("fldcw %0" : : "m"(defaultWord));
#endif
#if defined(__x86_64__)
        mxcsr_ = _mm_getcsr();
        _mm_setcsr(kDefaultMXCSR);
#endif
    }
    ~TFPUScope() {
#if defined(__x86_64__)
        _mm_setcsr(mxcsr_);
#endif
#if defined(__i386__) || defined(__x86_64__)
        // The status word without its exception flags, summary and busy bits.
        constexpr std::uint16_t kPending = 0x80FF;
        std::uint16_t status;
        std::memcpy(&status, saved_.data() + kStatusAt, sizeof status);
        status &= static_cast<std::uint16_t>(~kPending);
        std::memcpy(saved_.data() + kStatusAt, &status, sizeof status);
        __asm__ volatile("frstor %0" : : "m"(saved_));
#endif
    }
    TFPUScope(const TFPUScope&) = delete;
    TFPUScope& operator=(const TFPUScope&) = delete;

private:
    static constexpr std::size_t kStatusAt = 4;  // in the 108-byte image of fnsave
    std::array<std::uint8_t, 108> saved_{};
    std::uint32_t mxcsr_ = 0;
};

// A guard holds at the report loop level it was set at: the code that a
// report's dialog loop dispatches meets its faults at a higher level, where
// the guard the report holds does not refuse them.
class TGuardScope {
public:
    explicit TGuardScope(TGuard guard) noexcept : slot_(gGuards[guard]), previous_(slot_.Get()) { slot_.Set(Mark()); }
    ~TGuardScope() { slot_.Set(previous_); }
    TGuardScope(const TGuardScope&) = delete;
    TGuardScope& operator=(const TGuardScope&) = delete;
    static bool IsSet(TGuard guard) noexcept { return gGuards[guard].GetFast() == Mark(); }

private:
    static void* Mark() noexcept { return reinterpret_cast<void*>(TReportLoopScope::Level() + 1); }
    TTlsSlot& slot_;
    void* previous_;
};

// Whether a worker may report, before anything of the exception is looked
// at: a target, its guard clear, no panic and handling active in the
// calling thread.
bool MayReport(TGuard guard) {
    return gTarget.load(std::memory_order_acquire) != nullptr && IsHandlingActive() && !IsPanicMode() &&
           !TGuardScope::IsSet(guard) && IsHandlingActiveInCurrentThread();
}

// Whether a worker reports: MayReport, and the module filter's yes.
IExceptionHookTarget* ReportingTarget(TGuard guard, const void* object, const void* address,
                                      const EXCEPTION_RECORD* record) {
    if (!MayReport(guard) || !IsModuleException(object, address, record)) return nullptr;
    return gTarget.load(std::memory_order_acquire);
}

const void* RecordFilterAddress(const EXCEPTION_RECORD* record) noexcept {
    if (record == nullptr) return nullptr;
    return reinterpret_cast<const void*>(
        FilterAddress(record->ExceptionCode, reinterpret_cast<std::uintptr_t>(record->ExceptionAddress),
                      record->NumberParameters, record->NumberParameters ? record->ExceptionInformation[0] : 0));
}

TRaisedException LanguageException(const EXCEPTION_RECORD* record) noexcept {
    TRaisedException raised;
    raised.Record = record;
    if (record != nullptr && record->NumberParameters >= 3) {
        raised.Address = reinterpret_cast<const void*>(record->ExceptionInformation[0]);
        raised.Object = reinterpret_cast<const void*>(record->ExceptionInformation[1]);
        raised.Type = reinterpret_cast<const std::type_info*>(record->ExceptionInformation[2]);
        raised.Root = AsRootException(const_cast<void*>(raised.Object), raised.Type);
    }
    return raised;
}

// The context a report shows: the given one when it is readable, else the
// calling thread's own.
struct alignas(16) TContextBuffer {
    CONTEXT Context;
};

bool ReadableContext(const CONTEXT* context) noexcept {
    if (context == nullptr) return false;
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(context, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT) return false;
    if ((mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return false;
    const auto end = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    return reinterpret_cast<std::uintptr_t>(context) + sizeof(CONTEXT) <= end;
}

// Names the escaping exception in the internal error and ends the process.
[[noreturn]] void WorkerFailed(std::u16string_view stubName) {
    const TRaisedException raised = CaughtException();
    SetInternalErrorException(raised.Object, raised.Address);
    std::u16string message;
    try {
        throw;
    } catch (const Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = Utf8ToUtf16(e.what());
    } catch (...) {
        message = u"unknown exception";
    }
    ReportInternalError(stubName, message);
}

bool IsAbort() noexcept {
    try {
        throw;
    } catch (const EAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

// ---- the previous handlers, as the stub variables call them ----

LONG PreviousFilter(EXCEPTION_POINTERS* pointers) {
    if (const LPTOP_LEVEL_EXCEPTION_FILTER previous = gPreviousFilter.load()) return previous(pointers);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The C++ library's own terminate handler stands for a runtime without an
// ExceptProc of its own: it would end the process through abort, so it is
// not called and the hooks end the process with their own code. So does
// the handler our runtime puts before it in the 32-bit build, which would
// only hand this module's throw back to these hooks.
bool IsLibraryTerminate(std::terminate_handler handler) noexcept {
    return handler == &__gnu_cxx::__verbose_terminate_handler || handler == &std::abort ||
           (handler != nullptr && handler == HandOnTerminateHandler());
}

void PreviousExceptProc() {
    const std::terminate_handler previous = gPreviousTerminate.load();
    if (previous != nullptr && !IsLibraryTerminate(previous)) previous();
}

void* PreviousStackInfo(const EXCEPTION_RECORD* record) {
    const TExceptionStackInfoProc previous = gPreviousStackInfo.load();
    return previous ? previous(record) : nullptr;
}

std::u16string PreviousStackString(void* info) {
    const TStackInfoStringProc previous = gPreviousStackString.load();
    return previous ? previous(info) : std::u16string();
}

void PreviousCleanUp(void* info) {
    if (const TCleanUpStackInfoProc previous = gPreviousCleanUp.load()) previous(info);
}

LONG AnswerContinueSearch(CONTEXT*, EXCEPTION_RECORD*) { return EXCEPTION_CONTINUE_SEARCH; }

// A throw of the C++ unwinder that reached the top: the C runtime lets it
// go on so that the throw ends in the terminate handler.
LONG PassUnwinderException(EXCEPTION_POINTERS* pointers, TFilterEvent previous) {
    if (previous != nullptr) {
        const LONG answer = previous(pointers);
        if (answer != EXCEPTION_CONTINUE_SEARCH) return answer;
    }
    return (pointers->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0 ? EXCEPTION_CONTINUE_EXECUTION
                                                                                      : EXCEPTION_CONTINUE_SEARCH;
}

// ---- workers ----

LONG UnhandledExceptionFilterHandler(EXCEPTION_POINTERS* pointers);
void ReportUnhandled(IExceptionHookTarget& target, const EXCEPTION_RECORD* record, const CONTEXT* context);

// A stack overflow leaves its thread a few pages at most (under Wine about
// 2 KB): any report made there, even the search for a handler that follows
// the first chance, overflows again and the system ends the thread without
// a word. So the overflowed thread only starts another thread (through the
// system's own CreateThread, not the thread registry's hook) and waits; that
// one decides whether to report, reports the overflow as unhandled for the
// waiting thread and ends it: the process for the main thread, else only
// the overflowed thread (whose own exit would need the stack it has no more).
// The overflowed thread waits for that report a bounded time
// (TExceptionHookSettings::OverflowReportBound) and then ends the process
// (starting the program again first when the report's end would have).
// No thread starts while another holds the loader lock: an overflow inside
// a DllMain (the overflowed thread holds it), or one whose thread another
// thread waits for inside a DllMain, would wait for ever. The overflowed
// thread then reports on a stack of its own instead (a fiber of its own
// thread) and ends the process, since a thread that ended there would need
// the loader lock too: at once when it holds the lock, else when the other
// thread has not started within a short bound (or could not be made).
struct TOverflowReport {
    const EXCEPTION_RECORD* Record = nullptr;
    const CONTEXT* Context = nullptr;
    TReportedThread Thread;
    bool Reported = false;
};

// How long the overflowed thread waits for the reporting thread to start.
constexpr DWORD kOverflowHelperStart = 3000;

// What the overflowed thread and the reporting thread share: the job, on
// the overflowed stack, is the reporting thread's only once it takes it
// while the overflowed thread still waits; that one gives it up when the
// bound has passed. Freed by the last of the two; taken from the process
// heap, past the memory manager's hooks and their locks.
struct TOverflowHandOver {
    enum : int { Waiting, Taken, GivenUp };
    std::atomic<int> State{Waiting};
    std::atomic<int> Holders{2};
    TOverflowReport* Job = nullptr;

    static TOverflowHandOver* Make(TOverflowReport& job) noexcept {
        void* const block = HeapAlloc(GetProcessHeap(), 0, sizeof(TOverflowHandOver));
        if (block == nullptr) return nullptr;
        auto* const handOver = new (block) TOverflowHandOver;
        handOver->Job = &job;
        return handOver;
    }
    void Release() noexcept {
        if (Holders.fetch_sub(1) != 1) return;
        this->~TOverflowHandOver();
        HeapFree(GetProcessHeap(), 0, this);
    }
};

using TCreateThreadProc = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                          LPDWORD);
constinit std::atomic<TCreateThreadProc> gSystemCreateThread{nullptr};

// Reports the job's overflow when the hooks would; True when it did.
bool ReportOverflowJob(TOverflowReport& job) {
    IExceptionHookTarget* target = gTarget.load(std::memory_order_acquire);
    if (target == nullptr || IsPanicMode() || gPassUnhandled.load() || !IsHandlingActive() ||
        !IsHandlingActiveInThread(job.Thread.ThreadID) ||
        !IsModuleException(nullptr, RecordFilterAddress(job.Record), job.Record))
        return false;
    job.Reported = true;
    // On the overflowed thread's own fiber the x87 unit is that thread's.
    TFPUScope fpu;
    // The overflowed thread waits for this report, which is its own.
    const TThreadReportMark waiting(job.Thread.ThreadID);
    // The thread that holds the loader lock may wait for the overflowed one.
    const TBoundedLoaderLockScope bounded;
    gReportedThreadSlot.Set(&job.Thread);
    try {
        ReportUnhandled(*target, job.Record, job.Context);
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kExceptionHandlerHookName);
    }
    gReportedThreadSlot.Set(nullptr);
    return true;
}

// Ends the process after an overflow's report. Its orderly end takes the
// loader lock: when another thread keeps it beyond the bound (and may wait
// for the overflowed thread), the process is ended without it.
[[noreturn]] void EndAfterOverflowReport(DWORD code) noexcept {
    {
        const TBoundedLoaderLockScope bounded;
        const TLoaderLockCall call;
        if (call.Allowed()) ExitProcess(code);
    }
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);  // not reached
}

DWORD WINAPI OverflowReportThread(void* parameter) {
    auto* const handOver = static_cast<TOverflowHandOver*>(parameter);
    int waiting = TOverflowHandOver::Waiting;
    const bool taken = handOver->State.compare_exchange_strong(waiting, TOverflowHandOver::Taken);
    TOverflowReport* const given = handOver->Job;
    handOver->Release();
    if (!taken) return 0;  // reported by the overflowed thread itself
    TOverflowReport& job = *given;
    if (!ReportOverflowJob(job)) return 0;
    const DWORD code = job.Record->ExceptionCode;
    if (job.Thread.ThreadID == MainThreadID()) EndAfterOverflowReport(code);
    if (const HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, job.Thread.ThreadID)) {
        TerminateThread(thread, code);
        CloseHandle(thread);
    }
    return 0;
}

// A routine run on a fiber with a stack of its own (the overflowed one has
// no room left), and the fiber to come back to.
struct TOwnStackCall {
    void (*Routine)(void*) noexcept;
    void* Argument;
    void* Back;
};

void WINAPI OwnStackFiber(void* parameter) {
    const TOwnStackCall& call = *static_cast<TOwnStackCall*>(parameter);
    call.Routine(call.Argument);
    SwitchToFiber(call.Back);
}

// Runs Routine(Argument) on a stack of its own and comes back, unless it
// ends the process; nothing runs when no fiber could be made.
void RunOnOwnStack(void (*routine)(void*) noexcept, void* argument) noexcept {
    const bool wasFiber = IsThreadAFiber() != FALSE;
    TOwnStackCall call{routine, argument, wasFiber ? GetCurrentFiber() : ConvertThreadToFiber(nullptr)};
    if (call.Back == nullptr) return;
    if (void* const fiber = CreateFiberEx(64 * 1024, 1024 * 1024, 0, &OwnStackFiber, &call)) {
        SwitchToFiber(fiber);
        DeleteFiber(fiber);
    }
    if (!wasFiber) ConvertFiberToThread();
}

// Past its bound the process ends without the overflow's report; the
// restart that the report's end would make is made first, on a stack of
// its own.
[[noreturn]] void EndWithoutOverflowReport(DWORD code) noexcept {
    RunOnOwnStack(
        [](void*) noexcept {
            try {
                if (IExceptionHookTarget* target = gTarget.load(std::memory_order_acquire))
                    target->RestartWithoutReport();
            } catch (...) {
                // The process ends all the same.
            }
        },
        nullptr);
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);  // not reached
}

// The report in the overflowed thread, on a stack of its own; back on the
// overflowed stack only when nothing was reported (or no fiber could be
// made). No thread can start meanwhile: the one made with the hooks'
// workers bounds the report as the overflowed thread bounds a report made
// on another thread.
void ReportOverflowOnFiber(TOverflowReport& job) noexcept {
    RunOnOwnStack(
        [](void* parameter) noexcept {
            TOverflowReport& job = *static_cast<TOverflowReport*>(parameter);
            const TOverflowWatchScope watched(job.Record->ExceptionCode,
                                              gOverflowReportBound.load(std::memory_order_relaxed));
            if (ReportOverflowJob(job)) EndAfterOverflowReport(job.Record->ExceptionCode);
        },
        &job);
}

// Hands the job to a thread of its own; False when that thread did not
// take it within the bound (or could not be made): the job is then the
// caller's alone.
bool ReportOverflowOnThread(TOverflowReport& job) noexcept {
    const TCreateThreadProc create = gSystemCreateThread.load(std::memory_order_relaxed);
    if (create == nullptr) return false;
    TOverflowHandOver* const handOver = TOverflowHandOver::Make(job);
    if (handOver == nullptr) return false;
    const HANDLE thread = create(nullptr, 1024 * 1024, &OverflowReportThread, handOver, 0, nullptr);
    if (thread == nullptr) {
        handOver->Holders.store(1);
        handOver->Release();
        return false;
    }
    // A thread that ended untaken failed its start.
    const bool ended = WaitForSingleObject(thread, kOverflowHelperStart) == WAIT_OBJECT_0;
    int waiting = TOverflowHandOver::Waiting;
    const bool givenUp = handOver->State.compare_exchange_strong(waiting, TOverflowHandOver::GivenUp);
    // Taken: the report runs. Another thread may take the loader lock now
    // and wait for this one; the report's calls known to take that lock wait
    // for it a bounded time in all and then go on without it, and so does
    // the process's end. Any other step (a host's sender, a screenshot, a
    // minidump) may still wait for that thread, which waits for this one:
    // past the bound the process ends here, with the job still the
    // reporting thread's (it lies on this stack, so this thread cannot end
    // alone), and without the orderly end, which takes the loader lock;
    // the restart that the report's end would make goes first.
    if (!givenUp && !ended &&
        WaitForSingleObject(thread, gOverflowReportBound.load(std::memory_order_relaxed)) == WAIT_TIMEOUT)
        EndWithoutOverflowReport(job.Record->ExceptionCode);
    CloseHandle(thread);
    handOver->Release();
    return !givenUp;
}

// The overflowed thread's part; it comes back only when the overflow was
// not reported (the event then goes on as before).
void ReportOverflow(const EXCEPTION_RECORD* record, const CONTEXT* context, TGuard guard) noexcept {
    if (TGuardScope::IsSet(guard)) return;
    TOverflowReport job;
    job.Record = record;
    job.Context = context;
    job.Thread.ThreadID = GetCurrentThreadId();
    job.Thread.StackTop = reinterpret_cast<std::uintptr_t>(CurrentStackTop());
    TGuardScope entered(guard);
    if (HoldsLoaderLock() || !ReportOverflowOnThread(job)) {
        ReportOverflowOnFiber(job);
        return;
    }
    if (job.Reported) EndThreadOrProcess(record->ExceptionCode);  // only when the other thread could not end it
}

__attribute__((noinline)) void ReportUnhandled(IExceptionHookTarget& target, const EXCEPTION_RECORD* record,
                                               const CONTEXT* context) {
    TGuardScope guard(gdUnhandled);
    // Another thread may keep the loader lock while it waits for this one
    // (inside a library's DllMain), whatever the exception.
    const TBoundedLoaderLockScope bounded;
    void* info = target.Info(OSException(record, context), false, true);
    if (info == nullptr) return;
    target.CutFrames(info, reinterpret_cast<std::uintptr_t>(&UnhandledExceptionFilterHandler),
                     u"UnhandledExceptionFilterHandler");
    if (!target.Processed(info)) target.Handle(info, false, true);
}

// A raise of the C++ throw's code that reached the unhandled-exception
// filter (or, forged, at its first chance), when it is no throw that the
// C++ runtime of this module ends in its terminate handler: another
// module's C++ exception (that module's runtime would end the process
// without a word) and a forged raise, which carries no C++ exception
// header. Both are reported as unhandled, the first as the C++ exception it
// is, the second as an unknown exception; the caller then ends the thread
// or process. False (not reporting): the raise goes on as before.
__attribute__((noinline)) bool ReportUncaughtRaise(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != kCppThrowCode || gPassUnhandled.load()) return false;
    const CONTEXT* context = ReadableContext(pointers->ContextRecord) ? pointers->ContextRecord : nullptr;
    const TCppRaise raise = ReadCppRaise(*record, context);
    if (raise.Kind == TCppRaise::Cpp) return false;
    TFPUScope fpu;
    const void* address = raise.Kind == TCppRaise::OtherModule ? raise.Address : RecordFilterAddress(record);
    IExceptionHookTarget* target = ReportingTarget(gdUnhandled, raise.Object, address, record);
    if (target == nullptr) return false;
    // The thread that keeps the loader lock may wait for this one.
    const TBoundedLoaderLockScope bounded;
    if (raise.Kind == TCppRaise::OtherModule) {
        TGuardScope guard(gdUnhandled);
        TRaisedException raised = OSException(record, context);
        raised.Object = raise.Object;
        raised.Type = raise.Type;
        raised.Address = raise.Address;
        if (void* info = target->Info(raised, false, true))
            if (!target->Processed(info)) target->Handle(info, false, true);
    } else {
        ReportUnhandled(*target, record, context);
    }
    return true;
}

__attribute__((noinline)) LONG UnhandledExceptionFilterHandler(EXCEPTION_POINTERS* pointers) {
    constexpr std::u16string_view kExits = u"UnhandledExceptionFilterHandler exits";
    TraceEntry(u"UnhandledExceptionFilterHandler", pointers);
    const TFilterEvent previous = EventUnhandledExceptionFilter.Saved.load();
    EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (record != nullptr && IsUnwinderCode(record->ExceptionCode)) {
        if (ReportUncaughtRaise(pointers)) EndThreadOrProcess(record->ExceptionCode);
        return TraceExit(kExits, PassUnwinderException(pointers, previous));
    }
    if (record != nullptr && record->ExceptionCode == EXCEPTION_STACK_OVERFLOW)
        ReportOverflow(record, pointers->ContextRecord, gdUnhandled);
    const std::uint32_t* code = record ? reinterpret_cast<const std::uint32_t*>(&record->ExceptionCode) : nullptr;
    const std::uint32_t exitCode = UnhandledExitCode(code);
    TFPUScope fpu;
    IExceptionHookTarget* target = ReportingTarget(gdUnhandled, nullptr, RecordFilterAddress(record), record);
    if (target != nullptr && gPassUnhandled.load()) {
        // Windows Error Reporting gets it: the previous filter answers.
        return TraceExit(kExits, previous ? previous(pointers) : EXCEPTION_EXECUTE_HANDLER);
    }
    if (target != nullptr) {
        const CONTEXT* context = pointers ? pointers->ContextRecord : nullptr;
        TContextBuffer own{};
        if (!ReadableContext(context) && !IsPanicMode()) {
            own.Context.ContextFlags = CONTEXT_FULL;
            RtlCaptureContext(&own.Context);
            context = &own.Context;
        }
        ReportUnhandled(*target, record, context);
        EndThreadOrProcess(exitCode);
    }
    if (previous == nullptr) return TraceExit(kExits, EXCEPTION_EXECUTE_HANDLER);
    const LONG answer = previous(pointers);
    if (answer == EXCEPTION_CONTINUE_EXECUTION) return TraceExit(kExits, answer);  // the previous filter mended it
    EndThreadOrProcess(exitCode);
}

__attribute__((noinline)) void ExceptProcHandler() {
    Trace(u"ExceptProcHandler");
    const TRaisedException raised = CaughtException();
    std::uint32_t exitCode = kLanguageException;
    {
        TFPUScope fpu;
        IExceptionHookTarget* target = ReportingTarget(gdExceptProc, raised.Object, raised.Address, nullptr);
        if (target == nullptr) {
            if (const TExceptProcEvent previous = EventExceptProc.Saved.load()) previous();
            exitCode = kUnknownExitCode;
        } else if (raised.Object != nullptr) {
            TGuardScope guard(gdExceptProc);
            const TBoundedLoaderLockScope bounded;
            if (void* info = target->Info(raised, false, true)) {
                target->CutFrames(info, reinterpret_cast<std::uintptr_t>(&ExceptProcHandler), u"ExceptProcHandler");
                if (!target->Processed(info)) target->Handle(info, false, true);
                exitCode = target->ExceptionCode(info);
            }
        }
    }
    EndThreadOrProcess(exitCode);
}

// The code an abnormal end through abort is reported with: the system's
// code for an application's fatal exit.
constexpr DWORD kAbnormalEndCode = 0x40000015;

// abort of the process's shared C runtime (msvcrt), called by code that no
// hook of ours reaches: above all another module's C++ runtime whose throw
// found no handler (its terminate handler aborts; in the 32-bit build such
// a throw never leaves its module). Nothing was unwound, so the stack from
// the C runtime's raise (the context, its call of the signal's handler)
// still holds the throw's frames. Reported as an unknown exception; the C
// runtime then ends the process (exit code 3) unless the report's
// after-fault behaviour ended it first.
__attribute__((noinline)) void AbortSignalHandler(const CONTEXT& context) {
    Trace(u"AbortSignalHandler");
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kAbnormalEndCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
#if defined(__x86_64__)
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
#else
    record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
#endif
    TFPUScope fpu;
    IExceptionHookTarget* target = ReportingTarget(gdUnhandled, nullptr, record.ExceptionAddress, &record);
    if (target == nullptr) return;
    TGuardScope guard(gdUnhandled);
    const TBoundedLoaderLockScope bounded;
    if (void* info = target->Info(OSException(&record, &context), false, true))
        if (!target->Processed(info)) target->Handle(info, false, true);
}

__attribute__((noinline)) void* GetExceptionStackInfoProcHandler(const EXCEPTION_RECORD* record) {
    constexpr std::u16string_view kExits = u"GetExceptionStackInfoProcHandler exits";
    Trace(u"GetExceptionStackInfoProcHandler");
    const TStackInfoEvent previous = EventGetExceptionStackInfo.Saved.load();
    // Every raise of the process comes here: nothing more than the gate
    // while there is nothing to report.
    if (!MayReport(gdStackInfo)) return TraceExitPointer(kExits, previous ? previous(record) : nullptr);
    const TRaisedException raised = LanguageException(record);
    TFPUScope fpu;
    IExceptionHookTarget* target =
        ReportingTarget(gdStackInfo, raised.Object, RecordFilterAddress(record), record);
    if (target == nullptr) return TraceExitPointer(kExits, previous ? previous(record) : nullptr);
    if (gPassUnexpected.load() && record != nullptr && IsUnexpectedCode(record->ExceptionCode)) {
        EXCEPTION_RECORD copy = *record;
        TContextBuffer zero{};
        EXCEPTION_POINTERS pointers{&copy, &zero.Context};
        UnhandledExceptionFilterHandler(&pointers);
        EndThreadOrProcess(record->ExceptionCode);
    }
    TGuardScope guard(gdStackInfo);
    void* info = target->Info(raised, false, true);
    if (info == nullptr) return TraceExitPointer(kExits, nullptr);
    target->MarkExceptObjRef(info);
    target->CutFrames(info, reinterpret_cast<std::uintptr_t>(&GetExceptionStackInfoProcHandler),
                      u"GetExceptionStackInfoProcHandler");
    return TraceExitPointer(kExits, info);
}

// The stack text of Info: the manager's, or the previous handler's without one.
std::u16string StackInfoString(void* info) {
    if (info == nullptr) return {};
    IExceptionHookTarget* target = gTarget.load(std::memory_order_acquire);
    if (target == nullptr) {
        const TStackStringEvent previous = EventGetStackInfoString.Saved.load();
        return previous ? previous(info) : std::u16string();
    }
    if (TGuardScope::IsSet(gdStackString) || IsPanicMode() || !IsHandlingActiveInCurrentThread()) return {};
    TFPUScope fpu;
    TGuardScope guard(gdStackString);
    return target->StackText(info);
}

std::u16string GetStackInfoStringProcHandler(void* info) {
    Trace(u"GetStackInfoStringProcHandler");
    std::u16string text = StackInfoString(info);
    if (InternalDebugOn()) {
        try {
            DumpString(u"GetStackInfoStringProcHandler exits");
            DumpString(text);
        } catch (...) {
        }
    }
    return text;
}

void CleanUpStackInfoProcHandler(void* info) {
    if (info == nullptr) return;
    if (IExceptionHookTarget* target = gTarget.load(std::memory_order_acquire)) {
        target->CleanUp(info);
    } else if (const TCleanUpEvent previous = EventCleanUpStackInfo.Saved.load()) {
        previous(info);
    }
}

__attribute__((noinline)) LONG ExceptionDispatcherHandler(CONTEXT* context, EXCEPTION_RECORD* record) {
    constexpr std::u16string_view kExits = u"ExceptionDispatcherHandler exits";
    {
        const EXCEPTION_POINTERS pointers{record, context};
        TraceEntry(u"ExceptionDispatcherHandler", &pointers);
    }
    const TDispatcherEvent previous = EventExceptionDispatcher.Saved.load();
    const auto passOn = [&]() -> LONG {
        if (previous != nullptr) return TraceExit(kExits, previous(context, record));
        TerminateProcess(GetCurrentProcess(), record ? record->ExceptionCode : kUnknownExitCode);
        return TraceExit(kExits, EXCEPTION_CONTINUE_SEARCH);
    };
    if (record == nullptr) return passOn();
    // A raise of a C++ throw's code that no unwinder made (forged) takes the
    // unhandled path at its first chance: the handler of every C++ frame on
    // the way would read its header as a C++ exception's, and the C
    // runtime's handler around main would let it go on as one.
    if (context != nullptr && !RecordOtherModulesThrow(*record, *context)) {
        EXCEPTION_POINTERS pointers{record, context};
        if (ReportUncaughtRaise(&pointers)) EndThreadOrProcess(record->ExceptionCode);
    }
    DisarmCallbackGuards(*record);
    if (IsUnwinderCode(record->ExceptionCode)) {
        // Another module's throw that nothing of its own catches reaches the
        // system's guard around a callback (a library's DllMain) as a fault
        // does, and would end there without a word: armed the same way. The
        // raise is read only when it may be reported (every throw comes here).
        if (context != nullptr && MayReport(gdDispatcher)) {
            const TCppRaise raise = ReadCppRaise(*record, context);
            if (raise.Kind == TCppRaise::OtherModule &&
                ReportingTarget(gdDispatcher, raise.Object, raise.Address, record) != nullptr)
                ArmCallbackGuards(*record, *context);
        }
        return passOn();
    }
    // An overflow takes the unhandled path at its first chance: nothing
    // after this handler would find stack to run on.
    if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        ReportOverflow(record, context, gdDispatcher);
        return passOn();
    }
    TFPUScope fpu;
    IExceptionHookTarget* target = ReportingTarget(gdDispatcher, nullptr, RecordFilterAddress(record), record);
    if (target == nullptr) return passOn();
    if (gPassUnexpected.load() && IsUnexpectedCode(record->ExceptionCode)) {
        EXCEPTION_POINTERS pointers{record, context};
        UnhandledExceptionFilterHandler(&pointers);
        EndThreadOrProcess(record->ExceptionCode);
    }
    {
        TGuardScope guard(gdDispatcher);
        // A system callback's guard that would end the fault without a word
        // hands it to the unhandled path instead, once the search reaches it.
        if (target->Info(OSException(record, context), false, true) != nullptr && context != nullptr)
            ArmCallbackGuards(*record, *context);
    }
    return passOn();
}

// A thread started through the thread registry: an exception that leaves
// its routine is reported and ends the thread with 31; without reporting it
// goes on as if nothing had caught it.
__attribute__((noinline)) DWORD ThreadFunctionWrapperHandler(LPTHREAD_START_ROUTINE start, void* parameter,
                                                             TEmberThreadData*) {
    try {
        return start(parameter);
    } catch (...) {
        const TRaisedException raised = CaughtException();
        IExceptionHookTarget* target = ReportingTarget(gdExceptProc, raised.Object, raised.Address, nullptr);
        if (target == nullptr) throw;
        try {
            TFPUScope fpu;
            TGuardScope guard(gdExceptProc);
            const TBoundedLoaderLockScope bounded;
            if (void* info = target->Info(raised, false, true)) {
                target->CutFrames(info, reinterpret_cast<std::uintptr_t>(&ThreadFunctionWrapperHandler),
                                  u"ThreadFunctionWrapperHandler");
                if (!target->Processed(info)) target->Handle(info, false, true);
            }
        } catch (...) {
            if (!IsAbort()) WorkerFailed(kThreadFunctionWrapperHookName);
        }
        return kThreadExceptionExitCode;
    }
}

// ---- stubs ----

LONG WINAPI UnhandledExceptionFilterHook(EXCEPTION_POINTERS* pointers) {
    constexpr std::u16string_view kExits = u"UnhandledExceptionFilterHook exits";
    TraceEntry(u"UnhandledExceptionFilterHook", pointers);
    const TFilterEvent event = EventUnhandledExceptionFilter.Current.load();
    if (event == nullptr) {
        DebugLogOrOutput(u"EventUnhandledExceptionFilter is not installed");
        return TraceExit(kExits, EXCEPTION_EXECUTE_HANDLER);
    }
    if (IsPanicMode()) return EXCEPTION_EXECUTE_HANDLER;
    try {
        return TraceExit(kExits, event(pointers));
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kUnhandledExceptionFilterHookName);
    }
    return TraceExit(kExits, EXCEPTION_EXECUTE_HANDLER);
}

void ExceptProcHook() {
    Trace(u"ExceptProcHook");
    const TExceptProcEvent event = EventExceptProc.Current.load();
    if (event == nullptr) {
        DebugLogOrOutput(u"EventExceptProc is not installed");
        RunError(230);
    }
    try {
        event();
        // Only a previous handler comes back here (the worker ends the thread or process).
        Trace(u"ExceptProcHook exits");
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kExceptProcHookName);
    }
    RunError(230);
}

// Its caller's context from its own frame (every routine of the tree keeps
// one).
void __cdecl AbortSignalHook(int) {
    if (IsPanicMode()) return;
    TContextBuffer caller{};
    caller.Context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&caller.Context);
    const auto* const frame = static_cast<const std::uintptr_t*>(__builtin_frame_address(0));
#if defined(__x86_64__)
    caller.Context.Rip = frame[1];
    caller.Context.Rsp = reinterpret_cast<std::uintptr_t>(frame + 2);
    caller.Context.Rbp = frame[0];
#else
    caller.Context.Eip = frame[1];
    caller.Context.Esp = reinterpret_cast<std::uintptr_t>(frame + 2);
    caller.Context.Ebp = frame[0];
#endif
    try {
        AbortSignalHandler(caller.Context);
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kAbortSignalHookName);
    }
}

void* GetExceptionStackInfoHook(const void* record) {
    const TStackInfoEvent event = EventGetExceptionStackInfo.Current.load();
    if (event == nullptr || IsPanicMode()) return nullptr;
    try {
        Trace(u"GetExceptionStackInfoHook");
        void* const info = event(static_cast<const EXCEPTION_RECORD*>(record));
        if (InternalDebugOn()) {
            DumpString(u"GetExceptionStackInfoHook exits");
            DumpPointer(info);
        }
        return info;
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kGetExceptionStackInfoHookName);
    }
    return nullptr;
}

std::u16string GetStackInfoStringHook(void* info) {
    const TStackStringEvent event = EventGetStackInfoString.Current.load();
    if (event == nullptr || IsPanicMode()) return {};
    try {
        Trace(u"GetStackInfoStringHook");
        std::u16string text = event(info);
        if (InternalDebugOn()) {
            DumpString(u"GetStackInfoStringHook exits");
            DumpString(text);
        }
        return text;
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kGetStackInfoStringHookName);
    }
    return {};
}

void CleanUpStackInfoStub(void* info) {
    const TCleanUpEvent event = EventCleanUpStackInfo.Current.load();
    if (event == nullptr || IsPanicMode()) return;
    try {
        Trace(u"CleanUpStackInfoHook");
        event(info);
        Trace(u"CleanUpStackInfoHook exits");
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kCleanUpStackInfoHookName);
    }
}

LONG WINAPI ExceptionHandlerHook(EXCEPTION_POINTERS* pointers) {
    constexpr std::u16string_view kExits = u"ExceptionHandlerHook exits";
    TraceEntry(u"ExceptionHandlerHook", pointers);
    const TDispatcherEvent event = EventExceptionDispatcher.Current.load();
    if (event == nullptr) DebugLogOrOutput(u"EventExceptionDispatcher is not installed");
    if (event == nullptr || IsPanicMode() || pointers == nullptr) return TraceExit(kExits, EXCEPTION_CONTINUE_SEARCH);
    try {
        return TraceExit(kExits, event(pointers->ContextRecord, pointers->ExceptionRecord));
    } catch (...) {
        if (!IsAbort()) WorkerFailed(kExceptionHandlerHookName);
    }
    return TraceExit(kExits, EXCEPTION_CONTINUE_SEARCH);
}

// Every C++ throw: objects of the root class ask for their stack
// information themselves when raised; the others get it here, kept until
// their storage goes back.
void ThrowHookStub(const EXCEPTION_RECORD& record) noexcept {
    if (const TThrowHook previous = gPreviousThrowHook.load()) previous(record);
    const TRaisedException raised = LanguageException(&record);
    if (raised.Object == nullptr || raised.Root != nullptr) return;
    void* info = GetExceptionStackInfoHook(&record);
    if (info == nullptr) return;
    gThrownInfoCount.fetch_add(1, std::memory_order_acq_rel);
    for (TThrownInfo& slot : gThrownInfos) {
        void* expected = nullptr;
        if (slot.Object.compare_exchange_strong(expected, const_cast<void*>(raised.Object))) {
            slot.Info.store(info, std::memory_order_release);
            return;
        }
    }
    gThrownInfoCount.fetch_sub(1, std::memory_order_acq_rel);
    CleanUpStackInfoStub(info);  // no room: the object goes without
}

// A synchronised call's failure raised again in the thread that waited for
// it: the target is asked for the exception from that thread, where it
// adds that thread's stack to the exception's.
void RaiseAgainStub(const EXCEPTION_RECORD& record) noexcept {
    if (const TThrowHook previous = gPreviousRaiseAgain.load()) previous(record);
    const TRaisedException raised = LanguageException(&record);
    if (raised.Object == nullptr) return;
    IExceptionHookTarget* target = ReportingTarget(gdStackInfo, raised.Object, RecordFilterAddress(&record), &record);
    if (target == nullptr) return;
    TGuardScope guard(gdStackInfo);
    TRaisedException byRecord;
    byRecord.Record = &record;
    try {
        (void)target->Info(byRecord, false, true);
    } catch (...) {
    }
}

void FreeExceptionStub(void* object) noexcept {
    for (std::size_t i = 0; i < kThrownInfos && gThrownInfoCount.load(std::memory_order_acquire) != 0; ++i) {
        TThrownInfo& slot = gThrownInfos[i];
        if (slot.Object.load(std::memory_order_acquire) != object) continue;
        void* info = slot.Info.exchange(nullptr, std::memory_order_acq_rel);
        slot.Object.store(nullptr, std::memory_order_release);
        gThrownInfoCount.fetch_sub(1, std::memory_order_acq_rel);
        if (info != nullptr) CleanUpStackInfoStub(info);
        break;
    }
    if (const TFreeExceptionHook previous = gPreviousFreeHook.load()) previous(object);
}

void ErrorProcHook(int code, const void* address) noexcept {
    if (RunErrorStartsPanic(code)) {
        const bool wasActive = IsHandlingActive();
        const bool known = IsHandlingStarted() && DevelopmentEnvironmentFlag.load() != 1;
        PanicModeOn();
        if (known) SetHandlingActive(wasActive);
    }
    if (const TErrorProc previous = gPreviousErrorProc.load()) previous(code, address);
}

// ---- unit services ----

void* RoutineByID(std::uint8_t id) {
    const HMODULE module = ThisModuleHandle();
    const HRSRC resource = FindResourceW(module, L"ELDATA", MAKEINTRESOURCEW(10));
    if (resource == nullptr) return nullptr;
    const HGLOBAL loaded = LoadResource(module, resource);
    const DWORD size = SizeofResource(module, resource);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (bytes == nullptr) return nullptr;
    const auto offset = RoutineOffsetByID({static_cast<const std::uint8_t*>(bytes), size}, id);
    if (!offset) return nullptr;
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(module) + *offset + kRoutineOffsetBias);
}

std::u16string LocationTextOf(const void* address, bool shortText) {
    TELLocationInfo info;
    FillLocationInfo(reinterpret_cast<std::uintptr_t>(address), info);
    const bool all = !shortText;
    return LocationInfoToStr(info, all, all, all, all, all, all);
}

void ThreadStartOf(void* startingAddress, void* parameter, const TCreatorAddresses& callers, TThreadStartInfo& info) {
    info.CallerAddress = callers[0];
    for (const TWrapperEntry& wrapper : gWrappers) {
        if (wrapper.Entry.load(std::memory_order_acquire) != startingAddress) continue;
        const TThreadWrapperReader reader = wrapper.Reader.load(std::memory_order_acquire);
        TThreadWrapperStart start;
        if (reader == nullptr || !reader(parameter, start)) return;
        info.RealStartingAddress = start.RealStartingAddress;
        info.RealParameter = start.RealParameter;
        info.Thread = start.Thread;
        info.ThreadClassName = std::move(start.ThreadClassName);
        info.CallerAddress = start.Thread != nullptr ? callers[2] : callers[1];
        return;
    }
}

void TakeModuleCodeRange() {
    if (gModuleCodeEnd.load() != 0) return;
    const auto base = reinterpret_cast<std::uintptr_t>(ThisModuleHandle());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
    gModuleBase.store(base);
    gModuleCodeEnd.store(base + nt->OptionalHeader.BaseOfCode + nt->OptionalHeader.SizeOfCode);
}

template <class T>
void PutWorker(TStubVariable<T>& variable, T worker) {
    variable.Saved.store(variable.Current.load());
    variable.Current.store(worker);
}

template <class T>
void TakeWorker(TStubVariable<T>& variable) {
    variable.Current.store(variable.Saved.load());
    variable.Saved.store(nullptr);
}

// The system's routines the hooks call, looked up once. The look-up takes
// the loader lock, which comes before the installation's lock: the
// installation looks them up before it takes that.
constinit std::atomic<bool> gSystemEntriesResolved{false};
void ResolveSystemEntries() noexcept {
    if (gSystemEntriesResolved.load(std::memory_order_acquire)) return;
    if (const HMODULE ntdll = LoaderModuleHandle(L"ntdll.dll"))
        gSystemDispatcher.store(reinterpret_cast<void*>(LoaderProcAddress(ntdll, "KiUserExceptionDispatcher")));
    if (const HMODULE kernel32 = LoaderModuleHandle(L"kernel32.dll"))
        gSystemCreateThread.store(LoaderProc<TCreateThreadProc>(kernel32, "CreateThread"));
    BindThrowSiteModules();
    gSystemEntriesResolved.store(true, std::memory_order_release);
}

// A start-up lock in the order of the facility's locks (ELowLevel.h): the
// installation that holds it places hooks under the global lock.
TRankedMutex<TLockRank::HookInstall> gInstallLock;

}  // namespace

// ---- interface ----

void SetExceptionHookTarget(IExceptionHookTarget* target) noexcept { gTarget.store(target, std::memory_order_release); }
IExceptionHookTarget* ExceptionHookTarget() noexcept { return gTarget.load(std::memory_order_acquire); }

void EndProcessIfLoaderLockKept(std::uint32_t code) noexcept {
    if (!LoaderLockKeptByAnotherThread()) return;
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), code);
}

const TReportedThread* ReportedThread() noexcept {
    return static_cast<const TReportedThread*>(gReportedThreadSlot.Get());
}

bool ExceptionHooksInstalled() noexcept { return gHooked.load(); }
bool ExceptionWorkersActive() noexcept { return gWorkersIn.load(); }

void HookExceptions(bool hookDispatcher) {
    (void)hookDispatcher;  // the vectored handler is always there: the dispatcher is never patched
    if (RunsInsideIDE() || gHooked.load()) return;
    Trace(u"HookExceptions");
    ResolveSystemEntries();
    EventUnhandledExceptionFilter.Current.store(&PreviousFilter);
    EventExceptProc.Current.store(&PreviousExceptProc);
    EventGetExceptionStackInfo.Current.store(&PreviousStackInfo);
    EventGetStackInfoString.Current.store(&PreviousStackString);
    EventCleanUpStackInfo.Current.store(&PreviousCleanUp);
    EventExceptionDispatcher.Current.store(&AnswerContinueSearch);
    Trace(u"SetUnhandledExceptionFilter");
    gPreviousFilter.store(SetUnhandledExceptionFilter(&UnhandledExceptionFilterHook));
    gPreviousTerminate.store(std::set_terminate(&ExceptProcHook));
    gPreviousErrorProc.store(ErrorProc.exchange(&ErrorProcHook));
    gPreviousStackInfo.store(ExceptionStackInfoHook.exchange(&GetExceptionStackInfoHook));
    gPreviousStackString.store(StackInfoStringHook.exchange(&GetStackInfoStringHook));
    gPreviousCleanUp.store(tolvane::CleanUpStackInfoHook.exchange(&CleanUpStackInfoStub));
    gPreviousThrowHook.store(ThrowHook.exchange(&ThrowHookStub));
    gPreviousRaiseAgain.store(RaiseAgainHook.exchange(&RaiseAgainStub));
    gPreviousFreeHook.store(FreeExceptionHook.exchange(&FreeExceptionStub));
    // A handler the program set for abort stays its own.
    const TSignalHandler previousAbort = std::signal(SIGABRT, &AbortSignalHook);
    if (previousAbort != SIG_DFL && previousAbort != SIG_ERR)
        std::signal(SIGABRT, previousAbort);
    else
        gAbortSignalHooked.store(previousAbort == SIG_DFL);
    Trace(u"AddVectoredExceptionHandler");
    gVectoredHandle.store(AddVectoredExceptionHandler(0, &ExceptionHandlerHook));
    gHooked.store(true);
}

void UnhookExceptions() {
    if (RunsInsideIDE() || !gHooked.load()) return;
    Trace(u"UnhookExceptions");
    ExceptionStackInfoHook.store(gPreviousStackInfo.load());
    ThrowHook.store(gPreviousThrowHook.load());
    RaiseAgainHook.store(gPreviousRaiseAgain.load());
    if (void* handle = gVectoredHandle.exchange(nullptr)) {
        Trace(u"RemoveVectoredExceptionHandler");
        if (RemoveVectoredExceptionHandler(handle) == 0) {
            const DWORD error = GetLastError();
            wchar_t text[512];
            wchar_t message[256] = L"";
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, message,
                           256, nullptr);
            wsprintfW(text, L"RemoveVectoredExceptionHandler failed: [%lu] %s", error, message);
            OutputDebugStringW(text);
            TerminateProcess(GetCurrentProcess(), error);
        }
    }
    EventExceptionDispatcher.Current.store(nullptr);
    std::set_terminate(gPreviousTerminate.load());
    if (gAbortSignalHooked.exchange(false)) {
        // One the program set since stays.
        const TSignalHandler current = std::signal(SIGABRT, SIG_DFL);
        if (current != &AbortSignalHook && current != SIG_ERR) std::signal(SIGABRT, current);
    }
    ErrorProc.store(gPreviousErrorProc.load());
    Trace(u"(Un)SetUnhandledExceptionFilter");
    SetUnhandledExceptionFilter(gPreviousFilter.load());
    // The string, clean-up and free hooks stay: objects raised before may
    // still be read and freed; without workers they go to the previous ones.
    gHooked.store(false);
}

void InitInjection(bool hookDispatcher) {
    if (RunsInsideIDE()) return;
    Trace(u"InitInjection");
    HookExceptions(hookDispatcher);
}

void DoneInjection() {
    if (RunsInsideIDE()) return;
    Trace(u"DoneInjection");
    UnhookExceptions();
}

void InitExceptionHooks(const TExceptionHookSettings& settings) {
    if (RunsInsideIDE() || !IsHandlingStarted()) return;
    ResolveSystemEntries();
    BindSystemCallbackFilters();
    {
        const std::lock_guard lock(gInstallLock);
        if (gWorkersIn.load()) return;
        Trace(u"InitExceptionHooks");
        gPassUnhandled.store(settings.PassUnhandled);
        gPassUnexpected.store(settings.PassUnhandled && settings.PassUnexpected);
        gOverflowReportBound.store(settings.OverflowReportBound);
        InitInjection(settings.UseLowLevel);
        PutWorker<TFilterEvent>(EventUnhandledExceptionFilter, &UnhandledExceptionFilterHandler);
        PutWorker<TExceptProcEvent>(EventExceptProc, &ExceptProcHandler);
        PutWorker<TStackInfoEvent>(EventGetExceptionStackInfo, &GetExceptionStackInfoProcHandler);
        PutWorker<TStackStringEvent>(EventGetStackInfoString, &GetStackInfoStringProcHandler);
        PutWorker<TCleanUpEvent>(EventCleanUpStackInfo, &CleanUpStackInfoProcHandler);
        PutWorker<TDispatcherEvent>(EventExceptionDispatcher, &ExceptionDispatcherHandler);
        ThreadFunctionWrapperHook.store(&ThreadFunctionWrapperHandler);
        gWorkersIn.store(true);
        SetSystemCallbackFilters(true);
        RunActivationHandlers();
    }
    // A thread's start and end take the loader lock, which comes before the
    // installation's lock: the watch comes and goes outside it.
    StartOverflowWatch(gSystemCreateThread.load(), &EndWithoutOverflowReport);
}

void DoneExceptionHooks() {
    if (RunsInsideIDE() || !IsHandlingStarted()) return;
    {
        const std::lock_guard lock(gInstallLock);
        if (!gWorkersIn.load()) return;
        Trace(u"DoneExceptionHooks");
        RunDeactivationHandlers();
        SetSystemCallbackFilters(false);
        TThreadFunctionWrapperProc wrapper = &ThreadFunctionWrapperHandler;
        ThreadFunctionWrapperHook.compare_exchange_strong(wrapper, nullptr);
        TakeWorker(EventUnhandledExceptionFilter);
        TakeWorker(EventExceptProc);
        TakeWorker(EventGetExceptionStackInfo);
        TakeWorker(EventGetStackInfoString);
        TakeWorker(EventCleanUpStackInfo);
        TakeWorker(EventExceptionDispatcher);
        gWorkersIn.store(false);
        DoneInjection();
    }
    StopOverflowWatch();
}

void SetCaptureOnlyModuleExceptions(bool value) {
    gFilterByModuleType.store(false);
    gFilterCaptureOnly.store(value);
    if (value) {
        TakeModuleCodeRange();
        gFilterByModuleType.store(UsesRuntimePackages());
    }
}

bool IsModuleException(const void* object, const void* address, const EXCEPTION_RECORD* record) {
    (void)object;
    TModuleFilter filter;
    filter.ByModuleType = gFilterByModuleType.load();
    filter.CaptureOnlyModule = gFilterCaptureOnly.load();
    filter.ModuleBase = gModuleBase.load();
    filter.CodeEnd = gModuleCodeEnd.load();
    TModuleFilterQuery query;
    query.DebuggerNotice = record != nullptr && (IsThreadNameException(record->ExceptionCode, record->ExceptionFlags,
                                                                       record->NumberParameters) ||
                                                 IsDebugStringException(record->ExceptionCode, record->ExceptionFlags,
                                                                        record->NumberParameters));
    query.HasAddress = address != nullptr;
    query.Address = reinterpret_cast<std::uintptr_t>(address);
    if (filter.ByModuleType && query.HasAddress) {
        const HMODULE module = FindModuleOfAddress(address);
        query.ModuleType = module == nullptr            ? TAddressModuleType::None
                           : module == MainModuleHandle() ? TAddressModuleType::Program
                                                          : TAddressModuleType::Library;
    }
    return ModuleFilterAccepts(filter, query);
}

bool RegisterThreadWrapper(void* entry, TThreadWrapperReader reader) noexcept {
    for (TWrapperEntry& wrapper : gWrappers) {
        void* expected = nullptr;
        if (wrapper.Entry.load() == entry) {
            wrapper.Reader.store(reader, std::memory_order_release);
            return true;
        }
        if (wrapper.Entry.compare_exchange_strong(expected, entry)) {
            wrapper.Reader.store(reader, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void UnregisterThreadWrapper(void* entry) noexcept {
    for (TWrapperEntry& wrapper : gWrappers) {
        if (wrapper.Entry.load() != entry) continue;
        wrapper.Reader.store(nullptr, std::memory_order_release);
        wrapper.Entry.store(nullptr, std::memory_order_release);
    }
}

void EExceptionHookStart() {
    std::uint16_t controlWord = 0x027F;
#if defined(__i386__) || defined(__x86_64__)
    __asm__ volatile("fnstcw %0" : "=m"(controlWord));
#endif
    gDefaultFPUControlWord.store(controlWord);
    ProcedureLookupHook.store(&RoutineByID);
    LocationTextHook.store(&LocationTextOf);
    ThreadStartHook.store(&ThreadStartOf);
    InitThreadsManager();
}

void EExceptionHookStop() {
    DoneExceptionHooks();
    UnhookExceptions();
    TProcedureLookupProc lookup = &RoutineByID;
    ProcedureLookupHook.compare_exchange_strong(lookup, nullptr);
    TLocationTextProc location = &LocationTextOf;
    LocationTextHook.compare_exchange_strong(location, nullptr);
    TThreadStartProc start = &ThreadStartOf;
    ThreadStartHook.compare_exchange_strong(start, nullptr);
}

}  // namespace tolvane::errorreport
