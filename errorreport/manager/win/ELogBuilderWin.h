// The Win32 side of the report builder (unit ELogBuilder): the system
// values of the general section, the network texts, the module table of an
// exception and this process's memory read without faulting. The unit's
// start installs it for every builder.
#pragma once

#include "ELogBuilder.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

// The own process.
TReportEnvironment& ProcessReportEnvironment() noexcept;

// Unit steps: the environment installed, and removed again.
void ELogBuilderStart();
void ELogBuilderStop() noexcept;
inline constexpr TUnitEntry kELogBuilderUnit{"ELogBuilder", &ELogBuilderStart, &ELogBuilderStop,
                                             u"ELogBuilder.Init", u"ELogBuilder.Done"};

}  // namespace tolvane::errorreport
