// The exception manager (unit EExceptionManager): turns what the hooks, the
// hang detection, the host interface and the program hand it (raw data, an
// exception object with its address, an OS record) into one
// TEmberExceptionInfo per exception, keeps each alive while its exception
// lives, remembers the last one of the process and of every thread, builds
// the call stacks (other threads' too), answers the readable and executable
// memory tests from a per-thread region cache while an exception is
// examined, and fills the six manager entry hooks of the foundation.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "EClassesBase.h"
#include "EClassesFilters.h"
#include "ECallStack.h"
#include "EException.h"
#include "EExceptionManager.h"
#include "ETypes.h"
#include "ExceptionLog7Win.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The runtime's error of a class cast that the object does not answer.
TOLVANE_EXCEPTION(EInvalidCast, Exception);

// The id of the hang-detection thread while it exists (0 otherwise), set by
// the hang detection for the thread it made: its stack is never shown among
// the other threads, whatever class runs it.
inline constinit std::atomic<std::uint32_t> HangDetectionThreadID{0};
// The id of the thread that watches an overflow's report on the overflowed
// thread's own stack while it exists (0 otherwise; EExceptionHookOverflowWatch.h):
// never shown among the other threads either.
inline constinit std::atomic<std::uint32_t> OverflowWatchThreadID{0};

class TExceptionManager : public TCheckedInterfacedObject {
    TOLVANE_CLASS(TExceptionManager, TCheckedInterfacedObject)

public:
    TExceptionManager();
    ~TExceptionManager() override;

    // The facility's global critical section.
    static void Lock() noexcept;
    static void Unlock() noexcept;

    // ---- information objects (nil: skipped, inactive or nothing to go on) ----
    TEmberExceptionInfo* Info(const TExceptionData& data, bool forcedNew, bool respectActivation);
    TEmberExceptionInfo* Info(const void* object, const void* address, bool forcedNew, bool respectActivation);
    // A thrown C++ object with the type its throw recorded (nil: unknown):
    // the type names an object of another module's C++ runtime, which this
    // module's runtime cannot tell by itself.
    TEmberExceptionInfo* Info(const void* object, const std::type_info* type, const void* address, bool forcedNew,
                              bool respectActivation);
    TEmberExceptionInfo* Info(const TObject* object, const void* address, bool forcedNew, bool respectActivation);
    // For an object raised on behalf of code further up the calling thread's
    // stack (a request the memory filter refused): the walk starts at
    // StackPoint, where that code's frames begin, so that none of the
    // reporter's own frames, nor the copies of return addresses they hold,
    // can take the place of the faulting code's frames.
    TEmberExceptionInfo* Info(const TObject* object, const void* address, std::uintptr_t stackPoint, bool forcedNew,
                              bool respectActivation);
    TEmberExceptionInfo* Info(const EXCEPTION_RECORD& record, const CONTEXT* context, bool forcedNew,
                              bool respectActivation);
    TEmberExceptionInfo* Info(const EXCEPTION_POINTERS& pointers, bool forcedNew, bool respectActivation);

    // ---- handling: without a manager, an input or (respected) activation
    // the response is "not handled" ----
    TResponse Handle(TEmberExceptionInfo* info, bool handled, bool respectActivation);
    TResponse Handle(const TExceptionData& data, bool handled, bool respectActivation);
    TResponse Handle(const void* object, const void* address, bool handled, bool respectActivation);
    TResponse Handle(const void* object, const std::type_info* type, const void* address, bool handled,
                     bool respectActivation);
    TResponse Handle(const TObject* object, const void* address, bool handled, bool respectActivation);
    TResponse Handle(const EXCEPTION_RECORD& record, const CONTEXT* context, bool handled, bool respectActivation);
    TResponse Handle(const EXCEPTION_POINTERS& pointers, bool handled, bool respectActivation);

    // ---- convenience ----
    TResponse ShowLastExceptionData();
    TResponse StandardEmberNotify(const TObject* object, const void* address);
    TResponse StandardEmberError(std::u16string_view error);
    void ClearLastException();
    void ClearThreadExceptions();

    // ---- internal operations of the processing, hooks and reports ----
    void SetCurrentException(TEmberExceptionInfo* info, bool respectActivation);
    void DeleteException(TEmberExceptionInfo* info);
    void ExtractException(TObject* object);
    bool ExceptionObjectDestroyed(const void* object, TEmberExceptionInfo* info);
    // The caller owns the list. Replay: the raw frames of the exception's
    // stack taken when its object was made (nil: the stack is walked now).
    TOwnedStackList BuildExceptionCallStack(TExceptionData& data, const TRecordedTraces* replay = nullptr);
    bool IsSafeCallContext();
    // Hooks the runtime's safecall routine (_HandleAutoException): an
    // exception that ends there reaches ExceptionObjectDestroyed as a
    // safecall exception before the routine answers E_UNEXPECTED. Once per
    // process; the manager's destruction removes it. False when the
    // routine cannot be hooked.
    bool HookSafeCallRoutine();
    void CaptureSynchronizeCaller(const TExceptionData& data, TEmberExceptionInfo* info);
    // The frames of a C++ exception that another module threw, walked at
    // its first chance from the context of its throw (Site, in the calling
    // thread) while the unwinding has not reused them yet: the information
    // object that this thread makes for Object afterwards shows them as its
    // call stack. One per thread; the thread's next such throw replaces it.
    void RecordOtherModulesThrow(const void* object, const CONTEXT& site);
    bool ShouldSkipException(const TExceptionData& data, bool respectActivation);

