// Wait-chain text (unit EWCT): turns the chain of objects and threads that
// the system's Wait Chain Traversal reports for a hanging thread into one
// line of report text. The three system functions come through a table, so
// the node rules run on fixtures here and the Windows binding (EWCTWin.h)
// hands in advapi32's. The call-stack list keeps a session for its thread
// and its formatter asks for the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

enum TWCT_OBJECT_TYPE : std::uint32_t {
    WctCriticalSectionType = 1,
    WctSendMessageType,
    WctMutexType,
    WctAlpcType,
    WctComType,
    WctThreadWaitType,
    WctProcessWaitType,
    WctThreadType,
    WctComActivationType,
    WctUnknownType,
    WctSocketIoType,
    WctSmbIoType,
    WctMaxType,
};

enum TWCT_OBJECT_STATUS : std::uint32_t {
    WctStatusNoAccess = 1,
    WctStatusRunning,
    WctStatusBlocked,
    WctStatusPidOnly,
    WctStatusPidOnlyRpcss,
    WctStatusOwned,
    WctStatusNotOwned,
    WctStatusAbandoned,
    WctStatusUnknown,
    WctStatusError,
    WctStatusMax,
};

inline constexpr std::size_t kWaitChainObjectNameLength = 128;
inline constexpr std::uint32_t kWaitChainMaxNodes = 16;

// The system's node record (WAITCHAIN_NODE_INFO), byte for byte.
struct TWaitChainNodeInfo {
    std::uint32_t ObjectType;
    std::uint32_t ObjectStatus;
    union {
        struct {
            char16_t ObjectName[kWaitChainObjectNameLength];
            std::int64_t Timeout;
            std::int32_t Alertable;
        } LockObject;
        struct {
            std::uint32_t ProcessId;
            std::uint32_t ThreadId;
            std::uint32_t WaitTime;
            std::uint32_t ContextSwitches;
        } ThreadObject;
    };
};
static_assert(sizeof(TWaitChainNodeInfo) == 280);
static_assert(offsetof(TWaitChainNodeInfo, LockObject.ObjectName) == 8);
static_assert(offsetof(TWaitChainNodeInfo, LockObject.Timeout) == 264);
static_assert(offsetof(TWaitChainNodeInfo, LockObject.Alertable) == 272);
static_assert(offsetof(TWaitChainNodeInfo, ThreadObject.ThreadId) == 12);

using TWaitChainSession = void*;

// The three system functions (each may be missing: nil) and the system's
// text for the last error of a failed open.
struct TWaitChainFunctions {
    // OpenThreadWaitChainSession(0, nil): nil on failure.
    TWaitChainSession (*Open)() = nullptr;
    void (*Close)(TWaitChainSession session) = nullptr;
    // GetThreadWaitChain(session, 0, 0, thread, count, nodes, cycle); Count
    // holds the room of Nodes on entry and the nodes written on return.
    bool (*GetChain)(TWaitChainSession session, std::uint32_t threadId, std::uint32_t& count,
                     TWaitChainNodeInfo* nodes, bool& isCycle) = nullptr;
    std::u16string (*LastErrorText)() = nullptr;
};

using TWaitChainLines = std::vector<std::u16string>;

// The texts of an object type and of a status ("Unknown" outside the table).
std::u16string_view WaitChainTypeName(std::uint32_t type) noexcept;
std::u16string_view WaitChainStatusName(std::uint32_t status) noexcept;

// Appends the text of a chain of Count nodes (at most 16 are read) to Lines.
void AppendWaitChainLines(const TWaitChainNodeInfo* nodes, std::uint32_t count, TWaitChainLines& lines);
// Asks for the chain of ThreadID in Session and appends its lines; False
// (nothing appended) when GetChain is missing or fails.
bool GetWaitChainLines(const TWaitChainFunctions& functions, TWaitChainSession session, std::uint32_t threadId,
                       TWaitChainLines& lines, bool& isCycle);
// Opens a session, appends the lines and closes it; without a session the
// system's text of the last error is appended and the result is False.
bool GetWaitChainList(const TWaitChainFunctions& functions, std::uint32_t threadId, TWaitChainLines& lines,
                      bool& isCycle);
// The lines as one text: empty when there is no cycle and the one line
// says "running"; else the lines, trimmed, joined by Separator.
std::u16string JoinWaitChainLines(const TWaitChainLines& lines, bool isCycle, std::u16string_view separator);
// The chain of ThreadID in a session of its own, joined by "; ".
std::u16string GetWaitChainText(const TWaitChainFunctions& functions, std::uint32_t threadId, bool& isCycle);
// The chain of ThreadID in the caller's session, joined by " -> ".
std::u16string GetSessionWaitChainText(const TWaitChainFunctions& functions, TWaitChainSession session,
                                       std::uint32_t threadId, bool& isCycle);
// A new session (Open with flags 0 and no callback); nil when the open
// function is missing or fails.
TWaitChainSession OpenWaitChainSession(const TWaitChainFunctions& functions);
// Closes a non-zero session (when the close function exists) and clears it.
void CloseWaitChainSession(const TWaitChainFunctions& functions, TWaitChainSession& session);

}  // namespace tolvane::errorreport
