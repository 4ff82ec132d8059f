// The platform-free decisions of the exception manager (unit
// EExceptionManager): whether two captures are one exception, which
// debugger notifications never become information objects, the per-thread
// cache of memory-region queries that the readable and executable tests
// use while an exception is examined, and the processing of one exception
// (the handled rule, filters, counting, auto-crash detection, the hand-over
// to the dialogs and the failures). The Win32 manager
// (win/EExceptionManagerWin) applies them to the real process; tests feed
// them recorded region layouts and a recording processing door.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "EClassesFilters.h"
#include "ELowLevelMemory.h"
#include "ETypes.h"
#include "Exception.h"
#include "TObject.h"

namespace tolvane::errorreport {

// How the end of an exception object is noticed.
enum class TExceptionNotifyMode : std::uint8_t { emUnknown, emFull, emHook, emD2009, emNull };

// The debugger's notifications that never make an information object: the
// thread-naming exception (4 parameters, 3 in the 64-bit form), the ANSI
// debug-output exception (2 parameters) and the wide one that
// OutputDebugStringW raises first (4 parameters).
inline constexpr std::uint32_t kThreadNameExceptionCode = 0x406D1388;
inline constexpr std::uint32_t kDebugStringExceptionCode = 0x40010006;
inline constexpr std::uint32_t kWideDebugStringExceptionCode = 0x4001000A;
bool IsDebuggerNotification(std::uint32_t code, std::uint32_t parameterCount) noexcept;

// The exception code of a data record (0 without a record).
std::uint32_t ExceptionDataCode(const TExceptionData& data) noexcept;
// What the same-exception test compares, kept per thread without the texts.
struct TSameExceptionKey {
    const void* Mark = nullptr;
    const void* ReaderClass = nullptr;
    const void* Object = nullptr;
    std::uintptr_t Address = 0;
    std::uint32_t ThreadID = 0;
    std::uint32_t Code = 0;
};
TSameExceptionKey SameExceptionKey(const TExceptionData& data) noexcept;
// One exception seen twice: the same mark; else the same reader class and
// object; else the same address, thread and exception code.
bool IsSameException(const TSameExceptionKey& a, const TSameExceptionKey& b) noexcept;
bool IsSameException(const TExceptionData& a, const TExceptionData& b) noexcept;

// How many of Len bytes from P lie in committed regions whose protection
// has a bit of Mask, following region after region; 0 as soon as one
// region fails, for Len 0 and for P at or below the first page. Never
// more than Len.
std::size_t AccessibleRangeSize(const TAddressSpace& space, std::uintptr_t p, std::size_t len,
                                std::uint32_t mask) noexcept;

// The cache of one thread: region answers kept sorted by base address, so
// that one exception's many memory tests query each region once. A failed
// query is kept as a one-byte region without access.
class TMemoryMap : public TObject {
    TOLVANE_CLASS(TMemoryMap, TObject)

public:
    struct TEntry {
        std::uintptr_t Base = 0;
        std::uintptr_t Size = 0;
        std::uint32_t Protect = 0;  // 0: not committed
    };

    explicit TMemoryMap(const TAddressSpace& space) : FSpace(space) {}

    // How many of Size bytes from Address lie in committed regions whose
    // protection has a bit of Attributes, up to the first region that has
    // none (never more than Size; 0 at or below the first page), answered
    // from the cache where it can.
    std::size_t GetValidAddr(std::uintptr_t address, std::size_t size, std::uint32_t attributes);
    const std::vector<TEntry>& Cache() const noexcept { return FCache; }

private:
    // The entry that holds Address (queried and inserted when missing).
    const TEntry& Region(std::uintptr_t address);

    const TAddressSpace& FSpace;
    std::vector<TEntry> FCache;
};

// ---- the processing of one exception ----

class TEmberExceptionInfo;
class TEmberModuleOptions;

// The times of the last counted exceptions, a ring whose length is the
// auto-crash number; emptied by every auto crash.
struct TExceptionTimesRing {
    std::vector<double> Times;  // date-time values, 0 for an unused slot
    std::int32_t Start = 0;
    std::int32_t End = 0;
};

// Whole minutes (truncated) between two date-time values, counted in
// milliseconds; negative for values that are no time at all.
double WholeMinutesBetween(double a, double b) noexcept;

// Counts an exception at Time in a ring of Number slots. True (and the ring
// emptied) when the oldest of the last Number times is at most Minutes
// whole minutes before Time: an auto crash. A Number below 1 detects
// nothing.
bool AddExceptionTime(TExceptionTimesRing& ring, double time, std::int32_t number, std::int32_t minutes);

// Applies a matching filter to the exception: message, dialog type,
// terminate button, expected context, address and bug identifier; the
// filter's handler type is the answer.
TFilterHandlerType ApplyFilter(const TEmberExceptionFilter& filter, TEmberExceptionInfo& info);

// The index of the filter of the exception's options that matches it (-1
// for none). The exception object takes part only when the exception's
// reader accepts it as one of its kind.
std::int32_t FindExceptionFilter(TEmberExceptionInfo& info);

// What the processing asks of the manager and the system: the manager's
// module options, the unhandled count, the auto-crash ring under the
// facility's lock, the information object of a failure, the dialogs and
// the debug output. The Win32 manager answers for the real process; tests
// record.
class IExceptionProcessing {
public:
    virtual ~IExceptionProcessing() = default;
    // The options of the manager's module (nil: the defaults).
    virtual TEmberModuleOptions* ManagerOptions() = 0;
    // The next unhandled-exception number (a locked increment).
    virtual std::int32_t NextUnhandledNumber() = 0;
    // AddExceptionTime on the manager's ring under the facility's lock.
    virtual bool CountExceptionTime(double time, std::int32_t number, std::int32_t minutes) = 0;
    virtual bool RunsInsideIDE() = 0;
    // Marks Failed the information object of an exception that ended the
    // processing, when there is one; never raises.
    virtual void MarkFailed(const Exception& failure) noexcept = 0;
    // The dialogs' entry.
    virtual void RunExceptionDialog(TEmberExceptionInfo& info, bool force, bool restartOrTerminate,
                                    TResponse& response) = 0;
    virtual void DebugDumpString(std::u16string_view text) = 0;
};

// The manager's Handle: "not handled" without an exception or, when
// activation is respected, while handling is off in the calling thread;
// otherwise ProcessException with handling switched off in the calling
// thread meanwhile. Only objects that are not of the root exception class
// pass on.
TResponse HandleException(IExceptionProcessing& door, TEmberExceptionInfo* info, bool handled,
                          bool respectActivation);
// Decides whether the exception is reported (handled rule, handle-request
// handlers, filters), counts it, detects an auto crash, marks it processed
// and hands it to the dialogs. Failures become the response: EAbort 0x800704C7,
// any other root-class exception 0x8000FFFF with its message (and an OS
// error's code); a failure code other than "not handled" and "cancelled"
// marks the exception Failed and leaves a debug line.
void ProcessException(IExceptionProcessing& door, TEmberExceptionInfo& info, bool handled, bool respectActivation,
                      TResponse& response);

}  // namespace tolvane::errorreport
