/*
 * Keeps a registry of the process's threads and an activation state for each of them. Import hooks
 * send CreateThread through a handler that registers an entry first and starts the thread in a
 * wrapper, which binds the entry to the running thread; the ExitThread hook takes it out again.
 * The global lock guards the registry, while a thread's repeated questions about itself are
 * answered from its TLS slots. The state sits in a counted cell shared by the thread and its
 * entry. EThreadsManagerStart records its caller as the main thread, so it runs there and before
 * InitThreadsManager; EThreadsManagerStop takes the manager down.
 */
#include "EThreadsManager.h"

#include <algorithm>
#include <span>
#include <utility>

#include "EAppType.h"
#include "EBase.h"
#include "EBaseInternalError.h"
#include "EHook.h"
#include "EInternalDebug.h"
#include "ELowLevel.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

// The calling thread's activation state, shared between the thread (its TLS
// slot points here once its data is bound) and its data, so that another
// thread can switch it. The thread's reference is dropped when it ends.
struct TEmberThreadData::TStateCell {
    std::atomic<std::int32_t> State{0};  // 1 off, 2 on
    std::atomic<std::int32_t> References{1};
};

namespace {

using TStateCell = TEmberThreadData::TStateCell;

// The state slot holds one of these three numbers or the address of a cell. Addresses lie above 2,
// so a single compare with kStateOn tells them apart, and unknown has to be 0 because that is what
// a fresh slot reads.
constexpr std::uintptr_t kStateUnknown = 0;
constexpr std::uintptr_t kStateOff = 1;
constexpr std::uintptr_t kStateOn = 2;
constexpr DWORD kStillActive = 259;
constexpr DWORD kThreadOpenAccess = 0x100041;  // synchronize, query information, terminate
constexpr DWORD kThreadNameCode = 0x406D1388;
constexpr DWORD kDebugStringCode = 0x40010006;

// Per-thread values: the cached state (a state, or the thread's bound state
// cell), the cached data pointer with the removal epoch it was cached in,
// and the creation and exit re-entrance flags.
constinit TTlsSlot gStateSlot;
constinit TTlsSlot gDataSlot;
constinit TTlsSlot gDataEpochSlot;
constinit TTlsSlot gCreateFlagSlot;
constinit TTlsSlot gExitFlagSlot;
// Raised whenever an entry of a thread may be freed while that thread lives,
// so that no thread answers from a stale cached pointer.
std::atomic<std::uintptr_t> gDataEpoch{1};

// The fiber-local slot whose end-of-thread call drops a thread's state cell.
std::atomic<DWORD> gCellFlsIndex{FLS_OUT_OF_INDEXES};
std::atomic<bool> gUnitEnded{false};
std::atomic<DWORD> gMainThreadID{0};

std::atomic<TIsActiveInThreadProc> gPreviousQueryHook{nullptr};

void ReleaseCell(TStateCell* cell) {
    // The holder that takes the count from 1 to 0 deletes the cell; acquire-release ordering makes
    // the other holders' writes visible to it first.
    if (cell != nullptr && cell->References.fetch_sub(1, std::memory_order_acq_rel) == 1) delete cell;
}

void WINAPI CellThreadEnded(void* cell) {
    // At the unit's end FlsFree calls here for every thread: their cells stay.
    if (!gUnitEnded.load()) ReleaseCell(static_cast<TStateCell*>(cell));
}

DWORD CellFlsIndex() {
    DWORD index = gCellFlsIndex.load(std::memory_order_acquire);
    if (index != FLS_OUT_OF_INDEXES) return index;
    const DWORD fresh = FlsAlloc(&CellThreadEnded);
    if (fresh == FLS_OUT_OF_INDEXES) return fresh;
    // Two threads may both get here with a fresh index. The loser's exchange writes the winner's
    // index into index, so it frees its own and returns that one, and one slot serves the process.
    if (gCellFlsIndex.compare_exchange_strong(index, fresh)) return fresh;
    FlsFree(fresh);
    return index;
}

std::uintptr_t DefaultState() { return DefaultThreadState.load() ? kStateOn : kStateOff; }

// The debug log's lines of the thread hooks: entry, exit with the result,
// a thread's activation state as it is answered or set, and a thread's name
// as it is given.
void TraceResult(std::u16string_view exits, const void* result) noexcept {
    if (!InternalDebugOn()) return;
    // The hooks run inside other code's calls and this function is noexcept, so a throw while
    // logging would end the process; the line is dropped instead.
    try {
        DumpString(exits);
        DumpPointer(result);
    } catch (...) {
    }
}
void TraceResult(std::u16string_view exits, std::uint32_t result) noexcept {
    if (!InternalDebugOn()) return;
    try {
        DumpString(exits);
        DumpCardinal(result);
    } catch (...) {
    }
}
void TraceActive(std::u16string_view who, DWORD threadID, bool active) noexcept {
    if (!InternalDebugOn()) return;
    try {
        DumpString(std::u16string(who) + u" - set Active for:");
        DumpCardinal(threadID);
        DumpBoolean(active);
    } catch (...) {
    }
}
void TraceName(std::u16string_view name) noexcept {
    if (!InternalDebugOn()) return;
    try {
        DumpString(u"NameThread");
        DumpString(name);
    } catch (...) {
    }
}
void Trace(std::u16string_view text) noexcept {
    try {
        TraceDebug(text);
    } catch (...) {
    }
}

// The calling thread's first question: its state set from the default, with
// Who (the caller) in the debug log's line. Kept out of line so that the
// gate below stays a slot read and a compare.
[[gnu::noinline, gnu::cold]] std::uintptr_t SetStateFromDefault(const char16_t* who) {
    const std::uintptr_t value = DefaultState();
    // Storing the default settles it for this thread: a later SetDefaultThreadState does not by
    // itself change the answer of a thread that has asked once.
    gStateSlot.Set(reinterpret_cast<void*>(value));
    TraceActive(who, GetCurrentThreadId(), value == kStateOn);
    return value;
}

// The calling thread's activation state. Who is a plain pointer: its length
// is measured only on the thread's first question, never on the hot path.
[[gnu::always_inline]] inline std::uintptr_t CachedState(const char16_t* who) {
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(gStateSlot.GetFast());
    if (value == kStateUnknown) [[unlikely]]
        value = SetStateFromDefault(who);
    // A 1 or 2 is the answer itself. Anything larger is a cell address, and the state is read
    // there afresh so that a switch made by another thread is seen.
    if (value <= kStateOn) return value;
    return static_cast<std::uintptr_t>(reinterpret_cast<TStateCell*>(value)->State.load(std::memory_order_acquire));
}

// The calling thread's state cell with one more reference for the caller;
// made on first need, keeping the state known so far.
TStateCell* BindOwnCell() {
    // Works on the caller's own slots, so it can only serve the calling thread. The caller gets a
    // reference it must release, or null when no fiber-local slot can be had.
    std::uintptr_t value = gStateSlot.GetAs<std::uintptr_t>();
    if (value > kStateOn) {
        auto* cell = reinterpret_cast<TStateCell*>(value);
        cell->References.fetch_add(1);
        return cell;
    }
    const DWORD fls = CellFlsIndex();
    if (fls == FLS_OUT_OF_INDEXES) return nullptr;
    auto* cell = new TStateCell;
    cell->State.store(static_cast<std::int32_t>(value == kStateUnknown ? DefaultState() : value));
    // The end-of-thread call is arranged before the state slot points to the cell; the other way
    // round a failure here would leave the slot on a deleted cell.
    if (!FlsSetValue(fls, cell)) {
        delete cell;
        return nullptr;
    }
    gStateSlot.Set(cell);
    // A new cell starts at 1 for the thread, so this makes 2: the end of the thread takes one and
    // the entry's destructor the other, in either order.
    cell->References.fetch_add(1);  // the thread's and the caller's
    return cell;
}

[[noreturn]] void NotInstalled(std::u16string_view text) {
    DebugLogOrOutput(text);
    TerminateProcess(GetCurrentProcess(), kInternalErrorExitCode);
    // Reached if TerminateProcess should fail; the function must not return, because its callers
    // go on to call a null routine.
    ExitProcess(kInternalErrorExitCode);
}

std::u16string LocationText(const void* address, bool shortText) {
    TLocationTextProc hook = LocationTextHook.load();
    return hook != nullptr ? hook(address, shortText) : std::u16string();
}

// The block a new thread's wrapper receives.
struct TStartBlock {
    LPTHREAD_START_ROUTINE Start;
    void* Parameter;
    TEmberThreadData* Data;
};

DWORD WINAPI ThreadWrapper(LPVOID block) {
    // The block is copied and freed before Start runs, since a start routine that leaves through
    // ExitThread would never come back to free it.
    const TStartBlock start = *static_cast<TStartBlock*>(block);
    delete static_cast<TStartBlock*>(block);
    TEmberThreadData* data = nullptr;
    if (TThreadsManager* manager = ThreadsManager.load()) {
        // Registration comes first so that GetThreadData finds this entry and caches it. Without a
        // manager data stays null and the thread still runs.
        manager->NotifyThreadStart(start.Data);
        data = GetThreadData(0);
    }
    if (TThreadFunctionWrapperProc wrapper = ThreadFunctionWrapperHook.load()) {
        return wrapper(start.Start, start.Parameter, data);
    }
    return start.Start(start.Parameter);
}

// The return addresses above the code that called CreateThread: found in
// the calling thread's back trace after Caller.
TCreatorAddresses CreatorChain(void* caller) {
    // With frames {stub, handler, caller, A, B} the result is {caller, A, B}. If caller is not
    // among the 24 captured frames, the other two stay null.
    TCreatorAddresses result{caller, nullptr, nullptr};
    void* frames[24] = {};
    const USHORT count = RtlCaptureStackBackTrace(0, 24, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        if (frames[i] != caller) continue;
        if (i + 1 < count) result[1] = frames[i + 1];
        if (i + 2 < count) result[2] = frames[i + 2];
        break;
    }
    return result;
}

// The modules whose import tables get the hooks: this one, the one with the
// runtime's root class, the C runtime, and the (empty) third name.
std::vector<std::u16string> HookModules() {
    std::vector<std::u16string> names;
    for (std::u16string name : {ThisModuleFileName(), RTLModuleFileName(), std::u16string(u"msvcrt.dll"),
                                ExtraModuleFileName()}) {
        if (name.empty()) continue;
        HMODULE module = LoaderModuleHandle(reinterpret_cast<const wchar_t*>(name.c_str()));
        if (module == nullptr) continue;
        // Modules are compared by handle and not by name, so that one listed under two names is
        // taken once.
        const bool seen = std::any_of(names.begin(), names.end(), [&](const std::u16string& other) {
            return LoaderModuleHandle(reinterpret_cast<const wchar_t*>(other.c_str())) == module;
        });
        if (!seen) names.push_back(std::move(name));
    }
    return names;
}

// The export modules a hooked routine is imported from: kernel32 and, for
// CreateThread in the C runtime of newer systems, its API set.
constexpr std::u16string_view kKernel32 = u"kernel32.dll";
constexpr std::u16string_view kProcessThreadsApiSet = u"api-ms-win-core-processthreads-l1-1-0.dll";

// Import hooks placed per stub, to remove each again.
std::atomic<int> gCreateHooks{0};
std::atomic<int> gResumeHooks{0};
std::atomic<int> gExitHooks{0};

template <class F>
int PlaceHooks(const std::vector<std::u16string>& modules, std::u16string_view exportModule, F* stub,
               const char* name) {
    int placed = 0;
    for (const std::u16string& module : modules) {
        F* original = nullptr;
        // One call per module, so that the returned count is the number of hooks placed and
        // RemoveHooks can undo exactly as many. The original routine is dropped, since the stubs
        // call on through the Next and Event slots.
        if (SetDLLProcedureHook(std::span<const std::u16string>(&module, 1), exportModule, original, stub, name))
            ++placed;
    }
    return placed;
}

template <class F>
void RemoveHooks(std::atomic<int>& count, F* stub) {
    for (int i = count.exchange(0); i > 0; --i) RemoveDLLProcedureHook(stub);
}

class TThreadsLockGuard {
public:
    explicit TThreadsLockGuard(TThreadsManager* manager) : manager_(manager) {
        if (manager_ != nullptr) manager_->Lock();
    }
    ~TThreadsLockGuard() {
        if (manager_ != nullptr) manager_->Unlock();
    }
    TThreadsLockGuard(const TThreadsLockGuard&) = delete;
    TThreadsLockGuard& operator=(const TThreadsLockGuard&) = delete;

private:
    TThreadsManager* manager_;
};

// Calls the previous query hook's owner back: kept for the chain.
void StateSetter(std::uint32_t threadID, bool active) {
    if (ThreadsManager.load() != nullptr) SetEmberLogStateInThread(threadID, active);
}

}  // namespace

