#include "EExceptionManagerWin.h"

#include <algorithm>
#include <cstring>

#include "EAppType.h"
#include "EBase.h"
#include "ECallStackWin.h"
#include "EDialogChain.h"
#include "EEvents.h"
#include "EHook.h"
#include "EExceptionInfo.h"
#include "EExceptionInfoWin.h"
#include "EExceptionWin.h"
#include "EInternalDebug.h"
#include "ELowLevel.h"
#include "ELowLevelGuard.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "EMemLeaksFilter.h"
#include "EModules.h"
#include "EReportNesting.h"
#include "EThreadsManager.h"
#include "ApplicationException.h"
#include "RaisedException.h"
#include "TlsSlot.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

std::atomic<TExceptionManager*> gManager{nullptr};
std::atomic<TEmberExceptionInfo*> gLastException{nullptr};
std::atomic<TMemLeaksBeforeFreeProc> gPreviousBlockFreed{nullptr};
std::atomic<TPanicProc> gPreviousPanic{nullptr};

// Threads that ended after registering exceptions, as their end-of-thread
// call records them (no lock or allocation there; the next registration
// drops their objects): the thread and the number of its last exception,
// which tells its objects from those of a later thread given the same id.
// A notice overwritten before it was read leaves that thread's objects in
// the list, as before threads' ends were seen.
struct TEndedThread {
    std::atomic<DWORD> ThreadID{0};
    std::atomic<std::int32_t> LastNumber{0};
};
constexpr std::size_t kEndedThreadNotices = 64;
TEndedThread gEndedThreads[kEndedThreadNotices];
std::atomic<std::size_t> gEndedThreadsNext{0};
// The fiber-local slot whose end-of-thread call records a thread that
// registered an exception (its value: the number of the thread's last one).
std::atomic<DWORD> gEndedFlsIndex{FLS_OUT_OF_INDEXES};
std::atomic<bool> gWatchingThreadEnds{false};

void ClearThreadVariables() noexcept;

void WINAPI ExceptionThreadEnded(void* lastNumber) {
    // FlsFree calls here for every thread when the manager goes: no notice.
    if (!gWatchingThreadEnds.load(std::memory_order_acquire)) return;
    // A deleted fiber's call comes while its thread runs on: the thread
    // forgets its last object, which the notice may let go.
    ClearThreadVariables();
    TEndedThread& notice = gEndedThreads[gEndedThreadsNext.fetch_add(1) % kEndedThreadNotices];
    notice.LastNumber.store(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(lastNumber)),
                            std::memory_order_relaxed);
    notice.ThreadID.store(GetCurrentThreadId(), std::memory_order_release);
}

// Per thread: the last registered information object, the same-exception
// key of its data, and whether the thread is copying stopped threads'
// stacks (its memory tests then use nothing but direct queries).
constinit TTlsSlot gThreadLastSlot;
constinit TTlsSlot gThreadKeySlot;
constinit TTlsSlot gDirectProbesSlot;

// The marker a safecall clean-up passes in place of an information object.
TEmberExceptionInfo* const kSafeCallMarker = reinterpret_cast<TEmberExceptionInfo*>(1);

constexpr std::u16string_view kExternalException = u"EExternalException";

// ---- the safecall routine hook ----

using TSafeCallRoutine = decltype(&_HandleAutoException);
// The replaced routine (its trampoline) while the hook is in.
std::atomic<TSafeCallRoutine> gSafeCallRoutine{nullptr};

struct TSafeCallBody {
    HRESULT (*Body)(void* context);
    void* Context;
};

// What the hooked routine runs in place of the body it was given: the
// body, and for an exception that leaves it the manager's end of the
// exception object as a safecall exception, while the object is still
// alive; the exception then goes on to the routine, which answers for it.
HRESULT SafeCallBodyReported(void* frame) {
    const auto& call = *static_cast<const TSafeCallBody*>(frame);
    try {
        return call.Body(call.Context);
    } catch (...) {
        try {
            const TRaisedException raised = CaughtException();
            if (TExceptionManager* manager = gManager.load(); manager && raised.Object)
                manager->ExceptionObjectDestroyed(raised.Object, kSafeCallMarker);
        } catch (...) {
        }
        throw;
    }
}

HRESULT SafeCallHook(HRESULT (*body)(void* context), void* context) noexcept {
    TSafeCallBody call{body, context};
    if (const TSafeCallRoutine routine = gSafeCallRoutine.load(std::memory_order_acquire))
        return routine(&SafeCallBodyReported, &call);
    // The hook is on its way out: the routine's own answer.
    try {
        return body(context);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

TEmberExceptionInfo* ThreadLast() noexcept { return gThreadLastSlot.GetAs<TEmberExceptionInfo*>(); }

// The key lives on the process heap: it is written inside exception
// handlers, where the program's memory manager may be the one that failed.
TSameExceptionKey* ThreadKey(bool make) noexcept {
    auto* key = gThreadKeySlot.GetAs<TSameExceptionKey*>();
    if (!key && make) {
        key = static_cast<TSameExceptionKey*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TSameExceptionKey)));
        if (key) gThreadKeySlot.Set(key);
    }
    return key;
}

void ClearThreadVariables() noexcept {
    gThreadLastSlot.Set(nullptr);
    if (TSameExceptionKey* key = ThreadKey(false)) *key = TSameExceptionKey{};
}

// Handling switched off for the calling thread while the scope lives (when
// it was on), so that faults of the facility's own work are not reported.
class THandlingOff {
public:
    THandlingOff() : FWasActive(IsHandlingActiveInThread(0)) {
        if (FWasActive) SetHandlingActiveInThread(0, false);
    }
    ~THandlingOff() {
        if (FWasActive) SetHandlingActiveInThread(0, true);
    }
    THandlingOff(const THandlingOff&) = delete;
    THandlingOff& operator=(const THandlingOff&) = delete;

private:
    bool FWasActive;
};

TEmberModuleOptions* ManagerOptions() { return GetModuleOptions(ThisModuleHandle()); }

bool ManagerOption(std::u16string_view property, bool byDefault) {
    TEmberModuleOptions* options = ManagerOptions();
    return options ? options->GetBool(property) : byDefault;
}

// ---- the memory tests ----

// The process's regions through its memory map (made before any thread
// runs, so that no first use takes a lock).
const TMappedProcessSpace gProcessSpace;

std::size_t DirectSize(const void* p, std::size_t len, std::uint32_t mask) noexcept {
    return AccessibleRangeSize(gProcessSpace, reinterpret_cast<std::uintptr_t>(p), len, mask);
}

std::uintptr_t Addr(const void* p) noexcept { return reinterpret_cast<std::uintptr_t>(p); }

// Whether Len bytes from P lie in the calling thread's committed stack (its
// limit up to its base): read-write for as long as the thread runs, so known
// without asking the system.
bool InOwnCommittedStack(const void* p, std::size_t len) noexcept {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    const std::uintptr_t a = Addr(p);
    return Addr(limit) <= a && a < Addr(base) && len <= Addr(base) - a;
}

// The process-wide module list's answer: -1 without a list, else 0 or 1.
int ModuleTest(const void* p, std::size_t len, bool readable) noexcept {
    TEmberModulesListEx* list = PeekCurrentModulesList();
    if (!list) return -1;
    const std::uintptr_t a = Addr(p);
    TEmberModulesListEx::TExtents m;
    try {
        if (!list->ExtentsOfAddress(p, m)) return 0;
    } catch (...) {
        return 0;
    }
    const bool inCode = m.CodeBegin <= a && a < m.CodeEnd;
    if (!readable) return inCode && len <= m.CodeEnd - a ? 1 : 0;
    const bool inPlace = (m.Handle <= a && a < m.Handle + 4096) || inCode || (m.DataBegin <= a && a < m.DataEnd);
    return inPlace && a <= m.DataEnd && len <= m.DataEnd - a ? 1 : 0;
}

