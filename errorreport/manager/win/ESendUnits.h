// The unit steps of the senders on Windows: ESend's stop marks the library
// as shutting down and hands the sender registry to the memory-leak check's
// begin and end hooks; ESendMailShell's start registers the mail-client
// sender. Entries for a deliverable's unit table.
#pragma once

#include "ESendMailShell.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

void ESendStop();
inline constexpr TUnitEntry kESendUnit{"ESend", nullptr, &ESendStop, u"ESend.Init", u"ESend.Done"};
inline constexpr TUnitEntry kESendMailShellUnit{"ESendMailShell", &ESendMailShellStart, nullptr,
                                                u"ESendMailShell.Init", u"ESendMailShell.Done"};

}  // namespace tolvane::errorreport
