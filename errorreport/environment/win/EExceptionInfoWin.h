// The exception readers' view of the own process: memory read without
// faulting, the module that holds an address and its entry in the
// process-wide module list (where the readers cache a module's reader class
// and class generation), module file names, the ANSI code page, and the
// exception objects of this program's C++ runtime (the root exception
// class, recognised by its header, and other std::exception objects). The
// exception manager's start installs it with the reader classes; the
// manager converts each OS record with RecordData before it asks.
#pragma once

#include <windows.h>

#include "EExceptionInfo.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

TExceptionRecordData RecordData(const EXCEPTION_RECORD& record) noexcept;

// The own process; one object serves every thread.
const TExceptionReaderEnvironment& ProcessReaderEnvironment() noexcept;

// Unit start and stop: the environment and the four reader classes; the
// stop keeps both for the leak report made after every unit has stopped.
void EExceptionInfoWinStart();
void EExceptionInfoWinStop() noexcept;
inline constexpr TUnitEntry kEExceptionInfoUnit{"EExceptionInfo", &EExceptionInfoWinStart, &EExceptionInfoWinStop,
                                                u"EExceptionInfo.Init", u"EExceptionInfo.Done"};

}  // namespace tolvane::errorreport