TMemoryMap* OpenMap(std::uintptr_t& slot) noexcept {
    if (slot == mmNoCache || slot == mmNoQueries) return nullptr;
    if (slot < SystemPageSize()) {
        try {
            slot = reinterpret_cast<std::uintptr_t>(new TMemoryMap(gProcessSpace));
        } catch (...) {
            return nullptr;
        }
    }
    return reinterpret_cast<TMemoryMap*>(slot);
}

void ManagerPanic() {
    ReadableMemoryHook.store(nullptr);
    ExecutableMemoryHook.store(nullptr);
    if (TPanicProc previous = gPreviousPanic.load()) previous();
}

void ManagerBlockFreed(void* object, void* data) {
    TExceptionManager* manager = gManager.load();
    if (manager && data) {
        try {
            manager->ExceptionObjectDestroyed(object, static_cast<TEmberExceptionInfo*>(data));
        } catch (...) {
        }
    }
    if (TMemLeaksBeforeFreeProc previous = gPreviousBlockFreed.load()) previous(object, data);
}

// ---- the six entry hooks ----

TEmberExceptionInfo* InfoForObjectEntry(const TObject* object, const void* address) {
    TExceptionManager* m = gManager.load();
    return m ? m->Info(object, address, false, true) : nullptr;
}
TEmberExceptionInfo* InfoForPointerEntry(const void* info, const void* address) {
    TExceptionManager* m = gManager.load();
    return m ? m->Info(info, address, false, true) : nullptr;
}
TEmberExceptionInfo* LastThreadExceptionEntry() {
    TExceptionManager* m = gManager.load();
    return m ? m->LastThreadException() : nullptr;
}
void NotHandled(TResponse& response) {
    response = TResponse{};
    response.SendResult = TResponse::kNotHandled;
}
void HandleObjectEntry(const TObject* object, const void* address, TResponse& response) {
    TExceptionManager* m = gManager.load();
    if (!m) return NotHandled(response);
    response = m->Handle(object, address, false, true);
}
void HandlePointerEntry(const void* info, const void* address, TResponse& response) {
    TExceptionManager* m = gManager.load();
    if (!m) return NotHandled(response);
    response = m->Handle(info, address, false, true);
}
void HandleInfoEntry(const TObject* info, TResponse& response) {
    TExceptionManager* m = gManager.load();
    if (!m) return NotHandled(response);
    if (info && !info->InheritsFrom(TEmberExceptionInfo::StaticClassInfo)) throw EInvalidCast(u"Invalid class typecast");
    response = m->Handle(const_cast<TEmberExceptionInfo*>(static_cast<const TEmberExceptionInfo*>(info)), false, true);
}

// ---- the information object an exception object carries ----

bool IsInformationObject(const void* candidate) noexcept {
    if (!candidate || !IsReadableObject(candidate)) return false;
    const TProcessMemoryReader memory;
    return TEmberExceptionInfo::IsLiveObject(Addr(candidate), memory);
}

// Where a root exception keeps its header, counted from the object.
std::uintptr_t RootHeaderOffset() noexcept {
    static const std::uintptr_t offset = [] {
        const Exception probe(u"");
        return Addr(&probe.Header()) - Addr(&probe);
    }();
    return offset;
}

struct TStackInfoProbe {
    const Exception* Object;
    void* StackInfo;
};

void ReadStackInfo(void* data) noexcept {
    auto& probe = *static_cast<TStackInfoProbe*>(data);
    probe.StackInfo = probe.Object->StackInfo();
}

// The stack information of a root exception; nil for other objects.
void* RootStackInfo(const void* object) noexcept {
    Exception::THeader header;
    if (!IsReadableMemory(object, sizeof(Exception)) ||
        !GuardedCopy(reinterpret_cast<const std::uint8_t*>(object) + RootHeaderOffset(), &header, sizeof header) ||
        header.Signature != Exception::kSignature)
        return nullptr;
    TStackInfoProbe probe{static_cast<const Exception*>(object), nullptr};
    return GuardedCall(&ReadStackInfo, &probe) ? probe.StackInfo : nullptr;
}

// The record of a data's exception as the system wrote it.
const EXCEPTION_RECORD* RecordOf(const TExceptionData& data) noexcept {
    return static_cast<const EXCEPTION_RECORD*>(data.ExceptionRecord);
}

// Where a walk of the calling thread's stack starts: the frame pointer of
// 32-bit code, the stack pointer of 64-bit code (which keeps no frame
// pointer).
__attribute__((noinline)) std::uintptr_t CurrentWalkStart() noexcept {
#if defined(__x86_64__)
    return Addr(CurrentStackPointer());
#else
    return Addr(CurrentFramePointer());
#endif
}

// The context a walk of the faulting thread's stack starts from: the
// exception's own, while its frames are still on the calling thread's stack
// (its handlers run below them). Nil otherwise.
const CONTEXT* FaultWalkContext(const TExceptionData& data) noexcept {
    const auto* context = static_cast<const CONTEXT*>(data.ExceptionContext);
    if (!context || data.ExceptionThreadID != GetCurrentThreadId()) return nullptr;
    const std::uintptr_t here = Addr(CurrentStackPointer());
    const std::uintptr_t top = data.StackTop ? data.StackTop : Addr(CurrentStackTop());
#if defined(__x86_64__)
    if (context->Rsp < here || context->Rsp >= top) return nullptr;
#else
    if (context->Esp < here || context->Esp >= top) return nullptr;
#endif
    return context;
}

// Where the walk from a context starts: its stack pointer.
std::uintptr_t WalkStartOf(const CONTEXT& context) noexcept {
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(context.Rsp);
#else
    return static_cast<std::uintptr_t>(context.Esp);
#endif
}

// The module of Address, the process-wide list refreshed once when none
// is found.
HMODULE ModuleOfAddress(const void* address) {
    HMODULE module = FindModuleOfAddress(address);
    if (!module && address) {
        if (TEmberModulesListEx* list = CurrentModulesList()) {
            list->Refresh(false);
            module = FindModuleOfAddress(address);
        }
    }
    return module;
}

std::u16string ModuleName(HMODULE module) {
    std::u16string name;
    if (module) ModuleFileNameByHandle(module, name);
    return name;
}

TResponse NoInformation() {
    TResponse response;
    response.SendResult = 2;
    return response;
}

TResponse NotHandledResponse() {
    TResponse response;
    response.SendResult = TResponse::kNotHandled;
    return response;
}

// Whether a report's dialog must be left out: another thread keeps the
// system's loader lock beyond the report's bound (it may wait for this one
// inside a library's DllMain), and a thread's first window makes the window
// system load its display driver and input method under that lock. Outside
// a bounded report, and on the thread that holds the lock, never.
bool DialogKeptOutByLoaderLock() noexcept {
    const TLoaderLockCall call;
    return !call.Allowed();
}

// The raising thread's stack says what was left out and why.
void NoteDialogLeftOut(TEmberExceptionInfo& info) {
    for (const auto& entry : info.CallStack().Entries())
        if (entry->ThreadID == info.ThreadID())
            entry->CustomMsg = u"Details and the report dialog left out: another thread kept the system's loader lock";
}

// The processing's door to the real process.
class TManagerProcessing final : public IExceptionProcessing {
public:
    explicit TManagerProcessing(TExceptionManager& manager) : FManager(manager) {}

