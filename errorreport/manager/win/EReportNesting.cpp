#include "EReportNesting.h"

#include "EBase.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

// The innermost report of the thread, and its loop level.
constinit TTlsSlot gReportSlot;
constinit TTlsSlot gLoopLevelSlot;

}  // namespace

TReportScope::TReportScope(const void* subject) noexcept
    : FSubject(subject),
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