    // ---- state ----
    TExceptionNotifyMode Mode() const noexcept { return FMode; }
    void SetMode(TExceptionNotifyMode mode) noexcept { FMode = mode; }
    bool DeferredCallStacks() const noexcept { return FDeferredCallStacks; }
    void SetDeferredCallStacks(bool value) noexcept { FDeferredCallStacks = value; }
    TEmberExceptionInfo* LastException() const noexcept;
    TEmberExceptionInfo* LastThreadException() const noexcept;
    std::int32_t ExceptionCount() const noexcept { return FCount.load(); }
    std::int32_t UnhandledExceptionCount() const noexcept { return FUCount.load(); }
    std::atomic<std::int32_t>& UnhandledCounter() noexcept { return FUCount; }
    // The auto-crash ring; read and written under the global lock only.
    TExceptionTimesRing& ExceptionTimes() noexcept { return FExceptionTimes; }
    std::int32_t Count() const;
    TEmberExceptionInfo* Items(std::int32_t index) const;
    HMODULE CreatorModule() const noexcept { return FCreatorModule; }

private:
    TEmberExceptionInfo* InfoFromData(const TExceptionData& data, bool forcedNew, bool respectActivation,
                                      bool startScope);
    TEmberExceptionInfo* NewExceptionInfo(const TExceptionData& data);
    // Stack: the built stack (copied), TEmberExceptionInfo::NoCallStackYet,
    // or nil for a stack the object builds now.
    TEmberExceptionInfo* CreateExceptionInfo(const TExceptionData& data, const TEmberBaseStackList* stack);
    // Fills Data from an object (of a known type or nil) raised at
    // Address, or from a record with an optional context.
    void DataFromObject(const void* object, const std::type_info* type, const void* address, TExceptionData& data);
    TEmberExceptionInfo* ObjectInfo(const void* object, const std::type_info* type, const void* address,
                                    std::uintptr_t stackPoint, bool forcedNew);
    void DataFromRecord(const EXCEPTION_RECORD& record, const CONTEXT* context, TExceptionData& data);
    void DataFromReader(const void* address, TExceptionData& data, const TExceptionReader* reader);
    // Other threads' stacks appended to List.
    void AddOtherThreads(TEmberBaseStackList& list, const TExceptionData& data);
    std::int32_t IndexOf(const TEmberExceptionInfo* info) const;
    // Under the global lock: the objects of threads that ended since.
    void DeleteEndedThreadsExceptions();
    static std::uint32_t AllowedMethods();
    // The raw frames of a deferred object's stack, taken when it is made.
    struct TRawStack {
        explicit TRawStack(std::size_t capacity) : Traces(capacity) {}
        TRecordedTraces Traces;
    };
    // Whether RecordRawStack records the data's stack (its own thread's).
    static bool CanRecordRawStack(const TExceptionData& data);
    void RecordRawStack(const TEmberExceptionInfo* info, const TExceptionData& data);
    // The calling thread's frames unwound one by one (from the data's
    // context while its frames are in place, else from the routine that
    // called the one whose frame address Frame is), with room for Extra
    // more; nil when the data is of another thread or the walk cannot start.
    static std::unique_ptr<TRawStack> UnwindRawStack(const TExceptionData& data, const void* frame,
                                                     std::size_t extra);
    std::unique_ptr<TRawStack> TakeRawStack(const void* info);
    // The calling thread's frames of another module's throw of Object.
    std::unique_ptr<TRawStack> TakeOtherModulesThrow(const void* object);
    struct TThrownStack {
        DWORD ThreadID;
        const void* Object;
        std::unique_ptr<TRawStack> Raw;
    };

    std::atomic<std::int32_t> FCount{0};
    std::atomic<std::int32_t> FUCount{0};
    TExceptionNotifyMode FMode = TExceptionNotifyMode::emUnknown;
    HMODULE FCreatorModule = nullptr;
    std::vector<TEmberExceptionInfo*> FExceptions;  // owned
    TExceptionTimesRing FExceptionTimes;  // under the global lock
    bool FDeferredCallStacks = false;
    std::vector<std::pair<const void*, std::unique_ptr<TRawStack>>> FRawStacks;  // under the global lock
    std::vector<TThrownStack> FThrownStacks;  // under the global lock
    // Ended threads whose objects are still listed, with the number of
    // each one's last exception; under the global lock.
    struct TEndedThreadExceptions {
        DWORD ThreadID;
        std::int32_t LastNumber;
    };
    std::vector<TEndedThreadExceptions> FEndedThreads;
};

// The module's manager; nil before the unit's start and after its stop.
TExceptionManager* GetExceptionManager() noexcept;

// The exception information the calling thread's memory tests see: an
// open scope caches region answers in a TMemoryMap until it is released.
bool ManagerReadableMemoryTest(std::uintptr_t& slot, const void* p, std::size_t len);
bool ManagerExecutableMemoryTest(std::uintptr_t& slot, const void* p, std::size_t len);

// The information object an exception object carries (its memory block's
// user pointer, or the stack information of a root exception), checked by
// its identity GUID; nil for anything else.
TEmberExceptionInfo* ExceptionInfoOfObject(const void* object);

void EExceptionManagerStart();
void EExceptionManagerStop();
// The manager's unit error handler reports a failing step of every later
// unit with its location and call stack.
inline constexpr TUnitEntry kEExceptionManagerUnit{"EExceptionManager",         &EExceptionManagerStart,
                                                   &EExceptionManagerStop,      u"EExceptionManager.Init",
                                                   u"EExceptionManager.Done",   &ExceptionInfoInstallHandler,
                                                   &ExceptionInfoRestoreHandler};

}  // namespace tolvane::errorreport