    TEmberModuleOptions* ManagerOptions() override { return ::tolvane::errorreport::ManagerOptions(); }
    std::int32_t NextUnhandledNumber() override { return ++FManager.UnhandledCounter(); }
    bool CountExceptionTime(double time, std::int32_t number, std::int32_t minutes) override {
        TGlobalLock lock;
        return AddExceptionTime(FManager.ExceptionTimes(), time, number, minutes);
    }
    bool RunsInsideIDE() override { return ::tolvane::errorreport::RunsInsideIDE(); }
    void MarkFailed(const Exception& failure) noexcept override {
        try {
            if (TEmberExceptionInfo* info = FManager.Info(static_cast<const TObject*>(&failure), nullptr, false, true))
                info->SetFailed(true);
        } catch (...) {
            // The failure is reported through the response all the same.
        }
    }
    void RunExceptionDialog(TEmberExceptionInfo& info, bool force, bool restartOrTerminate,
                            TResponse& response) override {
        // A report made while another one is on this thread's screen (a fault
        // of code its dialog's loop dispatched) opens no second dialog: it
        // goes to the log, and the fault's own path decides what follows.
        // Nor does its send delete the log, which holds the report around it,
        // not sent yet: that report's own send decides.
        if (TReportScope::Depth() > 1) {
            info.Options().SetString(u"ExceptionDialogType", u"TNullDialog");
            info.Options().SetBool(u"sndDeleteFileAfterSend", false);
        }
        if (DialogKeptOutByLoaderLock()) {
            info.Options().SetString(u"ExceptionDialogType", u"TNullDialog");
            NoteDialogLeftOut(info);
        }
        ::tolvane::errorreport::RunExceptionDialog(&info, force, restartOrTerminate, response);
    }
    void DebugDumpString(std::u16string_view text) override { ::tolvane::errorreport::DebugDumpString(text); }

private:
    TExceptionManager& FManager;
};

}  // namespace

// ---- memory tests ----

bool ManagerReadableMemoryTest(std::uintptr_t& slot, const void* p, std::size_t len) {
    const std::uint32_t mask = ReadableMask();
    if (gDirectProbesSlot.Get()) return DirectSize(p, len, mask) >= len;
    if (InOwnCommittedStack(p, len)) return true;
    const int module = ModuleTest(p, len, true);
    if (module == 1) return true;
    if (module < 0 && DirectSize(p, len, mask) >= len) return true;
    if (slot == mmNoQueries) return false;
    if (slot == mmNoCache) return DirectSize(p, len, mask) >= len;
    TMemoryMap* map = OpenMap(slot);
    return map ? map->GetValidAddr(Addr(p), len, mask) >= len : DirectSize(p, len, mask) >= len;
}

bool ManagerExecutableMemoryTest(std::uintptr_t& slot, const void* p, std::size_t len) {
    const std::uint32_t mask = ExecutableMask();
    if (gDirectProbesSlot.Get()) return DirectSize(p, len, mask) >= len;
    const int module = ModuleTest(p, len, false);
    if (module == 1) return true;
    if (module < 0 && DirectSize(p, len, mask) >= len) return true;
    if (slot == mmNoCache || slot == mmNoQueries) return false;
    TMemoryMap* map = OpenMap(slot);
    return map && map->GetValidAddr(Addr(p), len, mask) >= len;
}

// ---- the object's information ----

TEmberExceptionInfo* ExceptionInfoOfObject(const void* object) {
    if (!object) return nullptr;
    void* candidate = GetBlockData(const_cast<void*>(object));
    if (IsInformationObject(candidate)) return static_cast<TEmberExceptionInfo*>(candidate);
    candidate = RootStackInfo(object);
    if (IsInformationObject(candidate)) return static_cast<TEmberExceptionInfo*>(candidate);
    return nullptr;
}

TExceptionManager* GetExceptionManager() noexcept { return gManager.load(); }

// ---- life cycle ----

TExceptionManager::TExceptionManager() : FCreatorModule(ThisModuleHandle()) {
    SetBlockInfo(this, "ExceptionManager");
    for (TEndedThread& notice : gEndedThreads) notice.ThreadID.store(0);
    gEndedFlsIndex.store(FlsAlloc(&ExceptionThreadEnded));
    gWatchingThreadEnds.store(true, std::memory_order_release);
    DeferredCallStackBuilder.store([](const TExceptionData& data) -> TOwnedStackList {
        TExceptionManager* manager = gManager.load();
        if (!manager) return nullptr;
        TExceptionData copy = data;
        return manager->BuildExceptionCallStack(copy);
    });
    DeferredCallStackReplayBuilder.store([](const TExceptionData& data, const TRecordedTraces* replay) -> TOwnedStackList {
        TExceptionManager* manager = gManager.load();
        if (!manager) return nullptr;
        TExceptionData copy = data;
        const std::unique_ptr<TRawStack> own = data.ExceptionMark ? manager->TakeRawStack(data.ExceptionMark) : nullptr;
        if (own) return manager->BuildExceptionCallStack(copy, &own->Traces);
        // A recording that ran out of room lost the outer frames: the
        // stack as it is now serves better than a cut one.
        return manager->BuildExceptionCallStack(copy, replay && !replay->Truncated() ? replay : nullptr);
    });
}

TExceptionManager::~TExceptionManager() {
    // An exception object still in flight here will never reach the
    // processing: show its message at least.
    const TRaisedException* raised = CurrentRaisedException();
    if (raised && raised->Object && IsReadableObject(raised->Object) &&
        !ExceptionObjectDestroyed(raised->Object, nullptr)) {
        if (raised->Root)
            LowLevelMessageBox(raised->Root->Message(), Utf8ToUtf16(raised->Root->ClassName()),
                               MB_TASKMODAL | MB_ICONERROR, nullptr);
    }
    if (const TSafeCallRoutine routine = gSafeCallRoutine.exchange(nullptr)) RemoveProcedureHook(routine);
    DeferredCallStackBuilder.store(nullptr);
    DeferredCallStackReplayBuilder.store(nullptr);
    gWatchingThreadEnds.store(false, std::memory_order_release);
    if (const DWORD index = gEndedFlsIndex.exchange(FLS_OUT_OF_INDEXES); index != FLS_OUT_OF_INDEXES) FlsFree(index);
    std::vector<TEmberExceptionInfo*> items;
    {
        TGlobalLock lock;
        items.swap(FExceptions);
    }
    for (TEmberExceptionInfo* item : items) TInterfacedPersistent::Free(item);
}

void TExceptionManager::Lock() noexcept { EnterGlobalLock(); }
void TExceptionManager::Unlock() noexcept { LeaveGlobalLock(); }

TEmberExceptionInfo* TExceptionManager::LastException() const noexcept { return gLastException.load(); }

TEmberExceptionInfo* TExceptionManager::LastThreadException() const noexcept { return ThreadLast(); }

std::int32_t TExceptionManager::Count() const {
    TGlobalLock lock;
    return static_cast<std::int32_t>(FExceptions.size());
}

TEmberExceptionInfo* TExceptionManager::Items(std::int32_t index) const {
    TGlobalLock lock;
    if (index < 0 || static_cast<std::size_t>(index) >= FExceptions.size()) throw EListError(u"List index out of bounds");
    return FExceptions[static_cast<std::size_t>(index)];
}

std::int32_t TExceptionManager::IndexOf(const TEmberExceptionInfo* info) const {
    const auto it = std::find(FExceptions.begin(), FExceptions.end(), info);
    return it == FExceptions.end() ? -1 : static_cast<std::int32_t>(it - FExceptions.begin());
}

// ---- skipping ----

bool TExceptionManager::ShouldSkipException(const TExceptionData& data, bool respectActivation) {
    if (respectActivation && !IsHandlingActiveInCurrentThread()) return true;
    if (const EXCEPTION_RECORD* record = RecordOf(data))
        if (IsDebuggerNotification(record->ExceptionCode, record->NumberParameters)) return true;
    if (data.ExceptionType == kExternalException && data.ExceptionObject) {
        // The record such an object wraps, as its reader finds it.
        if (TExceptionReaderPtr reader =
                ExceptionReaderFromObject(Addr(data.ExceptionObject), data.ExceptionAddress)) {
            const TExceptionRecordData& record = reader->ExceptionRecord();
            if (IsDebuggerNotification(record.ExceptionCode, record.NumberParameters)) return true;
        }
    }
    return false;
}

