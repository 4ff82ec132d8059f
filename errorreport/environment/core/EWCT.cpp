/*
 * Turns the nodes of a system wait chain into text lines and those into one string. GetChain fills
 * a local array of 16 nodes, AppendWaitChainLines makes at most two lines of it, and
 * JoinWaitChainLines trims and joins them. GetWaitChainText opens and closes a session around the
 * query, while GetSessionWaitChainText uses the caller's; no state is kept between calls.
 */
#include "EWCT.h"

#include <algorithm>
#include <array>

#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Indexed by object type minus one, so the order must follow TWCT_OBJECT_TYPE: WctThreadWaitType
// (6) gives "thread", WctThreadType (8) gives "Thread".
constexpr std::array<std::u16string_view, 12> kTypeNames = {
    u"critical section", u"SendMessage", u"mutex",          u"ALPC",    u"COM",        u"thread",
    u"process",          u"Thread",      u"COM activation", u"Unknown", u"socket I/O", u"SBM I/O",
};
constexpr std::array<std::u16string_view, 10> kStatusNames = {
    u"[access denied]", u"running", u"blocked", u"PID only", u"PID only RPCSS",
    u"owned",           u"not owned", u"abandoned", u"Unknown", u"Error",
};

// The object name up to its terminating zero, at most 128 characters.
std::u16string_view ObjectName(const TWaitChainNodeInfo& node) {
    const char16_t* name = node.LockObject.ObjectName;
    const char16_t* end = std::find(name, name + kWaitChainObjectNameLength, u'\0');
    return {name, static_cast<std::size_t>(end - name)};
}

std::u16string ThreadItem(const TWaitChainNodeInfo& node) {
    const std::int64_t id = node.ThreadObject.ThreadId;
    return Format(u"thread: [ %0:.4x / %0:d ] is %1:s", id, WaitChainStatusName(node.ObjectStatus));
}

std::u16string Item(const TWaitChainNodeInfo& node) {
    // The type decides which union member holds data: a thread node has ids where the others have
    // the name, so it must not reach ObjectName.
    if (node.ObjectType == WctThreadType) return ThreadItem(node);
    std::u16string item(WaitChainTypeName(node.ObjectType));
    const std::u16string_view name = ObjectName(node);
    if (!name.empty()) {
        item += u" \"";
        item += name;
        item += u'"';
    }
    return item;
}

bool IsBlank(char16_t c) { return c <= u' '; }

}  // namespace

std::u16string_view WaitChainTypeName(std::uint32_t type) noexcept {
    return type >= 1 && type <= kTypeNames.size() ? kTypeNames[type - 1] : u"Unknown";
}

std::u16string_view WaitChainStatusName(std::uint32_t status) noexcept {
    return status >= 1 && status <= kStatusNames.size() ? kStatusNames[status - 1] : u"Unknown";
}

void AppendWaitChainLines(const TWaitChainNodeInfo* nodes, std::uint32_t count, TWaitChainLines& lines) {
    // Keeps the reads inside the 16-node array even if a larger count is reported.
    count = std::min(count, kWaitChainMaxNodes);
    std::uint32_t start = 0;
    std::u16string chain;
    // A blocked thread, an object and a second thread give a lead line before the chain: with a
    // mutex and thread id 4660 it reads "Blocked waiting for mutex owned by thread [ 1234 / 4660
    // ]".
    if (count > 2 && nodes[0].ObjectStatus == WctStatusBlocked && nodes[0].ObjectType == WctThreadType) {
        if (nodes[2].ObjectType == WctThreadType) {
            const std::u16string_view waitedFor = WaitChainTypeName(nodes[1].ObjectType);
            const std::int64_t owner = nodes[2].ThreadObject.ThreadId;
            // A wait on a thread or process is worded without an owner: "Blocked waiting for
            // thread [ 1234 / 4660 ]".
            const bool objectWait =
                nodes[1].ObjectType == WctThreadWaitType || nodes[1].ObjectType == WctProcessWaitType;
            lines.push_back(objectWait
                                ? Format(u"Blocked waiting for %1:s [ %0:.4x / %0:d ]", owner, waitedFor)
                                : Format(u"Blocked waiting for %1:s owned by thread [ %0:.4x / %0:d ]", owner,
                                         waitedFor));
            // The bare word stands for node 0, so the loop starts at node 1 and does not list it
            // again.
            chain = u"thread";
            start = 1;
        }
    }
    for (std::uint32_t i = start; i < count; ++i) {
        // A thread wait directly before a thread node would mention the thread twice; as the last
        // node it is kept.
        if (nodes[i].ObjectType == WctThreadWaitType && i + 1 < count && nodes[i + 1].ObjectType == WctThreadType)
            continue;
        if (!chain.empty()) chain += u" -> ";
        chain += Item(nodes[i]);
    }
    lines.push_back(std::move(chain));
}