void SetDefaultThreadState(bool state) {
    if (InternalDebugOn()) {
        DumpString(u"SetDefaultThreadState");
        DumpBoolean(state);
    }
    DefaultThreadState.store(state);
}

DWORD MainThreadID() noexcept {
    const DWORD id = gMainThreadID.load();
    return id != 0 ? id : GetCurrentThreadId();
}

// ---- TEmberThreadData ----

TEmberThreadData::TEmberThreadData(void* startingAddress, void* parameter, const TCreatorAddresses& callers,
                                   DWORD parentID)
    : tid_(0xFFFFFFFF),
      parentID_(parentID),
      startingAddress_(startingAddress),
      parameter_(parameter),
      realStartingAddress_(startingAddress),
      realParameter_(parameter),
      kind_(tkGeneric),
      creators_(callers) {
    // This constructor runs on the creating thread, before the new one exists: the id is the
    // placeholder 0xFFFFFFFF, and neither handle nor stack is known until Initialize runs. The
    // hook starts from the raw address and parameter, so one that changes nothing leaves the
    // entry's kind at tkGeneric.
    if (TThreadStartProc hook = ThreadStartHook.load()) {
        TThreadStartInfo info{realStartingAddress_, realParameter_, nullptr, nullptr, {}};
        hook(startingAddress, parameter, callers, info);
        realStartingAddress_ = info.RealStartingAddress;
        realParameter_ = info.RealParameter;
        thread_ = info.Thread;
        callerAddress_ = info.CallerAddress;
        threadClassName_ = std::move(info.ThreadClassName);
    }
    if (LocationTextHook.load() != nullptr) {
        startingFunction_ = LocationText(startingAddress_, false);
        realStartingFunction_ = LocationText(realStartingAddress_, false);
        shortDescr_ = LocationText(realStartingAddress_, true);
        callerFunction_ = LocationText(callerAddress_, false);
    }
    // The later test wins: an entry with changed start facts becomes tkBeginThread, and one that
    // also has an object becomes tkTThread. KillOtherThreads picks its threads by this kind.
    if (realStartingAddress_ != startingAddress_ || realParameter_ != parameter_) kind_ = tkBeginThread;
    if (thread_ != nullptr) kind_ = tkTThread;
    disabledInThread_ = !DefaultThreadState.load();
    TraceActive(u"TEmberThreadData.Create", tid_, !disabledInThread_);
}

