// The dialog unit's steps in a Windows program (unit EDialog): its start
// remembers the start-up folder, lets the process-messages hook run the
// synchronised calls, registers the four message-box dialogs and the cursor
// and help handlers; its stop hands the dialog registry to the leak check.
#pragma once

#include <cstdint>

#include "EDialogChain.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The Win32 answers of IDialogChainSystem (what DefaultDialogChainSystem
// gives on Windows).
IDialogChainSystem& Win32DialogChainSystem() noexcept;

// How long a closing program waits for a report that asks nothing of the
// user (a sender, a minidump, a step that hangs).
inline constexpr std::uint32_t kReportFinishLimit = 120000;
// The window class of the notice shown while the program waits.
inline constexpr wchar_t kReportFinishingNoticeClass[] = L"TolvaneReportFinishing";

// Waits until no report is being made in the process (ReportRunsInProgress),
// handling this thread's window messages and the calls other threads hand
// to the main thread meanwhile: a report may show its dialog there, or
// capture the program's windows. A program calls it when its main loop has
// ended, before anything a report may use goes away: a close during a report
// then ends the program after the report, not in the middle of it.
// While it waits a notice says so; the wait ends early when the user closes
// the notice, or after Limit milliseconds in which no other window of the
// process was on screen (a report waiting for its user is waited for).
// True when no report is left; otherwise the caller ends the process at
// once (what the report has written stays).
bool WaitForReportRuns(std::uint32_t limit = kReportFinishLimit);

void EDialogStart();
void EDialogStop();
inline constexpr TUnitEntry kEDialogUnit{"EDialog", &EDialogStart, &EDialogStop, u"EDialog.Init", u"EDialog.Done"};

}  // namespace tolvane::errorreport
