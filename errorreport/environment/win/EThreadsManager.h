// Thread tracking (unit EThreadsManager): a record of every thread the
// exception-reporting facility can see (creator, start routine, thread
// object, name, last exception, whether reporting is on for it). Threads are
// registered when they first ask for their data, and threads made through
// kernel32 CreateThread by hooks in the import tables of this module and of
// the C runtime (msvcrt.dll, where _beginthreadex and std::thread start
// threads) before their own code runs. The call stacks read names, classes
// and creators here; the exception manager and its hooks read and write the
// per-thread state, which the calling thread answers from Win32 TLS slots.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "UnitTable.h"

namespace tolvane::errorreport {

enum TThreadKind : std::uint8_t {
    tkGeneric,       // created outside the runtime's thread functions, or not known
    tkBeginThread,   // started through the runtime's thread start routine
    tkTThread,       // runs a thread object
};

class TEmberThreadData;

// The three return addresses of the call chain that created a thread: the
// code that called CreateThread, then its two callers (nil where unknown).
using TCreatorAddresses = std::array<void*, 3>;

// What ThreadStartHook finds about a new thread behind its start routine.
struct TThreadStartInfo {
    void* RealStartingAddress = nullptr;
    void* RealParameter = nullptr;
    void* Thread = nullptr;
    void* CallerAddress = nullptr;
    std::u16string ThreadClassName;
};
// Set by the exception manager's hooks (empty until then): the real start
// routine, parameter, thread object, caller and class of a new thread; the
// location text of an address (full, or short); and what runs a new thread's
// start routine (its result is the thread's exit code).
using TThreadStartProc = void (*)(void* startingAddress, void* parameter, const TCreatorAddresses& callers,
                                  TThreadStartInfo& info);
using TLocationTextProc = std::u16string (*)(const void* address, bool shortText);
using TThreadFunctionWrapperProc = DWORD (*)(LPTHREAD_START_ROUTINE start, void* parameter, TEmberThreadData* data);
inline constinit std::atomic<TThreadStartProc> ThreadStartHook{nullptr};
inline constinit std::atomic<TLocationTextProc> LocationTextHook{nullptr};
inline constinit std::atomic<TThreadFunctionWrapperProc> ThreadFunctionWrapperHook{nullptr};

// The activation state new threads start with.
inline constinit std::atomic<bool> DefaultThreadState{true};
void SetDefaultThreadState(bool state);

// The id of the thread that started the facility's units (the program's
// main thread).
DWORD MainThreadID() noexcept;

class TEmberThreadData {
public:
    // For a thread being created (its id is all bits set until it runs).
    TEmberThreadData(void* startingAddress, void* parameter, const TCreatorAddresses& callers, DWORD parentID);
    // For an existing thread (0: the calling one); initialised at once.
    explicit TEmberThreadData(DWORD threadID);
    virtual ~TEmberThreadData();
    TEmberThreadData(const TEmberThreadData&) = delete;
    TEmberThreadData& operator=(const TEmberThreadData&) = delete;

    // Gives the data its id, handle and stack top; for the calling thread
    // binds the thread's cached activation state to it.
    void Initialize();
    // A copy with its own handle, for formatting outside the lock.
    std::unique_ptr<TEmberThreadData> Clone() const;

