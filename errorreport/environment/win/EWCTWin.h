// The system's Wait Chain Traversal for the wait-chain text (unit EWCT):
// advapi32's three functions, resolved by name on first use, and the
// text entry points the call stacks and the hang reports use.
#pragma once

#include <cstdint>
#include <string>

#include "EWCT.h"

namespace tolvane::errorreport {

// The table over advapi32 (a function advapi32 lacks answers as failing;
// while the open function is missing every use looks again).
const TWaitChainFunctions& SystemWaitChainFunctions();

TWaitChainSession OpenWaitChainSession();
void CloseWaitChainSession(TWaitChainSession& session);
bool GetWaitChainLines(TWaitChainSession session, std::uint32_t threadId, TWaitChainLines& lines, bool& isCycle);
bool GetWaitChainList(std::uint32_t threadId, TWaitChainLines& lines, bool& isCycle);
std::u16string GetWaitChainText(std::uint32_t threadId, bool& isCycle);
std::u16string GetSessionWaitChainText(TWaitChainSession session, std::uint32_t threadId, bool& isCycle);

}  // namespace tolvane::errorreport
