#include "EReportNesting.h"

#include <windows.h>

#include <atomic>

#include "EBase.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

// The innermost report of the thread, and its loop level.
constinit TTlsSlot gReportSlot;
constinit TTlsSlot gLoopLevelSlot;

// The reporting threads' records, one word each, changed as a whole: the
// thread ID (0: free) and its running reports. A record stays with its
// thread after its reports end, until a thread finds none of its own and no
// free one and takes a record of a thread that reports nothing now.
constexpr std::uint64_t RecordOf(std::uint32_t id, std::uint32_t depth) noexcept {
    return (std::uint64_t{id} << 32) | depth;
}
constexpr std::uint32_t IdOf(std::uint64_t record) noexcept { return static_cast<std::uint32_t>(record >> 32); }
constexpr std::uint32_t DepthOf(std::uint64_t record) noexcept { return static_cast<std::uint32_t>(record); }

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
constexpr std::size_t kReportRecords = 64;
constinit std::atomic<std::uint64_t> gReportRecords[kReportRecords] = {};

// A record's word. A 32-bit process loads a 64-bit atomic through the x87,
// whose state is the host's (registers left in MMX use, the invalid
// operation unmasked); there it is read with the locked compare and
// exchange that changes records, which writes back what it read.
std::uint64_t ReadRecord(std::atomic<std::uint64_t>& record) noexcept {
    if constexpr (sizeof(void*) < sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        record.compare_exchange_strong(word, 0);
        return word;
    } else {
        return record.load();
    }
}

// Takes the first record that Accept accepts for one more report of Id;
// Raced is set when another thread changed a record meanwhile.
template <class TAccept>
bool TakeRecord(std::uint32_t id, TAccept accept, bool& raced) noexcept {
    for (std::atomic<std::uint64_t>& record : gReportRecords) {
        std::uint64_t word = ReadRecord(record);
        if (!accept(word)) continue;
        const std::uint64_t taken = IdOf(word) == id ? word + 1 : RecordOf(id, 1);
        if (record.compare_exchange_strong(word, taken)) return true;
        raced = true;
    }
    return false;
}

// One more running report of Id in its own record, a free one, or one
// whose thread reports nothing now (in this order); False when every record
// is taken by a running report.
bool BeginReportOf(std::uint32_t id) noexcept {
    for (;;) {
        bool raced = false;
        if (TakeRecord(id, [id](std::uint64_t word) { return IdOf(word) == id && DepthOf(word) != ~0u; }, raced) ||
            TakeRecord(id, [](std::uint64_t word) { return word == 0; }, raced) ||
            TakeRecord(id, [](std::uint64_t word) { return DepthOf(word) == 0; }, raced))
            return true;
        if (!raced) return false;
    }
}

// One running report of Id less.
void EndReportOf(std::uint32_t id) noexcept {
    for (;;) {
        bool raced = false;
        for (std::atomic<std::uint64_t>& record : gReportRecords) {
            std::uint64_t word = ReadRecord(record);
            if (IdOf(word) != id || DepthOf(word) == 0) continue;
            if (record.compare_exchange_strong(word, word - 1)) return;
            raced = true;
        }
        if (!raced) return;
    }
}

}  // namespace

TThreadReportMark::TThreadReportMark(std::uint32_t threadID) noexcept
    : FThreadID(threadID), FMarked(threadID != 0 && BeginReportOf(threadID)) {}

TThreadReportMark::~TThreadReportMark() {
    if (FMarked) EndReportOf(FThreadID);
}

bool ThreadReports(std::uint32_t threadID) noexcept {
    if (threadID == 0) return false;
    for (std::atomic<std::uint64_t>& record : gReportRecords) {
        const std::uint64_t word = ReadRecord(record);
        if (IdOf(word) == threadID && DepthOf(word) != 0) return true;
    }
    return false;
}

TReportScope::TReportScope(const void* subject) noexcept
    : FMark(GetCurrentThreadId()),
      FSubject(subject),
      FOuter(gReportSlot.GetAs<TReportScope*>()),
      FDepth(FOuter ? FOuter->FDepth + 1 : 1),
      FThreadWasReporting(IsHandlingActiveInThread(0)) {
    gReportSlot.Set(this);
}

TReportScope::~TReportScope() { gReportSlot.Set(FOuter); }

std::size_t TReportScope::Depth() noexcept {
    const TReportScope* report = gReportSlot.GetAs<TReportScope*>();
    return report ? report->FDepth : 0;
}

bool TReportScope::Reports(const void* subject) noexcept {
    for (const TReportScope* report = gReportSlot.GetAs<TReportScope*>(); report; report = report->FOuter)
        if (report->FSubject == subject) return true;
    return false;
}

TReportLoopScope::TReportLoopScope() noexcept {
    const TReportScope* report = gReportSlot.GetAs<TReportScope*>();
    if (report && report->FThreadWasReporting && !IsHandlingActiveInThread(0)) {
        SetHandlingActiveInThread(0, true);
        FSwitchedOn = true;
    }
    gLoopLevelSlot.Set(reinterpret_cast<void*>(Level() + 1));
}

TReportLoopScope::~TReportLoopScope() {
    gLoopLevelSlot.Set(reinterpret_cast<void*>(Level() - 1));
    if (FSwitchedOn) SetHandlingActiveInThread(0, false);
}

std::uintptr_t TReportLoopScope::Level() noexcept {
    return reinterpret_cast<std::uintptr_t>(gLoopLevelSlot.GetFast());
}

}  // namespace tolvane::errorreport