bool GetWaitChainLines(const TWaitChainFunctions& functions, TWaitChainSession session, std::uint32_t threadId,
                       TWaitChainLines& lines, bool& isCycle) {
    isCycle = false;
    if (functions.GetChain == nullptr) return false;
    std::array<TWaitChainNodeInfo, kWaitChainMaxNodes> nodes{};
    std::uint32_t count = kWaitChainMaxNodes;
    bool cycle = false;
    if (!functions.GetChain(session, threadId, count, nodes.data(), cycle)) return false;
    // Copied only after success, so a failed query leaves IsCycle False whatever GetChain wrote.
    isCycle = cycle;
    AppendWaitChainLines(nodes.data(), count, lines);
    return true;
}

TWaitChainSession OpenWaitChainSession(const TWaitChainFunctions& functions) {
    return functions.Open != nullptr ? functions.Open() : nullptr;
}

void CloseWaitChainSession(const TWaitChainFunctions& functions, TWaitChainSession& session) {
    if (session != nullptr && functions.Close != nullptr) functions.Close(session);
    session = nullptr;
}

bool GetWaitChainList(const TWaitChainFunctions& functions, std::uint32_t threadId, TWaitChainLines& lines,
                      bool& isCycle) {
    isCycle = false;
    TWaitChainSession session = OpenWaitChainSession(functions);
    if (session == nullptr) {
        // The error text travels as a line because GetWaitChainText ignores the result and shows
        // whatever the lines hold.
        lines.push_back(functions.LastErrorText != nullptr ? functions.LastErrorText() : std::u16string());
        return false;
    }
    const bool done = GetWaitChainLines(functions, session, threadId, lines, isCycle);
    CloseWaitChainSession(functions, session);
    return done;
}

std::u16string JoinWaitChainLines(const TWaitChainLines& lines, bool isCycle, std::u16string_view separator) {
    // A lone running thread gives one line and no wait to report; a chain with a lead line has
    // two, so it stays even when the owner is running.
    if (!isCycle && lines.size() == 1 && lines[0].find(u"running") != std::u16string::npos) return {};
    std::u16string text;
    for (const std::u16string& line : lines) {
        text += line;
        text += u"\r\n";
    }
    const auto first = std::find_if_not(text.begin(), text.end(), IsBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), IsBlank).base();
    const std::u16string trimmed = first < last ? std::u16string(first, last) : std::u16string();
    std::u16string joined;
    // Each line break left inside the text becomes one separator: "a" and "b" with "; " give "a;
    // b", the final break having been trimmed.
    for (std::size_t pos = 0;;) {
        const std::size_t next = trimmed.find(u"\r\n", pos);
        if (next == std::u16string::npos) {
            joined.append(trimmed, pos);
            break;
        }
        joined.append(trimmed, pos, next - pos);
        joined += separator;
        pos = next + 2;
    }
    return joined;
}

std::u16string GetWaitChainText(const TWaitChainFunctions& functions, std::uint32_t threadId, bool& isCycle) {
    TWaitChainLines lines;
    GetWaitChainList(functions, threadId, lines, isCycle);
    return JoinWaitChainLines(lines, isCycle, u"; ");
}

std::u16string GetSessionWaitChainText(const TWaitChainFunctions& functions, TWaitChainSession session,
                                       std::uint32_t threadId, bool& isCycle) {
    TWaitChainLines lines;
    // A failed query adds no line, so the text is then empty and carries no error message, unlike
    // GetWaitChainText.
    GetWaitChainLines(functions, session, threadId, lines, isCycle);
    return JoinWaitChainLines(lines, isCycle, u" -> ");
}

}  // namespace tolvane::errorreport