// ---- making information objects ----

TEmberExceptionInfo* TExceptionManager::Info(const TExceptionData& data, bool forcedNew, bool respectActivation) {
    return InfoFromData(data, forcedNew, respectActivation, true);
}

TEmberExceptionInfo* TExceptionManager::InfoFromData(const TExceptionData& data, bool forcedNew,
                                                     bool respectActivation, bool startScope) {
    if (startScope) BeginThreadMemoryMap();
    if (ShouldSkipException(data, respectActivation)) return nullptr;

    if (!forcedNew && data.ExceptionObject) {
        if (TEmberExceptionInfo* existing = ExceptionInfoOfObject(data.ExceptionObject)) {
            const auto* newContext = static_cast<const CONTEXT*>(data.ExceptionContext);
            if (newContext && existing->Context().Empty()) {
                const TExceptionContextCopy copy = ExceptionContextCopy(*newContext);
                if (!copy.Empty()) existing->SetContext(copy);
            }
            if (existing->Active() && !existing->CapturedSynchCaller() &&
                existing->ThreadID() != GetCurrentThreadId() && existing->SynchronizeException()) {
                existing->SetCapturedSynchCaller(true);
                CaptureSynchronizeCaller(data, existing);
            }
            return existing;
        }
    }

    TEmberExceptionInfo* result = nullptr;
    {
        TThreadListLock threads;
        TGlobalLock lock;
        if (!forcedNew) {
            TEmberExceptionInfo* last = ThreadLast();
            const TSameExceptionKey* key = ThreadKey(false);
            // The thread's last object counts only while the list keeps it
            // (another thread may have deleted it since).
            if (last && key && IndexOf(last) >= 0 && last->Active() &&
                IsSameException(SameExceptionKey(data), *key))
                result = last;
        }
        if (!result && !forcedNew) {
            const TSameExceptionKey wanted = SameExceptionKey(data);
            for (TEmberExceptionInfo* item : FExceptions)
                if (item->Active() && IsSameException(SameExceptionKey(item->Info()), wanted)) {
                    result = item;
                    break;
                }
        }
        if (!result) {
            result = NewExceptionInfo(data);
            SetCurrentException(result, true);
        }
    }
    if (data.ExceptionObject && result) SetBlockData(const_cast<void*>(data.ExceptionObject), result);
    return result;
}

TEmberExceptionInfo* TExceptionManager::Info(const void* object, const void* address, bool forcedNew,
                                             bool respectActivation) {
    return Info(object, nullptr, address, forcedNew, respectActivation);
}

TEmberExceptionInfo* TExceptionManager::Info(const void* object, const std::type_info* type, const void* address,
                                             bool forcedNew, bool respectActivation) {
    BeginThreadMemoryMap();
    if (!object || (respectActivation && !IsHandlingActiveInCurrentThread())) return nullptr;
    return ObjectInfo(object, type, address, 0, forcedNew);
}

TEmberExceptionInfo* TExceptionManager::Info(const TObject* object, const void* address, std::uintptr_t stackPoint,
                                             bool forcedNew, bool respectActivation) {
    BeginThreadMemoryMap();
    if (!object || (respectActivation && !IsHandlingActiveInCurrentThread())) return nullptr;
    return ObjectInfo(object, nullptr, address, stackPoint, forcedNew);
}

// Stack point 0: the walk starts in the caller's frames.
TEmberExceptionInfo* TExceptionManager::ObjectInfo(const void* object, const std::type_info* type,
                                                   const void* address, std::uintptr_t stackPoint, bool forcedNew) {
    if (TEmberExceptionInfo* existing = ExceptionInfoOfObject(object)) return existing;
    TExceptionData data;
    DataFromObject(object, type, address, data);
    if (stackPoint != 0) data.StackPoint = stackPoint;
    TEmberExceptionInfo* result = InfoFromData(data, forcedNew, true, false);
    if (result) {
        if (!result->OriginalAddr()) result->SetOriginalAddr(Addr(address));
        SetBlockData(const_cast<void*>(object), result);
        // Found through its object from now on, not by the list search.
        if (ExceptionInfoOfObject(object) == result) result->SetActive(false);
    }
    return result;
}

TEmberExceptionInfo* TExceptionManager::Info(const TObject* object, const void* address, bool forcedNew,
                                             bool respectActivation) {
    if (!object) return nullptr;
    (void)respectActivation;
    return Info(static_cast<const void*>(object), address, forcedNew, true);
}

TEmberExceptionInfo* TExceptionManager::Info(const EXCEPTION_RECORD& record, const CONTEXT* context, bool forcedNew,
                                             bool respectActivation) {
    if (respectActivation && !IsHandlingActiveInCurrentThread()) return nullptr;
    BeginThreadMemoryMap();
    TExceptionData data;
    DataFromRecord(record, context, data);
    TEmberExceptionInfo* result = InfoFromData(data, forcedNew, true, false);
    if (result && !result->OriginalAddr()) result->SetOriginalAddr(Addr(record.ExceptionAddress));
    return result;
}

TEmberExceptionInfo* TExceptionManager::Info(const EXCEPTION_POINTERS& pointers, bool forcedNew,
                                             bool respectActivation) {
    if (!pointers.ExceptionRecord) return nullptr;
    return Info(*pointers.ExceptionRecord, pointers.ContextRecord, forcedNew, respectActivation);
}

void TExceptionManager::DataFromReader(const void* address, TExceptionData& data, const TExceptionReader* reader) {
    const HMODULE module = ModuleOfAddress(address);
    data.ExceptionAddress = Addr(address);
    data.ExceptionModule = Addr(module);
    data.ExceptionModuleName = ModuleName(module);
    data.ExceptionThreadID = GetCurrentThreadId();
    data.StackTop = Addr(CurrentStackTop());
    // No stack point of this frame's: it is gone when the maker walks, and
    // its slots hold the reader's clean-up instead of the callers' frames.
    // The maker takes its own (NewExceptionInfo).
    data.StackPoint = 0;
    if (reader) {
        data.ExceptionReaderClass = reader->ReaderClass();
        data.ExceptionAddress = reader->ExceptionAddress();
        data.ExceptionType = reader->ExceptionType();
        data.ExceptionMessage = reader->ExceptionMessage();
        data.ExceptionObject = reinterpret_cast<const void*>(reader->ExceptionObject());
        data.ExceptionMark = reinterpret_cast<const void*>(reader->ExceptionMark());
        data.ExceptionNative = reader->ReaderClass()->Native && reader->ExceptionObject() &&
                               reader->ReaderClass()->Native(reader->ExceptionObject());
        // A mark made by another module's facility means nothing here.
        if (data.ExceptionMark && IsInformationObject(data.ExceptionMark) &&
            static_cast<const TEmberExceptionInfo*>(data.ExceptionMark)->CreatorModule() != Addr(FCreatorModule))
            data.ExceptionMark = nullptr;
        const HMODULE readerModule = ModuleOfAddress(reinterpret_cast<const void*>(data.ExceptionAddress));
        data.ExceptionModule = Addr(readerModule);
        data.ExceptionModuleName = ModuleName(readerModule);
    }
    data.ExceptionHandled = false;
}