TEmberThreadData::TEmberThreadData(DWORD threadID) : tid_(threadID != 0 ? threadID : GetCurrentThreadId()) {
    Initialize();
    TraceActive(u"TEmberThreadData.Create", tid_, !disabledInThread_);
}

TEmberThreadData::~TEmberThreadData() {
    if (handle_ != nullptr) CloseHandle(handle_);
    // Drops the entry's share alone; the cell lives on while the thread or a clone still holds it.
    ReleaseCell(disabledInThreadPtr_);
}

void TEmberThreadData::Initialize() {
    // An entry made ahead of its thread may still have the placeholder id here, so it takes the id
    // of the running thread, which is the new one when ThreadWrapper got here through
    // NotifyThreadStart.
    if (tid_ == 0 || tid_ == 0xFFFFFFFF) tid_ = GetCurrentThreadId();
    disabledInThread_ = !DefaultThreadState.load();
    if (tid_ == GetCurrentThreadId()) {
        stackTop_ = const_cast<void*>(CurrentStackTop());
        HANDLE own = nullptr;
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it, so it is
        // turned into a real one that other threads can use.
        if (handle_ == nullptr &&
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &own, 0, FALSE,
                            DUPLICATE_SAME_ACCESS))
            handle_ = own;
        if (TStateCell* cell = BindOwnCell()) {
            // The cell goes back to the default even if the slot held another state. BindOwnCell's
            // reference passes to the entry, and the exchange releases the one it held before.
            cell->State.store(static_cast<std::int32_t>(DefaultState()));
            ReleaseCell(std::exchange(disabledInThreadPtr_, cell));
        }
    }
    if (handle_ == nullptr) handle_ = OpenThread(kThreadOpenAccess, FALSE, tid_);
    initialized_ = true;
}