    DWORD ID() const { return tid_; }
    DWORD ParentID() const { return parentID_; }
    HANDLE Handle() const { return handle_; }
    const std::u16string& Name() const { return name_; }
    // Stores the name and tells an attached debugger.
    void SetName(std::u16string_view value);
    TThreadKind Kind() const { return kind_; }
    void* StackTop() const { return stackTop_; }
    void* StartingAddress() const { return startingAddress_; }
    const std::u16string& StartingFunction() const { return startingFunction_; }
    void* Parameter() const { return parameter_; }
    void* RealStartingAddress() const { return realStartingAddress_; }
    const std::u16string& RealStartingFunction() const { return realStartingFunction_; }
    void* RealParameter() const { return realParameter_; }
    void* CallerAddress() const { return callerAddress_; }
    const std::u16string& CallerFunction() const { return callerFunction_; }
    void* Thread() const { return thread_; }
    const std::u16string& ThreadClassName() const { return threadClassName_; }
    const std::u16string& ShortDescr() const { return shortDescr_; }
    // The raw return addresses of the creating call chain (all nil for a
    // thread that was not created through the hook).
    const TCreatorAddresses& CreatorAddresses() const { return creators_; }
    // "MAIN" for the main thread; else the name, with " (" short
    // description ")" when there is one.
    std::u16string ThreadIDStr() const;
    // The thread's priority; 0 when it cannot be read.
    int Priority() const;
    const void* LastException() const { return lastException_; }
    void SetLastException(const void* value) { lastException_ = value; }
    void ClearLastException() { lastException_ = nullptr; }
    const std::string& LastHTMLPage() const { return lastHTMLPage_; }
    void SetLastHTMLPage(std::string value) { lastHTMLPage_ = std::move(value); }
    bool DisabledInThread() const { return disabledInThread_; }
    bool Initialized() const { return initialized_; }
    bool Cloned() const { return cloned_; }
    bool IsMainThread() const;
    bool IsRTLThread() const;
    bool IsWindowsThread() const { return !IsRTLThread(); }

protected:
    bool suspended_ = false;  // suspension mark of the exception manager

private:
    friend class TThreadsManager;
    friend void SetEmberLogStateInThread(DWORD threadID, bool active);
public:
    struct TStateCell;  // the shared cached state (EThreadsManager.cpp)

private:
    TEmberThreadData() = default;

    DWORD tid_ = 0;
    DWORD parentID_ = 0;
    HANDLE handle_ = nullptr;
    const void* lastException_ = nullptr;
    std::u16string name_;
    void* startingAddress_ = nullptr;
    std::u16string startingFunction_;
    void* stackTop_ = nullptr;
    void* parameter_ = nullptr;
    void* realStartingAddress_ = nullptr;
    std::u16string realStartingFunction_;
    void* realParameter_ = nullptr;
    void* callerAddress_ = nullptr;
    std::u16string callerFunction_;
    void* thread_ = nullptr;
    std::u16string threadClassName_;
    std::u16string shortDescr_;
    std::string lastHTMLPage_;
    TThreadKind kind_ = tkGeneric;
    bool disabledInThread_ = false;
    // The thread's own cached activation state, shared with the thread.
    TStateCell* disabledInThreadPtr_ = nullptr;
    bool initialized_ = false;
    bool cloned_ = false;
    TCreatorAddresses creators_{};
};

// Made for a thread id that is not registered, so that readers get its
// handle and state.
class TDummyEmberThreadData : public TEmberThreadData {
public:
    using TEmberThreadData::TEmberThreadData;
};

// References to the registered threads' data (not owned).
using TEmberThreadDataList = std::vector<TEmberThreadData*>;

class TThreadsManager {
public:
    // Installs the creation and exit handlers and registers the calling
    // thread ("Main thread" when it is the main thread).
    TThreadsManager();
    // Ends the other threads (not in a library), frees every entry and
    // removes the hooks.
    ~TThreadsManager();
    TThreadsManager(const TThreadsManager&) = delete;
    TThreadsManager& operator=(const TThreadsManager&) = delete;

    // The global critical section. While another thread kills the others,
    // a thread that comes here ends itself (exit code 1). As the global
    // lock it comes first in the order of the facility's locks (ELowLevel.h):
    // under it the lists' locks and the reader/writer lock may be taken.
    void Lock();
    void Unlock();

    // The data of a thread (0: the calling one), registered on first ask;
    // with Info, Info itself initialised.
    TEmberThreadData* ThreadData(DWORD threadID, TEmberThreadData* info);
    void NotifyThreadStart(TEmberThreadData* info);
    void NotifyThreadDone();
    void RemoveThread(DWORD threadID);
    void DeleteThread(int index);
    void CleanupDeadThreads();
    void KillOtherThreads();
    // Places the import hooks of CreateThread, ResumeThread and ExitThread
    // (kernel32 has no PauseThread: that hook is never placed).
    void InstallThreadHooks(bool install);
    void RemoveThreadHooks();