void TExceptionManager::DataFromObject(const void* object, const std::type_info* type, const void* address,
                                       TExceptionData& data) {
    data = TExceptionData{};
    data.ExceptionObject = object;
    // The type of another module's object goes to the readers in the
    // object's language record, as the throw wrapper forms it; this
    // module's own objects are read as they always were.
    TExceptionRecordData language;
    const bool otherModulesType = type && FindModuleOfAddress(type) != FCreatorModule;
    if (otherModulesType) {
        language.ExceptionCode = kLanguageExceptionCode;
        language.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
        language.ExceptionAddress = Addr(address);
        language.NumberParameters = 3;
        language.ExceptionInformation[0] = Addr(address);
        language.ExceptionInformation[1] = Addr(object);
        language.ExceptionInformation[2] = Addr(type);
    }
    TExceptionReaderPtr reader =
        ExceptionReaderFromObject(Addr(object), Addr(address), otherModulesType ? &language : nullptr);
    DataFromReader(address, data, reader.get());
    if (!reader) data.ExceptionObject = object;
}

void TExceptionManager::DataFromRecord(const EXCEPTION_RECORD& record, const CONTEXT* context, TExceptionData& data) {
    data = TExceptionData{};
    data.ExceptionRecord = &record;
    data.ExceptionContext = context;
    TExceptionReaderPtr reader = ExceptionReaderFromRecord(RecordData(record));
    DataFromReader(record.ExceptionAddress, data, reader.get());
}

TEmberExceptionInfo* TExceptionManager::NewExceptionInfo(const TExceptionData& source) {
    TExceptionData data = source;
    if (!data.StackTop) data.StackTop = Addr(CurrentStackTop());
    if (!data.StackPoint) data.StackPoint = CurrentWalkStart();
    // Another module's C++ exception: its frames from its throw on, taken
    // at its first chance. Its information object is made when it is
    // reported, not at every throw: the stack is named now.
    std::unique_ptr<TRawStack> thrown = TakeOtherModulesThrow(data.ExceptionObject);
    if (FDeferredCallStacks && !thrown) {
        // The replay takes the frames recorded here, for the methods in
        // force; the object records every method only when none are.
        const bool recorded = CanRecordRawStack(data);
        TEmberExceptionInfo* info = CreateExceptionInfo(
            data, recorded ? TEmberExceptionInfo::RawFramesKeptByMaker : TEmberExceptionInfo::NoCallStackYet);
        if (recorded) RecordRawStack(info, data);
        return info;
    }
    if (TEmberModulesListEx* list = PeekCurrentModulesList()) list->CleanupUnloaded();
    // This thread's own exception without a context of its own (a throw):
    // its frames unwound from here, as the deferred objects' are, rather
    // than guessed from a scan of the stack.
    if (!thrown && !FaultWalkContext(data)) thrown = UnwindRawStack(data, __builtin_frame_address(0), 0);
    TOwnedStackList stack = BuildExceptionCallStack(data, thrown ? &thrown->Traces : nullptr);
    // The main thread's run of a synchronised call, named as the original
    // runtime names it, then as our runtime's debug data does.
    if (stack) {
        stack->FilterOutByName(u"System", u"", u"CheckSynchronize", cdDown, 0, true);
        stack->FilterOutByName(kRuntimeSyncUnit, kRuntimeNamespace, u"CheckSynchronize", cdDown, 0, true);
    }
    // A stack that could not be built is built by the object itself.
    TEmberExceptionInfo* info = CreateExceptionInfo(data, stack.get());
    if (ManagerOption(u"loSaveAssemblerAndCPUSections", true)) info->CaptureStackDump(data.StackPoint);
    return info;
}

TEmberExceptionInfo* TExceptionManager::CreateExceptionInfo(const TExceptionData& data,
                                                            const TEmberBaseStackList* stack) {
    const bool early = FDeferredCallStacks ? false : ManagerOption(u"EarlyCapture", false);
    TEmberExceptionInfo* info = TEmberExceptionInfo::Create(data, early, stack).release();
    info->SetCreatorModule(Addr(FCreatorModule));
    info->SetDeleteNotify(TNotifyEvent{[](void*, TObject* object) {
                                           if (TExceptionManager* manager = gManager.load())
                                               manager->ExtractException(object);
                                       },
                                       nullptr});
    std::string description;
    for (char16_t ch : info->Info().ExceptionMessage.substr(0, 255))
        description.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    SetBlockInfo(info, description);
    TGlobalLock lock;
    FExceptions.push_back(info);
    return info;
}

// The frames of an exception's own thread are reused once it unwinds: a
// deferred object's raw return addresses are taken now, for the methods in
// force and with room for the whole range, and only their naming waits for
// the first use. (The object's own recording has a fixed room shared by
// every method and may lose the outer frames.)
bool TExceptionManager::CanRecordRawStack(const TExceptionData& data) {
    std::uintptr_t start = 0, top = 0;
    return data.ExceptionThreadID == GetCurrentThreadId() && StackBuildRange(data.StackPoint, data.StackTop, start, top);
}

void TExceptionManager::RecordRawStack(const TEmberExceptionInfo* info, const TExceptionData& data) {
    if (data.ExceptionThreadID != GetCurrentThreadId()) return;
    std::uintptr_t start = 0, top = 0;
    if (!StackBuildRange(data.StackPoint, data.StackTop, start, top)) return;
    TOwnedStackList kind = NewDefaultStackList();
    const std::uint32_t methods = kind->EffectiveMethods(AllowedMethods());
    std::size_t recorded = 0;
    for (int n = 1; n <= 31; ++n)
        if ((methods & (1u << n)) && StackMethodAvailable(n)) ++recorded;
    // The scan alone follows the slots the reporter's calls left behind,
    // and the replay at the catch has nothing else once the frames are gone.
    const std::size_t room = recorded * ((top - start) / sizeof(void*) + 16);
    std::unique_ptr<TRawStack> raw = UnwindRawStack(data, __builtin_frame_address(0), room);
    if (!raw) {
        raw = std::make_unique<TRawStack>(room);
        raw->Traces.Record(methods, nullptr, start, top);
    }
    TGlobalLock lock;
    FRawStacks.emplace_back(info, std::move(raw));
}

std::unique_ptr<TExceptionManager::TRawStack> TExceptionManager::UnwindRawStack(const TExceptionData& data,
                                                                               const void* frame,
                                                                               std::size_t extra) {
    if (data.ExceptionThreadID != GetCurrentThreadId()) return nullptr;
    const CONTEXT* context = FaultWalkContext(data);
    // A thrown object has no context of its own: its frames are unwound
    // from here, as a fault's are from its context.
    CONTEXT here{};
    if (!context) {
#if defined(__x86_64__)
        (void)frame;
        RtlCaptureContext(&here);
#else
        // A 32-bit capture is not this routine's own everywhere (Wine's
        // takes its caller's): the frame gives the registers of the routine
        // that called its routine, right after the call.
        const auto* slots = static_cast<const DWORD*>(frame);
        here.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        here.Ebp = slots[0];
        here.Eip = slots[1];
        here.Esp = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(slots + 2));
#endif
        context = &here;
    }
    std::uintptr_t walkStart = 0, walkTop = 0;
    if (!StackBuildRange(WalkStartOf(*context), data.StackTop, walkStart, walkTop)) return nullptr;
    auto raw = std::make_unique<TRawStack>(extra + (walkTop - walkStart) / sizeof(void*) + 16);
    raw->Traces.RecordUnwound(context, walkTop);
    return raw;
}

std::unique_ptr<TExceptionManager::TRawStack> TExceptionManager::TakeRawStack(const void* info) {
    TGlobalLock lock;
    for (auto it = FRawStacks.begin(); it != FRawStacks.end(); ++it)
        if (it->first == info) {
            std::unique_ptr<TRawStack> raw = std::move(it->second);
            FRawStacks.erase(it);
            return raw;
        }
    return nullptr;
}

