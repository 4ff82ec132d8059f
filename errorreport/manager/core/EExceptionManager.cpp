/*
 * Takes one exception from the first check through the filters to the dialog, and reports the
 * outcome in a TResponse. HandleException guards the entry; ProcessException looks for a filter,
 * has ApplyFilter write it into the exception's info and options, and reaches the dialog and the
 * counters through the door it is given. A ring of exception times, owned by the caller, tells
 * when too many came within a few minutes. Beside this path stand the keys that tell whether two
 * exceptions are the same one, and two measures of how much memory at an address has a wanted
 * protection.
 */
#include "EExceptionManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "EClassesOptions.h"
#include "EDebugInfo.h"
#include "EDialogChain.h"
#include "EEvents.h"
#include "EException.h"
#include "EExceptionInfo.h"
#include "ESend.h"
#include "Format.h"
#include "HandlingOffScope.h"

namespace tolvane::errorreport {

namespace {

constexpr std::uintptr_t kFirstPage = 4096;
constexpr std::u16string_view kUnit = u"EExceptionManager";

TResponse ResponseOf(std::int32_t sendResult) {
    TResponse response;
    response.SendResult = sendResult;
    return response;
}

// Failure codes other than "not handled" and "cancelled".
bool IsFailureCode(std::int32_t sendResult) noexcept {
    // Results are signed, so a code with its top bit set is negative. ProcessException marks the
    // exception failed and writes a dump line for these alone.
    return sendResult < 0 && sendResult != kSendNotHandled && sendResult != kSendCancelled;
}

}  // namespace

// The parameter count is tested along with the code, so an exception that merely shares the code
// is not taken for a notice. The thread-name form with 3 parameters counts in 64-bit builds only.
bool IsDebuggerNotification(std::uint32_t code, std::uint32_t parameterCount) noexcept {
    switch (code) {
    case kThreadNameExceptionCode:
        return parameterCount == 4 || (sizeof(void*) == 8 && parameterCount == 3);
    case kDebugStringExceptionCode:
        return parameterCount == 2;
    case kWideDebugStringExceptionCode:
        return parameterCount == 4;
    default:
        return false;
    }
}

std::uint32_t ExceptionDataCode(const TExceptionData& data) noexcept {
    if (!data.ExceptionRecord) return 0;
    // The code is the record's first field in every layout.
    std::uint32_t code = 0;
    // Copied by bytes, so that neither the record's type nor its alignment matters.
    std::memcpy(&code, data.ExceptionRecord, sizeof code);
    return code;
}

// Reads the code out of the record now, so comparing two keys later does not touch the record.
TSameExceptionKey SameExceptionKey(const TExceptionData& data) noexcept {
    TSameExceptionKey key;
    key.Mark = data.ExceptionMark;
    key.ReaderClass = data.ExceptionReaderClass;
    key.Object = data.ExceptionObject;
    key.Address = data.ExceptionAddress;
    key.ThreadID = data.ExceptionThreadID;
    key.Code = ExceptionDataCode(data);
    return key;
}

// Any one of three proofs is enough: the same mark, the same object under the same reader class,
// or the same address, thread and code. Null marks, readers and objects and a zero address prove
// nothing, so two empty keys are not the same exception.
bool IsSameException(const TSameExceptionKey& a, const TSameExceptionKey& b) noexcept {
    if (a.Mark && a.Mark == b.Mark) return true;
    if (a.ReaderClass && a.ReaderClass == b.ReaderClass && a.Object && a.Object == b.Object) return true;
    return a.Address != 0 && a.Address == b.Address && a.ThreadID == b.ThreadID && a.Code == b.Code;
}

bool IsSameException(const TExceptionData& a, const TExceptionData& b) noexcept {
    return IsSameException(SameExceptionKey(a), SameExceptionKey(b));
}

// All or nothing: one region in the range that is not committed or lacks the protection makes the
// answer 0, where TMemoryMap::GetValidAddr would give the part before it. A full range gives len.
std::size_t AccessibleRangeSize(const TAddressSpace& space, std::uintptr_t p, std::size_t len,
                                std::uint32_t mask) noexcept {
    if (len == 0 || p <= kFirstPage) return 0;
    std::size_t total = 0;
    std::uintptr_t at = p;
    while (total < len) {
        TRegionInfo info;
        if (!space.QueryRegion(at, info)) return 0;
        if (info.State != kMemCommit || (info.Protect & mask) == 0) return 0;
        const std::uintptr_t end = info.BaseAddress + info.RegionSize;
        // The first test also catches a region whose end wraps at the top of the address space;
        // without it the loop might not move forward.
        if (end <= at || info.BaseAddress > at) return 0;  // a record that does not hold At
        total += end - at;
        at = end;
    }
    return std::min(total, len);
}

// Answers from the cache where it can and asks the system otherwise. A new entry is inserted into
// the list, which may move the others, so a returned reference is good only until the next call.
const TMemoryMap::TEntry& TMemoryMap::Region(std::uintptr_t address) {
    // The entry with the greatest base not above Address.
    auto after = std::upper_bound(FCache.begin(), FCache.end(), address,
                                  [](std::uintptr_t a, const TEntry& e) { return a < e.Base; });
    if (after != FCache.begin()) {
        const TEntry& candidate = *(after - 1);
        // Base is not above address here, so the subtraction cannot wrap, while Base + Size could.
        if (address - candidate.Base < candidate.Size) return candidate;
    }
    TEntry entry;
    TRegionInfo info;
    if (FSpace.QueryRegion(address, info) && info.BaseAddress <= address &&
        address - info.BaseAddress < info.RegionSize) {
        entry.Base = info.BaseAddress;
        entry.Size = info.RegionSize;
        // Memory that is not committed is stored with protection 0, which matches no attribute
        // mask.
        entry.Protect = info.State == kMemCommit ? info.Protect : 0;
    } else {
        // A failed query says nothing about the neighbouring addresses, so the entry covers this
        // one byte.
        entry.Base = address;
        entry.Size = 1;
    }
    // A region answered now may begin below an entry made of an earlier
    // failed query: keep the list sorted by base.
    after = std::upper_bound(FCache.begin(), FCache.end(), entry.Base,
                             [](std::uintptr_t a, const TEntry& e) { return a < e.Base; });
    return *FCache.insert(after, entry);
}

// Answers how many bytes from address on have one of the attributes, up to size. With size 0x200
// at 0x2F00 and a fitting region that ends at 0x3000, followed by one that does not fit, the
// answer is 0x100. The protection is the one seen when the entry was cached.
std::size_t TMemoryMap::GetValidAddr(std::uintptr_t address, std::size_t size, std::uint32_t attributes) {
    if (size == 0 || address <= kFirstPage) return 0;
    std::size_t total = 0;
    std::uintptr_t at = address;
    while (total < size) {
        const TEntry& entry = Region(at);
        if ((entry.Protect & attributes) == 0) break;
        const std::uintptr_t end = entry.Base + entry.Size;
        if (end <= at) break;  // the top of the address space
        total += end - at;
        at = end;
    }
    return std::min(total, size);
}

// ---- the processing of one exception ----

double WholeMinutesBetween(double a, double b) noexcept {
    // Times are in days, hence the 86400000 milliseconds. Rounding to whole milliseconds comes
    // before the floor, or a difference of one minute that a double holds as slightly less would
    // count as 0. 90 seconds give 90000 and so 1 minute.
    const double milliseconds = std::nearbyint(std::fabs(a - b) * 86400000.0);
    if (!std::isfinite(milliseconds)) return -1;
    return std::floor(milliseconds / 60000.0);
}

// Stores the time and answers whether the last number exceptions, this one included, lie within
// the given minutes. With number 3 and an empty ring, the first two calls find an unused slot and
// answer false; the third compares its time with the first one's, the fourth with the second
// one's.
bool AddExceptionTime(TExceptionTimesRing& ring, double time, std::int32_t number, std::int32_t minutes) {
    if (number < 1) return false;
    const auto length = [&ring] { return static_cast<std::int32_t>(ring.Times.size()); };
    if (length() < number) {
        ring.Times.resize(static_cast<std::size_t>(number), 0.0);
        ring.Start = 0;
        ring.End = 0;
        ring.Times[0] = time;
    } else {
        ring.End = ring.End + 1 >= length() ? 0 : ring.End + 1;
        // The ring is full: the newest time is about to overwrite the oldest, so Start moves on by
        // one.
        if (ring.End == ring.Start) ring.Start = ring.Start + 1 >= length() ? 0 : ring.Start + 1;
        ring.Times[static_cast<std::size_t>(ring.End)] = time;
    }
    // Goes back number - 1 slots from the newest. With End 0, number 3 and 3 slots this is -2,
    // which wraps to slot 1.
    std::int32_t oldest = ring.End - number + 1;
    if (oldest < 0) oldest += length();
    const double first = ring.Times[static_cast<std::size_t>(oldest)];
    // Zero marks a slot not yet filled, so fewer than number exceptions have been seen.
    if (first == 0) return false;
    const double span = WholeMinutesBetween(first, time);
    // A span of exactly minutes still counts; -1 stands for times that give no finite difference.
    if (span < 0 || span > minutes) return false;
    // Emptied on a hit, so the next one again needs number new exceptions.
    ring = TExceptionTimesRing{};
    return true;
}

// Writes the filter's settings into the exception and its options, and returns the handler type
// for ProcessException to act on. Empty texts and zero numbers leave the exception's values as
// they are.
TFilterHandlerType ApplyFilter(const TEmberExceptionFilter& filter, TEmberExceptionInfo& info) {
    if (!filter.ExceptionMessage.empty()) info.SetExceptionMessage(info.ExpandVariables(filter.ExceptionMessage));
    TEmberModuleOptions& options = info.Options();
    // A single space means "leave the dialog type alone"; an empty type is a value and is set.
    if (filter.DialogType != u" ") options.SetString(u"ExceptionDialogType", filter.DialogType);
    switch (filter.ActionType) {
    case fatNone:
        options.SetInt(u"TerminateBtnOperation", tbNone);
        break;
    case fatTerminate:
        options.SetInt(u"TerminateBtnOperation", tbTerminate);
        break;
    case fatRestart:
        options.SetInt(u"TerminateBtnOperation", tbRestart);
        break;
    case fatUnchanged:
        break;
    default:
        AssertionFailure(kUnit, 1347);
    }
    if (filter.ExpectedContext != 0) info.SetExpectedContext(filter.ExpectedContext);
    if (!filter.ExpectedURL.empty()) info.SetExpectedURL(filter.ExpectedURL);
    if (filter.ExpectedBugID != 0) info.SetBugID(filter.ExpectedBugID);
    return filter.HandlerType;
}

// The object is passed on only if its reader class confirms it; otherwise the search goes on with
// null, by class name and address. ProcessException takes a negative index as no match.
std::int32_t FindExceptionFilter(TEmberExceptionInfo& info) {
    const void* object = nullptr;
    if (info.ExceptionObject() && info.Reader()) {
        const TExceptionReaderClass readerClass = info.Reader()->ReaderClass();
        try {
            if (readerClass && readerClass->CheckAndCreateObject &&
                readerClass->CheckAndCreateObject(reinterpret_cast<std::uintptr_t>(info.ExceptionObject()),
                                                  info.Address(), nullptr))
                object = info.ExceptionObject();
        } catch (...) {
            // A check that fails on the object is a refusal, as in the
            // readers' own selection.
        }
    }
    return info.Options().ExceptionsFilters().FindException(info.ExceptionClass(), info.Handled(), info.Address(),
                                                            object, &FindLocationInfo);
}

TResponse HandleException(IExceptionProcessing& door, TEmberExceptionInfo* info, bool handled,
                          bool respectActivation) {
    if (!info || (respectActivation && !IsHandlingActiveInCurrentThread())) return ResponseOf(kSendNotHandled);
    TResponse response;
    // Lives until the return, so it spans the whole of ProcessException.
    const environment::THandlingOffScope handlingOff;
    ProcessException(door, *info, handled, respectActivation, response);
    return response;
}

// The early returns leave before the failure report at the end. Exceptions other than EAbort and
// Exception are not caught here and reach the caller of HandleException.
void ProcessException(IExceptionProcessing& door, TEmberExceptionInfo& info, bool handled, bool respectActivation,
                      TResponse& response) {
    try {
        info.SetHandled(handled);
        bool force = !respectActivation;
        // A handled exception that needs no dialog stops here, before the handle request and the
        // filters are asked; an unhandled one always goes on.
        if (info.Handled() && !MustShowDialog(info, force)) {
            response = ResponseOf(kSendNotHandled);
            return;
        }
        if (!DoHandleRequest(&info)) {
            response = ResponseOf(kSendNotHandled);
            return;
        }
        const std::int32_t index = FindExceptionFilter(info);
        if (index >= 0) {
            // A matching filter takes the force away, so the second MustShowDialog below may
            // answer differently from the first.
            force = false;
            // A copy, because ApplyFilter changes the very options that hold the filters.
            const TEmberExceptionFilter filter = info.Options().ExceptionsFilters().Item(index);
            switch (ApplyFilter(filter, info)) {
            case fhtNone:
                response = ResponseOf(kSendOK);
                return;
            case fhtRTL:
                response = ResponseOf(kSendNotHandled);
                return;
            case fhtEmberLog:
                break;
            default:
                AssertionFailure(kUnit, 1416);
            }
        }
        bool autoCrash = false;
        if (MustShowDialog(info, force)) {
            info.SetUnhandledExceptionNumber(door.NextUnhandledNumber());
            TEmberModuleOptions& options = info.Options();
            // The exception's own options decide whether to count at all, the manager's give the
            // limits, with 10 exceptions in 1 minute when there is no manager. If one of the
            // conditions fails, the time is not recorded.
            if (options.GetInt(u"AutoCrashOperation") != tbNone && options.GetInt(u"AutoCrashNumber") > 1 &&
                !door.RunsInsideIDE()) {
                TEmberModuleOptions* manager = door.ManagerOptions();
                const std::int32_t number = manager ? manager->GetInt(u"AutoCrashNumber") : 10;
                const std::int32_t minutes = manager ? manager->GetInt(u"AutoCrashMinutes") : 1;
                autoCrash = door.CountExceptionTime(info.Time(), number, minutes);
            }
        }
        info.SetProcessed(true);
        // Called even when MustShowDialog said no; the processed mark is set before it, so it
        // stays if the dialog throws.
        door.RunExceptionDialog(info, force, autoCrash, response);
    } catch (const EAbort& abort) {
        // An abort ends as cancelled, which IsFailureCode leaves out: no failed mark on the info
        // and no dump line.
        door.MarkFailed(abort);
        response = ResponseOf(kSendCancelled);
    } catch (const Exception& failure) {
        door.MarkFailed(failure);
        response = ResponseOf(kSendFailed);
        response.ErrorMessage = failure.Message();
        if (const auto* os = dynamic_cast<const EOSError*>(&failure))
            response.ErrorCode = static_cast<std::int32_t>(os->ErrorCode());
    }
    // Stands after the handlers to cover both a caught exception and a failure code that the
    // dialog itself put into the response.
    if (IsFailureCode(response.SendResult)) {
        info.SetFailed(true);
        door.DebugDumpString(Format(u"ProcessException failed: %.8x, code: %d, message: %s",
                                    static_cast<std::uint32_t>(response.SendResult), response.ErrorCode,
                                    response.ErrorMessage.view()));
    }
}

}  // namespace tolvane::errorreport