    int Count() const { return static_cast<int>(threads_.size()); }
    TEmberThreadData* Item(int index) const { return threads_.at(static_cast<std::size_t>(index)); }

private:
    friend HANDLE CreateThreadHandler(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD,
                                      void*);
    void Add(TEmberThreadData* data);
    // A created thread's id, once CreateThread gave it, for its entry that
    // has not run yet (when the entry is still there).
    void SetPendingID(TEmberThreadData* data, DWORD threadID);
    // Frees Data when it is still an entry; False when it was not.
    bool Forget(TEmberThreadData* data);
    TEmberThreadData* Find(DWORD threadID) const;
    void FreeEntry(std::size_t index);

    std::vector<TEmberThreadData*> threads_;
    std::atomic<DWORD> killerThreadID_{0};
};

// The one manager; nil before InitThreadsManager and after the unit's end.
inline constinit std::atomic<TThreadsManager*> ThreadsManager{nullptr};

// The event variables the hook stubs forward to (the handlers while the
// manager is installed; nil: the stub goes to the system routine) and the
// system routines behind them.
using TCreateThreadProc = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                          LPDWORD);
using TCreateThreadEvent = HANDLE (*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD,
                                      void* caller);
using TExitThreadProc = void(WINAPI*)(DWORD);
using TExitThreadEvent = void (*)(DWORD);
using TResumeThreadProc = DWORD(WINAPI*)(HANDLE);
inline constinit std::atomic<TCreateThreadEvent> EventCreateThread{nullptr};
inline constinit std::atomic<TExitThreadEvent> EventExitThread{nullptr};
inline constinit std::atomic<TResumeThreadProc> EventResumeThread{nullptr};
inline constinit std::atomic<TCreateThreadProc> NextCreateThread{nullptr};
inline constinit std::atomic<TExitThreadProc> NextExitThread{nullptr};

// The stubs placed in the import slots.
HANDLE WINAPI CreateThreadHook(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                               LPVOID parameter, DWORD flags, LPDWORD threadID);
DWORD WINAPI ResumeThreadHook(HANDLE thread);
void WINAPI ExitThreadHook(DWORD exitCode);
// The manager's handlers behind them.
HANDLE CreateThreadHandler(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadID, void* caller);
void ExitThreadHandler(DWORD exitCode);

// Unit functions.
void InitThreadsManager();
// The data of a thread (0 or the caller: answered from its TLS slot once known).
TEmberThreadData* GetThreadData(DWORD threadID);
// Under the threads lock: class and name of the thread's data; unchanged without data.
void GetThreadClassAndName(DWORD threadID, std::u16string& className, std::u16string& name);
// Under the threads lock: the creator's return addresses; False without data.
bool GetThreadCreatorAddresses(DWORD threadID, TCreatorAddresses& addresses);
// What a call stack shows of a thread, read under the threads lock.
struct TThreadStackFacts {
    DWORD ParentID = 0;
    int Priority = 0;
    std::u16string ClassName;
    std::u16string Name;
    std::u16string IDStr;
    void* CallerAddress = nullptr;
    TCreatorAddresses Creators{};
};
// False without data.
bool GetThreadStackFacts(DWORD threadID, TThreadStackFacts& facts);
// References to every registered thread's data, taken under the lock.
TEmberThreadDataList GetThreadDataList();
void LockThreads();
void UnlockThreads();
// The thread list's lock (re-entrant) for a scope.
class TThreadListLock {
public:
    TThreadListLock() { LockThreads(); }
    ~TThreadListLock() { UnlockThreads(); }
    TThreadListLock(const TThreadListLock&) = delete;
    TThreadListLock& operator=(const TThreadListLock&) = delete;
};
bool IsEmberLogActiveInThread(DWORD threadID);
void SetEmberLogStateInThread(DWORD threadID, bool active);
// The query hook of the facility: works with and without a manager.
bool CustomHandler(std::uint32_t threadID);
bool IsThreadNameException(DWORD code, DWORD flags, DWORD argumentCount);
bool IsDebugStringException(DWORD code, DWORD flags, DWORD argumentCount);

// The unit's steps: the default state at start; at the end the calling
// thread's memory-map cache released, the hooks set to the handlers that work
// without a manager, and the manager freed.
void EThreadsManagerStart();
void EThreadsManagerStop();
inline constexpr TUnitEntry kEThreadsManagerUnit{"EThreadsManager", &EThreadsManagerStart, &EThreadsManagerStop,
                                                 u"EThreadsManager.Init", u"EThreadsManager.Done"};

}  // namespace tolvane::errorreport