void TExceptionManager::RecordOtherModulesThrow(const void* object, const CONTEXT& site) {
    std::uintptr_t start = 0, top = 0;
    if (object == nullptr || !StackBuildRange(WalkStartOf(site), 0, start, top)) return;
    auto raw = std::make_unique<TRawStack>((top - start) / sizeof(void*) + 16);
    {
        // The memory tests answer for modules that the module list does not
        // know yet (the throwing one, loaded since) only in an open scope.
        struct TScope {
            std::uintptr_t State = BeginThreadMemoryMap();
            ~TScope() { EndThreadMemoryMap(State); }
        } scope;
        raw->Traces.RecordUnwound(&site, top);
    }
    const DWORD thread = GetCurrentThreadId();
    TGlobalLock lock;
    for (TThrownStack& entry : FThrownStacks)
        if (entry.ThreadID == thread) {
            entry.Object = object;
            entry.Raw = std::move(raw);
            return;
        }
    FThrownStacks.push_back({thread, object, std::move(raw)});
}

std::unique_ptr<TExceptionManager::TRawStack> TExceptionManager::TakeOtherModulesThrow(const void* object) {
    if (object == nullptr) return nullptr;
    const DWORD thread = GetCurrentThreadId();
    TGlobalLock lock;
    for (auto it = FThrownStacks.begin(); it != FThrownStacks.end(); ++it)
        if (it->ThreadID == thread && it->Object == object) {
            std::unique_ptr<TRawStack> raw = std::move(it->Raw);
            FThrownStacks.erase(it);
            return raw;
        }
    return nullptr;
}

std::uint32_t TExceptionManager::AllowedMethods() {
    TEmberModuleOptions* options = ManagerOptions();
    return options ? options->GetUnsigned(u"csoAllowedRenderMethods") : 0x80000000u;
}

// ---- registering, deleting ----

void TExceptionManager::SetCurrentException(TEmberExceptionInfo* info, bool respectActivation) {
    if (!info || (respectActivation && !IsHandlingActiveInCurrentThread()) || info->ExceptionNumber() >= 0) return;
    {
        TThreadListLock threads;
        TEmberExceptionInfo* previous = nullptr;
        if (TEmberThreadData* thread = GetThreadData(0)) {
            previous = ThreadLast();
            thread->SetLastException(info);
        } else {
            TGlobalLock lock;
            for (TEmberExceptionInfo* item : FExceptions)
                if (item->ThreadID() == GetCurrentThreadId()) {
                    previous = item;
                    break;
                }
        }
        info->SetExceptionNumber(++FCount);
        gLastException.store(info);
        gThreadLastSlot.Set(info);
        if (const DWORD index = gEndedFlsIndex.load(); index != FLS_OUT_OF_INDEXES)
            FlsSetValue(index, reinterpret_cast<void*>(static_cast<std::uintptr_t>(info->ExceptionNumber())));
        if (TSameExceptionKey* key = ThreadKey(true)) *key = SameExceptionKey(info->Info());
        if (previous && previous != info) {
            TGlobalLock lock;
            if (IndexOf(previous) < 0) {
                // Already gone: nothing to chain or delete.
            } else if (TReportScope::Reports(previous)) {
                // Its report is still on the screen (this exception comes
                // from the code its dialog serves): it stays in the list.
            } else if (previous->Handled() || previous->Processed()) {
                DeleteException(previous);
            } else if (previous->Options().GetBool(u"boUseChainedExceptions")) {
                info->SetInnerException(previous);
            } else {
                DeleteException(previous);
            }
        }
        TGlobalLock lock;
        DeleteEndedThreadsExceptions();
    }
    DoExceptionNotify(info);
}

// An ended thread's objects go as its next exception would have taken them
// (handled or processed), but for the process's last exception, which goes
// when a later one replaces it, and the inner exceptions of others, which go
// with their outer one. The rest stays until it is processed.
void TExceptionManager::DeleteEndedThreadsExceptions() {
    for (TEndedThread& notice : gEndedThreads) {
        if (notice.ThreadID.load(std::memory_order_relaxed) == 0) continue;
        const DWORD thread = notice.ThreadID.exchange(0, std::memory_order_acquire);
        if (thread == 0) continue;
        const std::int32_t last = notice.LastNumber.load(std::memory_order_relaxed);
        if (FEndedThreads.size() >= kEndedThreadNotices) FEndedThreads.erase(FEndedThreads.begin());
        FEndedThreads.push_back({thread, last});
    }
    if (FEndedThreads.empty()) return;
    std::vector<const TEmberExceptionInfo*> inner;
    for (const TEmberExceptionInfo* item : FExceptions)
        if (item->InnerException()) inner.push_back(item->InnerException());
    const auto endedThreadOf = [this](const TEmberExceptionInfo* item) {
        return std::find_if(FEndedThreads.begin(), FEndedThreads.end(), [item](const TEndedThreadExceptions& t) {
            return item->ThreadID() == t.ThreadID && item->ExceptionNumber() >= 0 &&
                   item->ExceptionNumber() <= t.LastNumber;
        });
    };
    std::vector<TEmberExceptionInfo*> gone;
    for (TEmberExceptionInfo* item : FExceptions)
        if (endedThreadOf(item) != FEndedThreads.end() && (item->Handled() || item->Processed()) &&
            item != gLastException.load() && !TReportScope::Reports(item) &&
            std::find(inner.begin(), inner.end(), item) == inner.end())
            gone.push_back(item);
    for (TEmberExceptionInfo* item : gone) DeleteException(item);
    // A thread is forgotten once none of its objects is left.
    std::erase_if(FEndedThreads, [&](const TEndedThreadExceptions& t) {
        return std::none_of(FExceptions.begin(), FExceptions.end(), [&](const TEmberExceptionInfo* item) {
            return item->ThreadID() == t.ThreadID && item->ExceptionNumber() >= 0 &&
                   item->ExceptionNumber() <= t.LastNumber;
        });
    });
}

void TExceptionManager::DeleteException(TEmberExceptionInfo* info) {
    TGlobalLock lock;
    for (TEmberExceptionInfo* item = info; item;) {
        const std::int32_t index = IndexOf(item);
        if (index < 0) break;
        TEmberExceptionInfo* inner = item->InnerException();
        FExceptions.erase(FExceptions.begin() + index);
        if (item->HasExceptObjRef()) {
            item->SetFreeOnClear(true);
        } else {
            TEmberExceptionInfo* expected = item;
            gLastException.compare_exchange_strong(expected, nullptr);
            if (ThreadLast() == item) ClearThreadVariables();
            TInterfacedPersistent::Free(item);
        }
        item = inner;
    }
}

void TExceptionManager::ExtractException(TObject* object) {
    if (!object || !object->InheritsFrom(TEmberExceptionInfo::StaticClassInfo)) return;
    TakeRawStack(static_cast<const TEmberExceptionInfo*>(object));
    TGlobalLock lock;
    const std::int32_t index = IndexOf(static_cast<TEmberExceptionInfo*>(object));
    if (index >= 0) FExceptions.erase(FExceptions.begin() + index);
    TEmberExceptionInfo* expected = static_cast<TEmberExceptionInfo*>(object);
    gLastException.compare_exchange_strong(expected, nullptr);
    if (ThreadLast() == object) ClearThreadVariables();
}

void TExceptionManager::ClearLastException() {
    TThreadListLock threads;
    TGlobalLock lock;
    gLastException.store(nullptr);
    if (TEmberThreadData* thread = GetThreadData(0)) thread->ClearLastException();
    ClearThreadVariables();
}