std::unique_ptr<TEmberThreadData> TEmberThreadData::Clone() const {
    std::unique_ptr<TEmberThreadData> copy(new TEmberThreadData);
    copy->tid_ = tid_;
    copy->parentID_ = parentID_;
    // The copy gets a handle of its own because both destructors close theirs. The state cell
    // further down is shared instead, with one more reference.
    HANDLE duplicate = nullptr;
    if (handle_ != nullptr &&
        DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
        copy->handle_ = duplicate;
    copy->lastException_ = lastException_;
    copy->name_ = name_;
    copy->startingAddress_ = startingAddress_;
    copy->startingFunction_ = startingFunction_;
    copy->stackTop_ = stackTop_;
    copy->parameter_ = parameter_;
    copy->realStartingAddress_ = realStartingAddress_;
    copy->realStartingFunction_ = realStartingFunction_;
    copy->realParameter_ = realParameter_;
    copy->callerAddress_ = callerAddress_;
    copy->callerFunction_ = callerFunction_;
    copy->thread_ = thread_;
    copy->threadClassName_ = threadClassName_;
    copy->shortDescr_ = shortDescr_;
    copy->lastHTMLPage_ = lastHTMLPage_;
    copy->kind_ = kind_;
    copy->disabledInThread_ = disabledInThread_;
    if (disabledInThreadPtr_ != nullptr) {
        disabledInThreadPtr_->References.fetch_add(1);
        copy->disabledInThreadPtr_ = disabledInThreadPtr_;
    }
    copy->suspended_ = suspended_;
    copy->creators_ = creators_;
    copy->initialized_ = true;
    copy->cloned_ = true;
    return copy;
}

namespace {

// Swallows the debugger's thread-naming exception when no debugger took it.
LONG CALLBACK SwallowThreadName(EXCEPTION_POINTERS* pointers) {
    // Continuing resumes after RaiseException in SetName as if the exception had been handled;
    // other codes go on to the next handler.
    return pointers->ExceptionRecord->ExceptionCode == kThreadNameCode ? EXCEPTION_CONTINUE_EXECUTION
                                                                       : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void TEmberThreadData::SetName(std::u16string_view value) {
    TraceName(value);
    name_ = std::u16string(value);
    if (IsDebuggerPresent()) {
        std::string narrow;
        narrow.reserve(value.size());
        // The record takes narrow text, so characters outside ASCII become question marks: "Köln"
        // is sent as "K?ln". name_ keeps the full text.
        for (char16_t c : value) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        // The debugger's record: type 0x1000, the name, the thread, flags.
        struct {
            DWORD Type;
            const char* Name;
            DWORD ThreadID;
            DWORD Flags;
        } info{0x1000, narrow.c_str(), tid_, 0};
        void* handler = AddVectoredExceptionHandler(1, &SwallowThreadName);
        // The record is passed as pointer-sized words: 24 bytes / 8 = 3 in a 64-bit build and 16 /
        // 4 = 4 in a 32-bit one, the two counts IsThreadNameException accepts.
        RaiseException(kThreadNameCode, 0, sizeof info / sizeof(ULONG_PTR), reinterpret_cast<ULONG_PTR*>(&info));
        if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
    }
    name_ = std::u16string(value);
}

std::u16string TEmberThreadData::ThreadIDStr() const {
    if (IsMainThread()) return u"MAIN";
    // A thread named Worker with the short description Run reads "Worker (Run)"; without a
    // description the name stands alone.
    if (shortDescr_.empty()) return name_;
    return name_ + u" (" + shortDescr_ + u")";
}

int TEmberThreadData::Priority() const {
    const int priority = GetThreadPriority(handle_);
    // A failed query reads as 0, which is the normal priority.
    return priority == THREAD_PRIORITY_ERROR_RETURN ? 0 : priority;
}

bool TEmberThreadData::IsMainThread() const { return tid_ == MainThreadID(); }

bool TEmberThreadData::IsRTLThread() const { return IsMainThread() || kind_ == tkBeginThread || kind_ == tkTThread; }

// ---- TThreadsManager ----

TThreadsManager::TThreadsManager() {
    if (EventCreateThread.load() != &CreateThreadHandler) EventCreateThread.store(&CreateThreadHandler);
    if (EventExitThread.load() != &ExitThreadHandler) EventExitThread.store(&ExitThreadHandler);
    ThreadsManager.store(this);
    TEmberThreadData* own = ThreadData(0, nullptr);
    if (own != nullptr && own->ID() == MainThreadID()) own->SetName(u"Main thread");
}

TThreadsManager::~TThreadsManager() {
    // In a library the process belongs to the host, so the other threads are left running.
    if (!IsLibraryModule()) KillOtherThreads();
    {
        TGlobalLock lock;
        while (!threads_.empty()) FreeEntry(threads_.size() - 1);
        gDataEpoch.fetch_add(1);
    }
    RemoveThreadHooks();
    TThreadsManager* self = this;
    // Cleared only if it still points here: EThreadsManagerStop has already put null there.
    ThreadsManager.compare_exchange_strong(self, nullptr);
}

void TThreadsManager::Lock() {
    const DWORD killer = killerThreadID_.load();
    // Once KillOtherThreads has named its thread, others that come for the lock end here rather
    // than work on a registry that is being taken down.
    if (killer != 0 && killer != GetCurrentThreadId()) TerminateThread(GetCurrentThread(), 1);
    EnterGlobalLock();
}

void TThreadsManager::Unlock() {
    LeaveGlobalLock();
    // Checked after the lock is left, because a thread ended while holding it would never give it
    // back.
    const DWORD killer = killerThreadID_.load();
    if (killer != 0 && killer != GetCurrentThreadId()) TerminateThread(GetCurrentThread(), 1);
}

TEmberThreadData* TThreadsManager::Find(DWORD threadID) const {
    // Expects the lock to be held. Entries still waiting for their id carry 0xFFFFFFFF and are not
    // found by a real one.
    for (TEmberThreadData* data : threads_)
        if (data->tid_ == threadID) return data;
    return nullptr;
}

void TThreadsManager::Add(TEmberThreadData* data) { threads_.push_back(data); }

void TThreadsManager::FreeEntry(std::size_t index) {
    // Expects the lock to be held. For another thread's entry the epoch is raised before the
    // delete, so the owner rejects its cached pointer; the caller's own cache is emptied directly.
    TEmberThreadData* data = threads_[index];
    threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(index));
    if (data->tid_ != GetCurrentThreadId()) gDataEpoch.fetch_add(1);
    if (gDataSlot.Get() == data) gDataSlot.Set(nullptr);
    delete data;
}

void TThreadsManager::SetPendingID(TEmberThreadData* data, DWORD threadID) {
    TThreadsLockGuard lock(this);
    if (data->tid_ == 0xFFFFFFFF && std::find(threads_.begin(), threads_.end(), data) != threads_.end())
        data->tid_ = threadID;
}

bool TThreadsManager::Forget(TEmberThreadData* data) {
    TThreadsLockGuard lock(this);
    const auto it = std::find(threads_.begin(), threads_.end(), data);
    if (it == threads_.end()) return false;
    FreeEntry(static_cast<std::size_t>(it - threads_.begin()));
    return true;
}

TEmberThreadData* TThreadsManager::ThreadData(DWORD threadID, TEmberThreadData* info) {
    if (threadID == 0) threadID = GetCurrentThreadId();
    {
        TThreadsLockGuard lock(this);
        // A given entry is returned without a search, which lets a new thread claim the one its
        // creator made. The result stays the registry's: another thread's entry may be freed once
        // the lock is left, so it is to be read under the lock.
        if (info != nullptr) {
            if (!info->initialized_) info->Initialize();
            return info;
        }
        if (TEmberThreadData* found = Find(threadID)) {
            if (!found->initialized_) found->Initialize();
            return found;
        }
    }
    // Made outside the lock (it opens the thread); another thread may have
    // registered the id meanwhile.
    auto fresh = std::make_unique<TEmberThreadData>(threadID);
    TThreadsLockGuard lock(this);
    // Searched again because the lock was open in between. If another thread won, fresh is
    // destroyed on return and the registered entry is used.
    if (TEmberThreadData* found = Find(threadID)) {
        if (!found->initialized_) found->Initialize();
        return found;
    }
    threads_.push_back(fresh.get());
    return fresh.release();
}

void TThreadsManager::NotifyThreadStart(TEmberThreadData* info) {
    TThreadsLockGuard lock(this);
    // ThreadWrapper takes no entry out when a start routine simply returns, so such entries are
    // swept up when another thread starts. The lock is taken again in here and in ThreadData, so
    // it has to be re-entrant.
    CleanupDeadThreads();
    // The creating thread's entry, unless it went away meanwhile.
    if (info != nullptr && std::find(threads_.begin(), threads_.end(), info) == threads_.end()) info = nullptr;
    ThreadData(0, info);
}

void TThreadsManager::NotifyThreadDone() { RemoveThread(GetCurrentThreadId()); }

void TThreadsManager::RemoveThread(DWORD threadID) {
    TThreadsLockGuard lock(this);
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        if (threads_[i]->tid_ == threadID) {
            FreeEntry(i);
            return;
        }
    }
}

void TThreadsManager::DeleteThread(int index) {
    TThreadsLockGuard lock(this);
    if (index >= 0 && static_cast<std::size_t>(index) < threads_.size()) FreeEntry(static_cast<std::size_t>(index));
}

void TThreadsManager::CleanupDeadThreads() {
    TThreadsLockGuard lock(this);
    const DWORD self = GetCurrentThreadId();
    // Runs backwards because FreeEntry closes the gap: with three entries, taking out entry 1
    // moves entry 2, which has been looked at already.
    for (std::size_t i = threads_.size(); i-- > 0;) {
        TEmberThreadData* data = threads_[i];
        // Entries without a handle include those made for a thread that has not started yet; they
        // must stay.
        if (data->handle_ == nullptr || data->tid_ == self) continue;
        DWORD code = 0;
        if (!GetExitCodeThread(data->handle_, &code) || code != kStillActive) FreeEntry(i);
    }
}

void TThreadsManager::KillOtherThreads() {
    // Set before the lock is asked for, so that threads arriving at Lock from now on end
    // themselves.
    killerThreadID_.store(GetCurrentThreadId());
    const bool active = IsHandlingActive();
    SetHandlingActive(false);
    {
        // Holding the lock means that none of the threads ended below can own it. Threads of kind
        // tkGeneric are spared.
        TThreadsLockGuard lock(this);
        const DWORD self = GetCurrentThreadId();
        for (TEmberThreadData* data : threads_) {
            if (data->tid_ != self && data->kind_ != tkGeneric && data->handle_ != nullptr)
                TerminateThread(data->handle_, 1);
        }
    }
    SetHandlingActive(active);
}

void TThreadsManager::InstallThreadHooks(bool install) {
    if (RunsInsideIDE() || !install) return;
    HMODULE kernel32 = LoaderModuleHandle(L"kernel32.dll");
    if (kernel32 == nullptr) return;
    const auto create = reinterpret_cast<TCreateThreadProc>(reinterpret_cast<void*>(LoaderProcAddress(kernel32, "CreateThread")));
    const auto resume = reinterpret_cast<TResumeThreadProc>(reinterpret_cast<void*>(LoaderProcAddress(kernel32, "ResumeThread")));
    const auto exit = reinterpret_cast<TExitThreadProc>(reinterpret_cast<void*>(LoaderProcAddress(kernel32, "ExitThread")));
    // The routines behind the stubs and the handlers first: a thread made
    // while the slots change goes through one way or the other.
    if (create != nullptr) NextCreateThread.store(create);
    if (exit != nullptr) NextExitThread.store(exit);
    // An earlier resume routine stays in place. ResumeThreadHook has no second slot to fall back
    // on, which is why RemoveThreadHooks leaves this one filled.
    if (resume != nullptr && EventResumeThread.load() == nullptr) EventResumeThread.store(resume);
    EventCreateThread.store(&CreateThreadHandler);
    EventExitThread.store(&ExitThreadHandler);
    const std::vector<std::u16string> modules = HookModules();
    if (create != nullptr) {
        gCreateHooks += PlaceHooks(modules, kKernel32, &CreateThreadHook, "CreateThread");
        gCreateHooks += PlaceHooks(modules, kProcessThreadsApiSet, &CreateThreadHook, "CreateThread");
    }
    if (resume != nullptr) gResumeHooks += PlaceHooks(modules, kKernel32, &ResumeThreadHook, "ResumeThread");
    if (exit != nullptr) gExitHooks += PlaceHooks(modules, kKernel32, &ExitThreadHook, "ExitThread");
}

void TThreadsManager::RemoveThreadHooks() {
    // The stubs go straight to the system routines from here on.
    EventCreateThread.store(nullptr);
    EventExitThread.store(nullptr);
    if (RunsInsideIDE()) return;
    RemoveHooks(gExitHooks, &ExitThreadHook);
    RemoveHooks(gResumeHooks, &ResumeThreadHook);
    RemoveHooks(gCreateHooks, &CreateThreadHook);
}

// ---- hooks and handlers ----

HANDLE WINAPI CreateThreadHook(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD flags, LPDWORD threadID) {
    // Taken in the stub itself, where the return address is that of the code that called
    // CreateThread; one level deeper it would point into this function.
    void* caller = __builtin_return_address(0);
    Trace(u"CreateThreadHook");
    if (threadID != nullptr) *threadID = 0;
    const TCreateThreadEvent handler = EventCreateThread.load();
    if (handler == nullptr) {
        if (TCreateThreadProc next = NextCreateThread.load())
            return next(attributes, stackSize, start, parameter, flags, threadID);
        NotInstalled(u"EventCreateThread is not installed");
    }
    try {
        DWORD id = 0;
        HANDLE thread = handler(attributes, stackSize, start, parameter, flags, &id, caller);
        if (threadID != nullptr) *threadID = id;
        TraceResult(u"CreateThreadHook exits", thread);
        return thread;
    } catch (...) {
        ReportInternalError(u"CreateThreadHook", u"");
    }
}

DWORD WINAPI ResumeThreadHook(HANDLE thread) {
    Trace(u"ResumeThreadHook");
    const TResumeThreadProc next = EventResumeThread.load();
    if (next == nullptr) NotInstalled(u"EventResumeThread is not installed");
    const DWORD result = next(thread);
    TraceResult(u"ResumeThreadHook exits", static_cast<std::uint32_t>(result));
    return result;
}

void WINAPI ExitThreadHook(DWORD exitCode) {
    Trace(u"ExitThreadHook");
    const TExitThreadEvent handler = EventExitThread.load();
    if (handler == nullptr) {
        if (TExitThreadProc next = NextExitThread.load()) next(exitCode);
        NotInstalled(u"EventExitThread is not installed");
    }
    try {
        handler(exitCode);
        // The system's ExitThread does not come back: only a routine that
        // stood in for it could.
        Trace(u"ExitThreadHook exits");
    } catch (...) {
        ReportInternalError(u"ExitThreadHook", u"");
    }
}

HANDLE CreateThreadHandler(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadID, void* caller) {
    Trace(u"CreateThreadHandler");
    const TCreateThreadProc next = NextCreateThread.load();
    // A thread created while the handler is already at work on this thread goes straight to the
    // system routine, without an entry or wrapper; otherwise the handler could call itself without
    // end.
    if (gCreateFlagSlot.Get() != nullptr) {
        if (next == nullptr) NotInstalled(u"EventCreateThread is not installed");
        return next(attributes, stackSize, start, parameter, flags, threadID);
    }
    gCreateFlagSlot.Set(reinterpret_cast<void*>(1));
    struct TClearFlag {
        // A destructor clears the flag on return and on a throw alike; left set, it would keep
        // threads this one creates later out of the handler's registration.
        ~TClearFlag() { gCreateFlagSlot.Set(nullptr); }
    } clearFlag;
    if (next == nullptr) NotInstalled(u"EventCreateThread is not installed");

    TThreadsManager* manager = ThreadsManager.load();
    TEmberThreadData* data = nullptr;
    if (manager != nullptr) {
        auto fresh = std::make_unique<TEmberThreadData>(reinterpret_cast<void*>(start), parameter,
                                                        CreatorChain(caller), GetCurrentThreadId());
        TThreadsLockGuard lock(manager);
        // Registered before the thread is created, because it may run, and look for its entry,
        // before next returns. release comes after Add, so a throw in Add still frees the entry.
        manager->Add(fresh.get());
        data = fresh.release();
    }
    auto block = std::make_unique<TStartBlock>(TStartBlock{start, parameter, data});
    HANDLE thread = next(attributes, stackSize, &ThreadWrapper, block.get(), flags, threadID);
    if (thread != nullptr) {
        block.release();  // the new thread's now
        // Known from here on: a lookup by id before the thread's first run
        // finds this entry instead of registering the thread once more.
        if (data != nullptr)
            manager->SetPendingID(data, threadID != nullptr && *threadID != 0 ? *threadID : GetThreadId(thread));
        TraceResult(u"CreateThreadHandler exits", thread);
        return thread;
    }
    // Saved because the calls below may change the last error, which the caller of CreateThread
    // expects to find.
    const DWORD error = GetLastError();
    if (data != nullptr) manager->Forget(data);
    TraceResult(u"CreateThreadHandler exits", nullptr);
    SetLastError(error);
    return nullptr;
}

void ExitThreadHandler(DWORD exitCode) {
    Trace(u"ExitThreadHandler");
    const TExitThreadProc next = NextExitThread.load();
    if (gExitFlagSlot.Get() == nullptr) {
        // Not cleared again, as the thread is ending: should ExitThread be reached a second time
        // on the way, the clean-up is skipped.
        gExitFlagSlot.Set(reinterpret_cast<void*>(1));
        ReleaseThreadMemoryMap();
        if (TThreadsManager* manager = ThreadsManager.load()) manager->NotifyThreadDone();
    }
    if (next == nullptr) NotInstalled(u"EventExitThread is not installed");
    next(exitCode);
    Trace(u"ExitThreadHandler exits");
}

// ---- unit functions ----

void InitThreadsManager() {
    if (ThreadsManager.load() == nullptr) new TThreadsManager;  // registers itself
    gPreviousQueryHook.store(IsActiveInThreadHook.exchange(&CustomHandler));
    SetStateInThreadHook.store(&StateSetter);
}

TEmberThreadData* GetThreadData(DWORD threadID) {
    const bool own = threadID == 0 || threadID == GetCurrentThreadId();
    if (own) {
        auto* cached = gDataSlot.GetAs<TEmberThreadData*>();
        if (cached != nullptr && gDataEpochSlot.GetAs<std::uintptr_t>() == gDataEpoch.load()) return cached;
    }
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return nullptr;
    // Read before the search: if the epoch goes from 5 to 6 meanwhile, the pointer is stored with
    // 5 and the next call searches again instead of relying on it.
    const std::uintptr_t epoch = gDataEpoch.load();
    TEmberThreadData* data = manager->ThreadData(threadID, nullptr);
    if (own && data != nullptr) {
        gDataSlot.Set(data);
        gDataEpochSlot.Set(reinterpret_cast<void*>(epoch));
    }
    return data;
}

void GetThreadClassAndName(DWORD threadID, std::u16string& className, std::u16string& name) {
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return;
    TThreadsLockGuard lock(manager);
    // Asking is not passive: an id without an entry is registered by ThreadData. Both texts are
    // copied under the lock; without a manager they are left as they were.
    if (TEmberThreadData* data = manager->ThreadData(threadID, nullptr)) {
        className = data->ThreadClassName();
        name = data->Name();
    }
}

bool GetThreadCreatorAddresses(DWORD threadID, TCreatorAddresses& addresses) {
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return false;
    TThreadsLockGuard lock(manager);
    TEmberThreadData* data = manager->ThreadData(threadID, nullptr);
    if (data == nullptr) return false;
    addresses = data->CreatorAddresses();
    return true;
}

bool GetThreadStackFacts(DWORD threadID, TThreadStackFacts& facts) {
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return false;
    TThreadsLockGuard lock(manager);
    const TEmberThreadData* data = manager->ThreadData(threadID, nullptr);
    if (data == nullptr) return false;
    // Copied out under one lock, so the facts belong together and outlive the entry.
    facts.ParentID = data->ParentID();
    facts.Priority = data->Priority();
    facts.ClassName = data->ThreadClassName();
    facts.Name = data->Name();
    facts.IDStr = data->ThreadIDStr();
    facts.CallerAddress = data->CallerAddress();
    facts.Creators = data->CreatorAddresses();
    return true;
}

TEmberThreadDataList GetThreadDataList() {
    TEmberThreadDataList list;
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return list;
    TThreadsLockGuard lock(manager);
    // The list holds the registry's own entries, not clones. The lock here ends with the call, so
    // a caller that uses them has to bracket call and use with LockThreads and UnlockThreads.
    for (int i = 0; i < manager->Count(); ++i) list.push_back(manager->Item(i));
    return list;
}

void LockThreads() {
    if (TThreadsManager* manager = ThreadsManager.load()) manager->Lock();
}

void UnlockThreads() {
    if (TThreadsManager* manager = ThreadsManager.load()) manager->Unlock();
}

namespace {

// Another thread's state: asked of its registry entry under the lock.
[[gnu::noinline]] bool IsEmberLogActiveInOtherThread(DWORD threadID) {
    if (threadID == GetCurrentThreadId()) return CachedState(u"IsEmberLogActiveInThread") == kStateOn;
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return true;
    TThreadsLockGuard lock(manager);
    const TEmberThreadData* data = manager->ThreadData(threadID, nullptr);
    // Doubt counts as active: no manager and no entry both answer true.
    return data == nullptr || !data->DisabledInThread();
}

}  // namespace

bool IsEmberLogActiveInThread(DWORD threadID) {
    if (threadID == 0) return CachedState(u"IsEmberLogActiveInThread") == kStateOn;
    return IsEmberLogActiveInOtherThread(threadID);
}

void SetEmberLogStateInThread(DWORD threadID, bool active) {
    TraceActive(u"SetEmberLogStateInThread", threadID, active);
    TThreadsManager* manager = ThreadsManager.load();
    if (manager == nullptr) return;
    TThreadsLockGuard lock(manager);
    TEmberThreadData* data = manager->ThreadData(threadID, nullptr);
    if (data == nullptr) return;
    data->disabledInThread_ = !active;
    // The entry has no cell if another thread initialised it first. Only the owner can supply one,
    // because BindOwnCell works on the caller's slots.
    if (data->disabledInThreadPtr_ == nullptr && data->tid_ == GetCurrentThreadId())
        data->disabledInThreadPtr_ = BindOwnCell();
    if (data->disabledInThreadPtr_ != nullptr)
        data->disabledInThreadPtr_->State.store(static_cast<std::int32_t>(active ? kStateOn : kStateOff));
}

bool CustomHandler(std::uint32_t threadID) {
    if (ThreadsManager.load() != nullptr) return IsEmberLogActiveInThread(threadID);
    // Without a manager another thread's state can't be looked up, so the default stands in for
    // it.
    if (threadID != 0 && threadID != GetCurrentThreadId()) return DefaultThreadState.load();
    return CachedState(u"EThreadsManager.CustomHandler") == kStateOn;
}

bool IsThreadNameException(DWORD code, DWORD, DWORD argumentCount) {
    // The 64-bit form packs the record into three arguments.
    return code == kThreadNameCode && (argumentCount == 4 || (sizeof(void*) == 8 && argumentCount == 3));
}

bool IsDebugStringException(DWORD code, DWORD, DWORD argumentCount) {
    return code == kDebugStringCode && argumentCount == 2;
}

void EThreadsManagerStart() {
    gMainThreadID.store(GetCurrentThreadId());
    gUnitEnded.store(false);
    SetDefaultThreadState(!RunsInsideIDE());
}

void EThreadsManagerStop() {
    ReleaseThreadMemoryMap();
    IsActiveInThreadHook.store(&CustomHandler);
    SetStateInThreadHook.store(&StateSetter);
    // Taken out of the global first, so that the free functions find no manager while the
    // destructor runs.
    delete ThreadsManager.exchange(nullptr);
    gDataEpoch.fetch_add(1);
    // Must be set before FlsFree, which calls CellThreadEnded for the cells of live threads; their
    // state slots still point to them and would be left on freed memory.
    gUnitEnded.store(true);
    if (const DWORD fls = gCellFlsIndex.exchange(FLS_OUT_OF_INDEXES); fls != FLS_OUT_OF_INDEXES) FlsFree(fls);
}

}  // namespace tolvane::errorreport
