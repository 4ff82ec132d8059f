/*
 * Connects the wait-chain text code to advapi32 by packing four plain functions into one table and
 * passing it to the overloads that take a table. The public functions without a table argument
 * only forward to those overloads. Three atomic pointers, shared by all threads, hold the
 * looked-up entry points, and the table functions that need one run the look-up first, so callers
 * have no set-up step.
 */
#include "EWCTWin.h"

#include <windows.h>

#include <atomic>
#include <wct.h>

#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "ELowLevelModules.h"

namespace tolvane::errorreport {

namespace {

// SystemGetChain hands the caller's node array to the system through a reinterpret_cast, so both
// node types must share one layout. A difference in the size or in either checked offset stops the
// build.
static_assert(sizeof(TWaitChainNodeInfo) == sizeof(WAITCHAIN_NODE_INFO));
static_assert(offsetof(TWaitChainNodeInfo, LockObject.Timeout) == offsetof(WAITCHAIN_NODE_INFO, LockObject.Timeout));
static_assert(offsetof(TWaitChainNodeInfo, ThreadObject.ThreadId) ==
              offsetof(WAITCHAIN_NODE_INFO, ThreadObject.ThreadId));

using TOpenProc = HWCT(WINAPI*)(DWORD, PWAITCHAINCALLBACK);
using TCloseProc = VOID(WINAPI*)(HWCT);
using TGetChainProc = BOOL(WINAPI*)(HWCT, DWORD_PTR, DWORD, DWORD, LPDWORD, PWAITCHAIN_NODE_INFO, LPBOOL);

std::atomic<TOpenProc> gOpen{nullptr};
std::atomic<TCloseProc> gClose{nullptr};
std::atomic<TGetChainProc> gGetChain{nullptr};

// Takes no lock: threads that get here together each do the whole look-up. gOpen is tested first
// and stored last, so a thread that finds it set also sees the other two stores; stored earlier,
// it could let a thread read a null gGetChain and report a failure. While gOpen stays null, the
// next use repeats the look-up.
void Resolve() {
    if (gOpen.load() != nullptr) return;
    HMODULE advapi = AdvApi32Handle();
    if (advapi == nullptr) return;
    gClose.store(reinterpret_cast<TCloseProc>(reinterpret_cast<void*>(LoaderProcAddress(advapi, "CloseThreadWaitChainSession"))));
    gGetChain.store(reinterpret_cast<TGetChainProc>(reinterpret_cast<void*>(LoaderProcAddress(advapi, "GetThreadWaitChain"))));
    gOpen.store(reinterpret_cast<TOpenProc>(reinterpret_cast<void*>(LoaderProcAddress(advapi, "OpenThreadWaitChainSession"))));
}

TWaitChainSession SystemOpen() {
    Resolve();
    const TOpenProc open = gOpen.load();
    if (open == nullptr) {
        // Gives LastErrorText a reason to report, since no system call has failed here.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // Zero flags and no callback open a synchronous session, so a later chain request returns only
    // with its answer.
    return open(0, nullptr);
}

void SystemClose(TWaitChainSession session) {
    Resolve();
    if (const TCloseProc close = gClose.load()) close(static_cast<HWCT>(session));
}

bool SystemGetChain(TWaitChainSession session, std::uint32_t threadId, std::uint32_t& count,
                    TWaitChainNodeInfo* nodes, bool& isCycle) {
    Resolve();
    const TGetChainProc get = gGetChain.load();
    if (get == nullptr) return false;
    // The count goes in as the capacity of the node array and comes back as the number of nodes.
    // Working on locals leaves the caller's count and isCycle untouched when the call fails.
    DWORD nodeCount = count;
    BOOL cycle = FALSE;
    if (!get(static_cast<HWCT>(session), 0, 0, threadId, &nodeCount, reinterpret_cast<PWAITCHAIN_NODE_INFO>(nodes),
             &cycle))
        return false;
    count = nodeCount;
    isCycle = cycle != FALSE;
    return true;
}

// Reads the calling thread's last error, so it has to run on the same thread directly after the
// failed call, before another system call replaces the value.
std::u16string LastErrorText() { return SysErrorMessage(GetLastError()); }

}  // namespace

const TWaitChainFunctions& SystemWaitChainFunctions() {
    // A missing system function answers as a failing one: no session, no chain.
    static constexpr TWaitChainFunctions kTable{&SystemOpen, &SystemClose, &SystemGetChain, &LastErrorText};
    return kTable;
}

TWaitChainSession OpenWaitChainSession() { return OpenWaitChainSession(SystemWaitChainFunctions()); }

void CloseWaitChainSession(TWaitChainSession& session) { CloseWaitChainSession(SystemWaitChainFunctions(), session); }

bool GetWaitChainLines(TWaitChainSession session, std::uint32_t threadId, TWaitChainLines& lines, bool& isCycle) {
    return GetWaitChainLines(SystemWaitChainFunctions(), session, threadId, lines, isCycle);
}

bool GetWaitChainList(std::uint32_t threadId, TWaitChainLines& lines, bool& isCycle) {
    return GetWaitChainList(SystemWaitChainFunctions(), threadId, lines, isCycle);
}

std::u16string GetWaitChainText(std::uint32_t threadId, bool& isCycle) {
    return GetWaitChainText(SystemWaitChainFunctions(), threadId, isCycle);
}

std::u16string GetSessionWaitChainText(TWaitChainSession session, std::uint32_t threadId, bool& isCycle) {
    return GetSessionWaitChainText(SystemWaitChainFunctions(), session, threadId, isCycle);
}

}  // namespace tolvane::errorreport