void TExceptionManager::ClearThreadExceptions() {
    TThreadListLock threads;
    TGlobalLock lock;
    if (TEmberExceptionInfo* last = ThreadLast()) {
        TEmberExceptionInfo* expected = last;
        gLastException.compare_exchange_strong(expected, nullptr);
    }
    if (TEmberThreadData* thread = GetThreadData(0)) thread->ClearLastException();
    ClearThreadVariables();
    const DWORD self = GetCurrentThreadId();
    for (std::int32_t i = static_cast<std::int32_t>(FExceptions.size()) - 1; i >= 0; --i) {
        if (i >= static_cast<std::int32_t>(FExceptions.size())) continue;
        TEmberExceptionInfo* item = FExceptions[static_cast<std::size_t>(i)];
        if (item->ThreadID() == self) DeleteException(item);
    }
}

// ---- the end of an exception object ----

bool TExceptionManager::ExceptionObjectDestroyed(const void* object, TEmberExceptionInfo* info) {
    if (InternalDebugOn()) {
        try {
            DumpString(u"Destroying exception object");
            DumpPointer(object);
        } catch (...) {
        }
    }
    const bool safecall = info == kSafeCallMarker;
    TEmberExceptionInfo* found = nullptr;
    if (info && !safecall) {
        found = info;
    } else {
        TGlobalLock lock;
        // The thread's last object (kept with its thread data too), read
        // without registering the thread: this runs inside the memory
        // manager's release of a block.
        TEmberExceptionInfo* last = ThreadLast();
        if (last && IndexOf(last) >= 0 && last->ExceptionObject() == object) {
            found = last;
        } else {
            for (TEmberExceptionInfo* item : FExceptions)
                if (item->Active() && item->ExceptionObject() == object) {
                    found = item;
                    break;
                }
        }
    }
    if (object) SetBlockData(const_cast<void*>(object), nullptr);
    bool answer = false;
    if (found) {
        TEmberExceptionInfo* expected = found;
        gLastException.compare_exchange_strong(expected, nullptr);
        if (ThreadLast() == found)
            if (TSameExceptionKey* key = ThreadKey(false)) {
                key->Object = nullptr;
                key->ReaderClass = nullptr;
            }
        found->DetachExceptionObject();
        if (found->Failed()) {
            found->SetActive(false);
            found->SetProcessed(true);
        } else {
            answer = true;
            if (!found->Processed()) {
                if (safecall)
                    found->SetSafeCallExpt(true);
                else if (ManagerOption(u"boHandleSafeCallExceptions", false))
                    found->SetSafeCallExpt(IsSafeCallContext());
                const bool wasHandled = found->Handled();
                try {
                    TraceDebug(u"Handle \"handled\" exception");
                } catch (...) {
                }
                Handle(found, true, true);
                if (!wasHandled) found->ResetHandled();
                found->SetProcessed(true);
            }
        }
    }
    ReleaseThreadMemoryMap();
    return answer;
}

bool TExceptionManager::IsSafeCallContext() {
    TOwnedStackList list = CreateStackList(5);
    if (!list) return false;
    TStackBuildArgs args;
    args.DebugDetails = (1u << ddProcedure) | (1u << ddSourceCode);
    args.ThreadID = GetCurrentThreadId();
    args.RunningThread = true;
    args.GetDebugInfo = true;
    list->Setup(args);
    list->AfterConstruction();
    list->FilterOutByName(u"KiUserExceptionDispatcher", cdDown, 0, false);
    for (const auto& entry : list->Entries())
        if (entry->Location.ProcedureName == u"_HandleAutoException") return true;
    return false;
}

bool TExceptionManager::HookSafeCallRoutine() {
    TGlobalLock lock;
    if (gSafeCallRoutine.load()) return true;
    TSafeCallRoutine const routine = &_HandleAutoException;
    const TSafeCallRoutine trampoline = SetProcedureHook(routine, &SafeCallHook);
    if (!trampoline || trampoline == routine) return false;
    gSafeCallRoutine.store(trampoline, std::memory_order_release);
    return true;
}

void TExceptionManager::CaptureSynchronizeCaller(const TExceptionData& source, TEmberExceptionInfo* info) {
    TExceptionData data = source;
    if (!data.StackTop) data.StackTop = Addr(CurrentStackTop());
    if (!data.StackPoint) data.StackPoint = CurrentWalkStart();
    if (TEmberModulesListEx* list = PeekCurrentModulesList()) list->CleanupUnloaded();
    TOwnedStackList stack = BuildExceptionCallStack(data);
    if (!stack) return;
    stack->FilterOutByName(u"Classes", u"TThread", u"Synchronize", cdUp, 0, true);
    stack->FilterOutByName(kRuntimeSyncUnit, kRuntimeThreadClass, u"Synchronize", cdUp, 0, true);
    info->CallStack().AddCallStack(stack.get(), true);
}

// ---- call stacks ----

TOwnedStackList TExceptionManager::BuildExceptionCallStack(TExceptionData& data, const TRecordedTraces* replay) {
    THandlingOff off;
    const std::uint32_t methods = AllowedMethods();
    TOwnedStackList list;
    try {
        TStackBuildArgs args;
        args.FirstAddr = data.ExceptionAddress;
        args.StackFrame = data.StackPoint;
        args.TopOfStack = data.StackTop;
        args.DebugDetails = 0x1F;
        args.ThreadID = data.ExceptionThreadID;
        args.RunningThread = true;
        args.GetDebugInfo = true;
        args.AllowedMethods = methods;
        // A system exception's address heads the stack even at 0.
        args.KeepFirstAddr = data.ExceptionRecord != nullptr;
        const CONTEXT* context = replay ? nullptr : FaultWalkContext(data);
        if (replay) {
            // The frames as they were when the object was made.
            list = NewDefaultStackList();
            list->Setup(args);
            list->Build(args, nullptr, replay);
        } else if (context) {
            // Unwound from the fault itself.
            list = NewDefaultStackList();
            list->Setup(args);
            args.StackFrame = WalkStartOf(*context);
            list->Build(args, const_cast<CONTEXT*>(context));
        } else {
            list = CreateCallStack(args);
        }
        if (list) {
            std::string description;
            for (char16_t ch : data.ExceptionMessage.substr(0, 255))
                description.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
            SetBlockInfo(list.get(), description);
            AddOtherThreads(*list, data);
        }
    } catch (...) {
        list.reset();
    }
    if (!list) {
        try {
            TStackBuildArgs args;
            args.FirstAddr = data.ExceptionAddress;
            args.DebugDetails = 0x1F;
            args.ThreadID = data.ExceptionThreadID;
            args.RunningThread = true;
            args.GetDebugInfo = true;
            args.AllowedMethods = methods;
            args.KeepFirstAddr = data.ExceptionRecord != nullptr;
            list = CreateCallStack(args);
        } catch (...) {
            return nullptr;
        }
    }
    if (!list) return nullptr;
    try {
        if (const auto* context = static_cast<const CONTEXT*>(data.ExceptionContext)) {
            const TExceptionContextCopy copy = ExceptionContextCopy(*context);
            if (copy.InstructionPointer() != data.ExceptionAddress && data.StackPoint < list->Stack())
                data.StackPoint = list->Stack();
            // The handlers' frames lie below the fault's stack pointer; the
            // slot at it holds a leaf routine's return address.
            if (copy.StackPointer() != 0) list->FilterOutByStack(copy.StackPointer() - 1);
        }
        list->FilterOutByName(u"KiUserExceptionDispatcher", cdUp, 0, false);
    } catch (...) {
    }
    return list;
}

