// Wait-chain text on node fixtures: the system's table of functions is
// replaced by one that hands out the fixture's nodes.
#include "EWCT.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvane::errorreport {
namespace {

// Runs the wait-chain text functions against a table of fake system calls that all work on one
// global record, gFake. A test clears gFake, loads nodes and failure switches into it, calls the
// code with the table and compares the resulting lines. The fakes note their calls in the same
// record, so the tests can also check which thread was asked for and that sessions are closed.
// Because the record is shared, it has to be reset before each run, or counts and switches of the
// previous one carry over.
TWaitChainNodeInfo ThreadNode(std::uint32_t id, std::uint32_t status) {
    TWaitChainNodeInfo node{};
    node.ObjectType = WctThreadType;
    node.ObjectStatus = status;
    node.ThreadObject.ProcessId = 0x77;
    node.ThreadObject.ThreadId = id;
    return node;
}

// The node starts zeroed, so a shorter name is followed by zeros. The copy has no bound of its
// own: a name must fit the field, and the longest one used here has 128 characters and leaves no
// room for a zero.
TWaitChainNodeInfo ObjectNode(std::uint32_t type, std::uint32_t status, std::u16string_view name = {}) {
    TWaitChainNodeInfo node{};
    node.ObjectType = type;
    node.ObjectStatus = status;
    std::copy(name.begin(), name.end(), node.LockObject.ObjectName);
    return node;
}

// The fake system: one chain, what GetChain reports as its count, and the
// calls seen.
struct TFakeSystem {
    std::vector<TWaitChainNodeInfo> nodes;
    // 0 reports the real number of nodes; any other value is reported as it is, even if fewer
    // nodes were copied.
    std::uint32_t reportedCount = 0;
    bool cycle = false;
    bool chainFails = false;
    bool openFails = false;
    // Counts successful opens only; a refused open leaves it unchanged.
    int opened = 0;
    int closed = 0;
    std::uint32_t askedThread = 0;
};
// The fakes take no context argument, so what they hand out and what they record has to live in a
// global.
TFakeSystem gFake;
// Only its address is used, as a session handle that the other fakes can recognise.
int gSessionToken;

TWaitChainSession FakeOpen() {
    if (gFake.openFails) return nullptr;
    ++gFake.opened;
    return &gSessionToken;
}
void FakeClose(TWaitChainSession session) {
    EXPECT_EQ(session, &gSessionToken);
    ++gFake.closed;
}
// The count works both ways: on entry it is the room in the caller's array, on return the number
// of nodes reported. A failing call leaves count, nodes and isCycle untouched, so the tested code
// has to set its own results then.
bool FakeGetChain(TWaitChainSession session, std::uint32_t threadId, std::uint32_t& count, TWaitChainNodeInfo* nodes,
                  bool& isCycle) {
    // Noted before the failure check, so a refused call still shows which thread was asked for.
    gFake.askedThread = threadId;
    if (gFake.chainFails || session != &gSessionToken) return false;
    EXPECT_EQ(count, 16u);
    // Has to come before count is overwritten, as the incoming value limits the copy.
    std::copy_n(gFake.nodes.begin(), std::min<std::size_t>(gFake.nodes.size(), count), nodes);
    count = gFake.reportedCount != 0 ? gFake.reportedCount : static_cast<std::uint32_t>(gFake.nodes.size());
    isCycle = gFake.cycle;
    return true;
}
// The line break at the end matters: GetWaitChainList is expected to keep it and GetWaitChainText
// to drop it.
std::u16string FakeErrorText() { return u"Call not implemented.\r\n"; }

constexpr TWaitChainFunctions kFake{&FakeOpen, &FakeClose, &FakeGetChain, &FakeErrorText};

// Cuts each character to one byte, which is enough for the ASCII texts compared here and makes
// failures printable.
std::string Narrow(const std::u16string& text) { return {text.begin(), text.end()}; }

// The text is listed apart from the lines because it is not always their join: a lone running
// thread outside a cycle gives one line but an empty text.
struct TChainCase {
    const char* name;
    std::vector<TWaitChainNodeInfo> nodes;
    bool cycle;
    std::vector<std::string> lines;
    std::string text;  // GetWaitChainText
};

// Each chain is run twice, first through an explicit session and then through the single call that
// opens its own. Thread ids appear in hex with at least four digits and then in decimal: 0x10
// gives 0010 / 16 and 0x12345 gives 12345 / 74565.
TEST(EWCT, ChainsGiveTheirLinesAndText) {
    const std::u16string name128(128, u'n');
    const TChainCase cases[] = {
        {"running thread", {ThreadNode(0x10, WctStatusRunning)}, false, {"thread: [ 0010 / 16 ] is running"}, ""},
        {"running thread in a cycle keeps its text",
         {ThreadNode(0x10, WctStatusRunning)},
         true,
         {"thread: [ 0010 / 16 ] is running"},
         "thread: [ 0010 / 16 ] is running"},
        {"SendMessage owned by 0x1234",
         {ThreadNode(0x100, WctStatusBlocked), ObjectNode(WctSendMessageType, WctStatusBlocked),
          ThreadNode(0x1234, WctStatusBlocked)},
         false,
         {"Blocked waiting for SendMessage owned by thread [ 1234 / 4660 ]",
          "thread -> SendMessage -> thread: [ 1234 / 4660 ] is blocked"},
         "Blocked waiting for SendMessage owned by thread [ 1234 / 4660 ]; thread -> SendMessage -> thread: [ 1234 / "
         "4660 ] is blocked"},
        {"deadlock of two critical sections",
         {ThreadNode(0xA, WctStatusBlocked), ObjectNode(WctCriticalSectionType, WctStatusOwned, u"Lock A"),
          ThreadNode(0xB, WctStatusBlocked), ObjectNode(WctCriticalSectionType, WctStatusOwned, u"Lock B"),
          ThreadNode(0xA, WctStatusBlocked)},
         true,
         {"Blocked waiting for critical section owned by thread [ 000B / 11 ]",
          "thread -> critical section \"Lock A\" -> thread: [ 000B / 11 ] is blocked -> critical section \"Lock B\" "
          "-> thread: [ 000A / 10 ] is blocked"},
         "Blocked waiting for critical section owned by thread [ 000B / 11 ]; thread -> critical section \"Lock A\" "
         "-> thread: [ 000B / 11 ] is blocked -> critical section \"Lock B\" -> thread: [ 000A / 10 ] is blocked"},
        {"waiting for a thread object: no owner words, the wait node skipped",
         {ThreadNode(0x20, WctStatusBlocked), ObjectNode(WctThreadWaitType, WctStatusBlocked),
          ThreadNode(0x12345, WctStatusRunning)},
         false,
         {"Blocked waiting for thread [ 12345 / 74565 ]", "thread -> thread: [ 12345 / 74565 ] is running"},
         "Blocked waiting for thread [ 12345 / 74565 ]; thread -> thread: [ 12345 / 74565 ] is running"},
        {"waiting for a process",
         {ThreadNode(0x20, WctStatusBlocked), ObjectNode(WctProcessWaitType, WctStatusBlocked, u"p.exe"),
          ThreadNode(0x21, WctStatusBlocked)},
         false,
         {"Blocked waiting for process [ 0021 / 33 ]",
          "thread -> process \"p.exe\" -> thread: [ 0021 / 33 ] is blocked"},
         "Blocked waiting for process [ 0021 / 33 ]; thread -> process \"p.exe\" -> thread: [ 0021 / 33 ] is "
         "blocked"},
        {"third node not a thread: no first line",
         {ThreadNode(0x30, WctStatusBlocked), ObjectNode(WctMutexType, WctStatusAbandoned, u"M"),
          ObjectNode(WctAlpcType, WctStatusPidOnly)},
         false,
         {"thread: [ 0030 / 48 ] is blocked -> mutex \"M\" -> ALPC"},
         "thread: [ 0030 / 48 ] is blocked -> mutex \"M\" -> ALPC"},
        {"type 13 and status 11 are Unknown, type 0 too",
         {ObjectNode(13, WctStatusNoAccess), ObjectNode(0, 11, u"x"), ThreadNode(0xFFFFFFFF, 0)},
         false,
         {"Unknown -> Unknown \"x\" -> thread: [ FFFFFFFF / 4294967295 ] is Unknown"},
         "Unknown -> Unknown \"x\" -> thread: [ FFFFFFFF / 4294967295 ] is Unknown"},
        {"the named types of the table",
         {ObjectNode(WctComType, WctStatusPidOnlyRpcss), ObjectNode(WctComActivationType, WctStatusNotOwned),
          ObjectNode(WctUnknownType, WctStatusUnknown), ObjectNode(WctSocketIoType, WctStatusError),
          ObjectNode(WctSmbIoType, WctStatusRunning)},
         false,
         {"COM -> COM activation -> Unknown -> socket I/O -> SBM I/O"},
         "COM -> COM activation -> Unknown -> socket I/O -> SBM I/O"},
        {"a name of 128 characters without its zero",
         {ObjectNode(WctMutexType, WctStatusOwned, name128)},
         false,
         {"mutex \"" + std::string(128, 'n') + "\""},
         "mutex \"" + std::string(128, 'n') + "\""},
        {"an empty chain gives one empty line", {}, false, {""}, ""},
    };
    for (const TChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        gFake = {};
        gFake.nodes = c.nodes;
        gFake.cycle = c.cycle;
        // An entry already in the list shows that lines are appended and earlier ones survive; the
        // comparison below therefore starts at index 1.
        TWaitChainLines lines{u"kept"};
        // Starts as the opposite of the expected value, so a call that never writes it fails the
        // check.
        bool cycle = !c.cycle;
        TWaitChainSession session = OpenWaitChainSession(kFake);
        ASSERT_TRUE(GetWaitChainLines(kFake, session, 0x4242, lines, cycle));
        EXPECT_EQ(gFake.askedThread, 0x4242u);
        EXPECT_EQ(cycle, c.cycle);
        std::vector<std::string> got;
        for (std::size_t i = 1; i < lines.size(); ++i) got.push_back(Narrow(lines[i]));
        EXPECT_EQ(lines[0], u"kept");
        EXPECT_EQ(got, c.lines);
        // Closing must also clear the caller's handle, hence the null check after it.
        CloseWaitChainSession(kFake, session);
        EXPECT_EQ(session, nullptr);

        // Without this second reset the open and close of the first run would be counted too, and
        // both totals would be 2.
        gFake = {};
        gFake.nodes = c.nodes;
        gFake.cycle = c.cycle;
        EXPECT_EQ(Narrow(GetWaitChainText(kFake, 7, cycle)), c.text);
        EXPECT_EQ(gFake.opened, 1);
        EXPECT_EQ(gFake.closed, 1);
    }
}

// The caller's session is used directly, so nothing is opened here. The two lines are joined by an
// arrow, where GetWaitChainText puts a semicolon, and cycle starts true to prove that it gets
// cleared.
TEST(EWCT, SessionTextJoinsLinesWithArrows) {
    gFake = {};
    gFake.nodes = {ThreadNode(0x100, WctStatusBlocked), ObjectNode(WctSendMessageType, WctStatusBlocked),
                   ThreadNode(0x1234, WctStatusBlocked)};
    bool cycle = true;
    EXPECT_EQ(Narrow(GetSessionWaitChainText(kFake, &gSessionToken, 1, cycle)),
              "Blocked waiting for SendMessage owned by thread [ 1234 / 4660 ] -> thread -> SendMessage -> thread: "
              "[ 1234 / 4660 ] is blocked");
    EXPECT_FALSE(cycle);
}

TEST(EWCT, MissingOrFailingFunctionsGiveNoChain) {
    struct TFailCase {
        const char* name;
        TWaitChainFunctions functions;
        bool openFails;
        bool chainFails;
        std::vector<std::string> listLines;  // GetWaitChainList
        std::string text;                    // GetWaitChainText
        // Closes after GetWaitChainList alone. A session that was opened is closed even if its
        // chain cannot be read, so those cases expect 1.
        int closes;
    };
    const TFailCase cases[] = {
        {"open missing", {nullptr, &FakeClose, &FakeGetChain, &FakeErrorText}, false, false,
         {"Call not implemented.\r\n"}, "Call not implemented.", 0},
        {"open fails", kFake, true, false, {"Call not implemented.\r\n"}, "Call not implemented.", 0},
        {"chain function missing", {&FakeOpen, &FakeClose, nullptr, &FakeErrorText}, false, false, {}, "", 1},
        {"chain fails", kFake, false, true, {}, "", 1},
        {"close missing", {&FakeOpen, nullptr, &FakeGetChain, &FakeErrorText}, false, false,
         {"thread: [ 0001 / 1 ] is blocked"}, "thread: [ 0001 / 1 ] is blocked", 0},
    };
    for (const TFailCase& c : cases) {
        SCOPED_TRACE(c.name);
        gFake = {};
        gFake.nodes = {ThreadNode(1, WctStatusBlocked)};
        gFake.openFails = c.openFails;
        gFake.chainFails = c.chainFails;
        // Both the fake and the variable below say true, so a false result can only come from the
        // tested code.
        gFake.cycle = true;
        TWaitChainLines lines;
        bool cycle = true;
        // One line alone does not mean success, since a failed open also leaves one, the error
        // text. Only the case without a close function satisfies all three conditions and expects
        // true.
        EXPECT_EQ(GetWaitChainList(c.functions, 9, lines, cycle), c.listLines.size() == 1 && !c.openFails &&
                                                                      c.functions.Open != nullptr);
        std::vector<std::string> got;
        for (const auto& line : lines) got.push_back(Narrow(line));
        EXPECT_EQ(got, c.listLines);
        EXPECT_EQ(gFake.closed, c.closes);
        // The case without a close function is left out because its chain is read and the cycle
        // flag is not reset by a failure.
        if (c.functions.GetChain == nullptr || c.chainFails || c.openFails || c.functions.Open == nullptr) {
            EXPECT_FALSE(cycle);
        }
        EXPECT_EQ(Narrow(GetWaitChainText(c.functions, 9, cycle)), c.text);
    }
    // The session variant reports a failed chain as empty text, without the error text, and still
    // clears the flag.
    bool cycle = true;
    gFake = {};
    gFake.chainFails = true;
    EXPECT_EQ(GetSessionWaitChainText(kFake, &gSessionToken, 1, cycle), u"");
    EXPECT_FALSE(cycle);
}

TEST(EWCT, NoMoreThanSixteenNodesAreRead) {
    gFake = {};
    for (std::uint32_t i = 0; i < 16; ++i) gFake.nodes.push_back(ObjectNode(WctMutexType, WctStatusOwned));
    // With 40 reported but 16 copied, a reader trusting the count would run past the array. The
    // expected line has 16 items: the first mutex and 15 more from the loop.
    gFake.reportedCount = 40;  // the system claims more than the room it was given
    TWaitChainLines lines;
    bool cycle = false;
    ASSERT_TRUE(GetWaitChainList(kFake, 1, lines, cycle));
    std::u16string expected = u"mutex";
    for (int i = 1; i < 16; ++i) expected += u" -> mutex";
    EXPECT_EQ(lines, TWaitChainLines{expected});
}

}  // namespace
}  // namespace tolvane::errorreport