void TExceptionManager::AddOtherThreads(TEmberBaseStackList& list, const TExceptionData& data) {
    TEmberModuleOptions* options = ManagerOptions();
    if (!options) return;
    const bool rtl = options->GetBool(u"csoShowRTLThreads");
    const bool windows = options->GetBool(u"csoShowWindowsThreads");
    if (!rtl && !windows) return;
    const std::uint32_t methods = options->GetUnsigned(u"csoAllowedRenderMethods");
    const TEmberDebugDetails details = options->csoDebugInfo();

    // Everything is made while the other threads run: their handles, the
    // storage of every context and raw frame, the lists.
    struct TOther {
        TEmberThreadData* Data;
        std::unique_ptr<TThreadStackCapture> Capture;
        bool Suspended = false;
    };
    std::vector<TOther> others;
    TThreadListLock threads;
    const TEmberThreadDataList all = GetThreadDataList();
    const DWORD self = GetCurrentThreadId();
    for (TEmberThreadData* thread : all) {
        if (!thread || thread->ID() == self || thread->ID() == data.ExceptionThreadID) continue;
        if (thread->ID() == HangDetectionThreadID.load() || thread->ID() == OverflowWatchThreadID.load()) continue;
        if (!((windows && thread->IsWindowsThread()) || (rtl && thread->IsRTLThread()))) continue;
        if (!thread->Handle()) continue;
        TOwnedStackList probe = NewDefaultStackList();
        others.push_back({thread, std::make_unique<TThreadStackCapture>(*probe, thread->Handle(), thread->ID(), methods)});
    }
    others.reserve(others.size());

    // Stopped: copies only, into the reserved storage; then all run again.
    gDirectProbesSlot.Set(reinterpret_cast<void*>(1));
    for (TOther& other : others) other.Suspended = SuspendThread(other.Data->Handle()) != static_cast<DWORD>(-1);
    for (TOther& other : others)
        if (other.Suspended) other.Capture->Capture(nullptr);
    for (TOther& other : others)
        if (other.Suspended) {
            ResumeThread(other.Data->Handle());
            other.Suspended = false;
        }
    gDirectProbesSlot.Set(nullptr);

    // Named after they run again; the parent of the exception's thread first.
    DWORD parent = 0;
    for (TEmberThreadData* thread : all)
        if (thread && thread->ID() == data.ExceptionThreadID) parent = thread->ParentID();
    for (TOther& other : others) {
        if (!other.Capture->Captured() || other.Data->ID() != parent) continue;
        TOwnedStackList stack = NewDefaultStackList();
        other.Capture->Build(*stack, 0, 0x1F, true, true);
        list.AddCallStack(stack.get(), true);
    }
    for (TOther& other : others) {
        if (!other.Capture->Captured() || other.Data->ID() == parent) continue;
        TOwnedStackList stack = NewDefaultStackList();
        other.Capture->Build(*stack, 0, details, true, false);
        list.AddCallStack(stack.get(), false);
    }
}

// ---- handling ----

// Every report waits for the system's loader lock a bounded time in all:
// the thread that keeps it may wait for the reporting one (inside a
// library's DllMain), whatever the exception, handled or not. Past the
// bound the report goes without what only that lock gives, its dialog
// included.
TResponse TExceptionManager::Handle(TEmberExceptionInfo* info, bool handled, bool respectActivation) {
    const TBoundedLoaderLockScope bounded;
    const TReportScope report(info);
    TManagerProcessing door(*this);
    return HandleException(door, info, handled, respectActivation);
}

// The reports that make their information object first count from there,
// the loader lock's bound too.
TResponse TExceptionManager::Handle(const TExceptionData& data, bool handled, bool respectActivation) {
    if (respectActivation && !IsHandlingActiveInCurrentThread()) return NotHandledResponse();
    const TThreadReportMark report(GetCurrentThreadId());
    const TBoundedLoaderLockScope bounded;
    return Handle(Info(data, false, true), handled, respectActivation);
}

TResponse TExceptionManager::Handle(const void* object, const void* address, bool handled, bool respectActivation) {
    return Handle(object, nullptr, address, handled, respectActivation);
}

TResponse TExceptionManager::Handle(const void* object, const std::type_info* type, const void* address,
                                    bool handled, bool respectActivation) {
    if (!object || (respectActivation && !IsHandlingActiveInCurrentThread())) return NotHandledResponse();
    const TThreadReportMark report(GetCurrentThreadId());
    const TBoundedLoaderLockScope bounded;
    return Handle(Info(object, type, address, false, true), handled, respectActivation);
}

TResponse TExceptionManager::Handle(const TObject* object, const void* address, bool handled,
                                    bool respectActivation) {
    return Handle(static_cast<const void*>(object), address, handled, respectActivation);
}

TResponse TExceptionManager::Handle(const EXCEPTION_RECORD& record, const CONTEXT* context, bool handled,
                                    bool respectActivation) {
    if (respectActivation && !IsHandlingActiveInCurrentThread()) return NotHandledResponse();
    const TThreadReportMark report(GetCurrentThreadId());
    const TBoundedLoaderLockScope bounded;
    return Handle(Info(record, context, false, true), handled, respectActivation);
}

TResponse TExceptionManager::Handle(const EXCEPTION_POINTERS& pointers, bool handled, bool respectActivation) {
    if (!pointers.ExceptionRecord || (respectActivation && !IsHandlingActiveInCurrentThread()))
        return NotHandledResponse();
    const TThreadReportMark report(GetCurrentThreadId());
    const TBoundedLoaderLockScope bounded;
    return Handle(Info(pointers, false, true), handled, respectActivation);
}

TResponse TExceptionManager::ShowLastExceptionData() {
    TEmberExceptionInfo* last = LastThreadException();
    if (!last) return NoInformation();
    return Handle(last, true, false);
}

TResponse TExceptionManager::StandardEmberNotify(const TObject* object, const void* address) {
    const TBoundedLoaderLockScope bounded;
    TEmberExceptionInfo* info = Info(object, address, false, true);
    if (!info) return NoInformation();
    return Handle(info, false, true);
}

TResponse TExceptionManager::StandardEmberError(std::u16string_view error) {
    const void* caller = Caller(1);
    const TBoundedLoaderLockScope bounded;
    EEmberLogGeneralError object{std::u16string(error)};
    TEmberExceptionInfo* info = Info(&object, caller, true, true);
    if (!info) return NoInformation();
    TResponse response = Handle(info, false, true);
    // The error object ends here: its information forgets it.
    info->DetachExceptionObject();
    return response;
}

// ---- the unit ----

void EExceptionManagerStart() {
    gPreviousBlockFreed.store(MemLeaksBeforeFreeHook.exchange(&ManagerBlockFreed));
    gPreviousPanic.store(PanicHook.exchange(&ManagerPanic));
    InfoForObjectHook.store(&InfoForObjectEntry);
    InfoForPointerHook.store(&InfoForPointerEntry);
    LastThreadExceptionHook.store(&LastThreadExceptionEntry);
    HandleObjectHook.store(&HandleObjectEntry);
    HandlePointerHook.store(&HandlePointerEntry);
    HandleInfoHook.store(&HandleInfoEntry);
    gManager.store(new TExceptionManager);
    TEmberModuleOptions* options = ManagerOptions();
    if (!(options && options->ReadOptionBool(u"SlowAndSafe", false))) {
        ReadableMemoryHook.store(&ManagerReadableMemoryTest);
        ExecutableMemoryHook.store(&ManagerExecutableMemoryTest);
    }
}

void EExceptionManagerStop() {
    ReadableMemoryHook.store(nullptr);
    ExecutableMemoryHook.store(nullptr);
    InfoForObjectHook.store(nullptr);
    InfoForPointerHook.store(nullptr);
    LastThreadExceptionHook.store(nullptr);
    HandleObjectHook.store(nullptr);
    HandlePointerHook.store(nullptr);
    HandleInfoHook.store(nullptr);
    MemLeaksBeforeFreeHook.store(gPreviousBlockFreed.exchange(nullptr));
    PanicHook.store(gPreviousPanic.exchange(nullptr));
    TExceptionManager* manager = gManager.exchange(nullptr);
    gLastException.store(nullptr);
    ReleaseThreadMemoryMap();
    delete manager;
}

}  // namespace tolvane::errorreport
