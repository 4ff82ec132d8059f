// Event lists: the dispatch rules of every kind, registration order, and a
// registration from a second thread while a dispatch runs its handlers.
// The lists run under a test reader/writer lock that, like the facility's,
// admits its writer again and fails when a reader asks to write.
#include "EEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::errorreport {
namespace {

// Many readers or one writer that may enter again; counts what it saw.
struct TTestLock {
    std::shared_mutex mutex;
    // Holds the id of the thread on the write side, or the empty id. It is atomic because other
    // threads compare it while the writer sets or clears it.
    std::atomic<std::thread::id> writer{};
    int writeDepth = 0;  // touched by the writer only
    // Counts shared holds over all threads. Record looks at it to tell whether a handler runs
    // under the lock.
    std::atomic<int> readers{0};
    // Counts entries by a thread that already was the writer; RegistrationOrderAndRemoval expects
    // at least one.
    std::atomic<int> nestedWrites{0};
};
TTestLock gTestLock;
// A shared_mutex cannot say whether the calling thread holds it shared, so each thread keeps its
// own count for the check in TestBeginWrite.
thread_local int tReadDepth = 0;

void TestBeginRead() {
    // The writer may read without locking again: asking a shared_mutex for its shared side while
    // holding it exclusively is undefined. Comparing outside the mutex is enough, because a thread
    // finds its own id here only if it stored it itself.
    if (gTestLock.writer.load() == std::this_thread::get_id()) return;
    gTestLock.mutex.lock_shared();
    ++tReadDepth;
    ++gTestLock.readers;
}
void TestEndRead() {
    // Mirrors the early return in TestBeginRead. A read begun as the writer must also end before
    // the write does, or this would release a shared hold that was never taken.
    if (gTestLock.writer.load() == std::this_thread::get_id()) return;
    --tReadDepth;
    --gTestLock.readers;
    gTestLock.mutex.unlock_shared();
}
void TestBeginWrite() {
    // A thread that still holds the shared side would wait for itself in mutex.lock(). The
    // assertion reports that and returns from this function first.
    ASSERT_EQ(tReadDepth, 0) << "a reader asked to write";
    if (gTestLock.writer.load() == std::this_thread::get_id()) {
        ++gTestLock.writeDepth;
        ++gTestLock.nestedWrites;
        return;
    }
    gTestLock.mutex.lock();
    // Stored only once the mutex is held, so at most one thread is named as writer.
    gTestLock.writer.store(std::this_thread::get_id());
    gTestLock.writeDepth = 1;
}
void TestEndWrite() {
    // An inner end just lowers the depth, 2 to 1; the outermost one, 1 to 0, goes on to release
    // the mutex.
    if (--gTestLock.writeDepth > 0) return;
    // Cleared before the unlock; done afterwards, it could wipe the id that the next writer has
    // just stored.
    gTestLock.writer.store({});
    gTestLock.mutex.unlock();
}

class EEventsTest : public ::testing::Test {
protected:
    // The lists are shared by the whole process, so each test starts and ends with them freed. The
    // lock is installed first, so that the tests' registrations and dispatches run under it.
    void SetUp() override {
        SetEventListsLock({&TestBeginRead, &TestEndRead, &TestBeginWrite, &TestEndWrite});
        FreeEventLists();
        gCalls.clear();
    }
    void TearDown() override { FreeEventLists(); }

public:
    // Static and public because the handlers are plain functions that reach no fixture object.
    static std::vector<std::string> gCalls;
};
std::vector<std::string> EEventsTest::gCalls;

// A handler object: its name, what it does to the shared value and to
// CallNextHandler.
struct THandler {
    const char* name;
    int setValue = -1;  // -1: leave it, 0: False, 1: True
    // Makes the handler clear its CallNextHandler argument, which ends the dispatch after it.
    bool stop = false;
    // Set during the call if a shared hold existed at that moment, by this thread or another.
    bool sawRead = false;
};

// The common body of the handlers below: it logs the name, notes the lock's state, then changes
// the value and the continue flag only if the THandler asks for it. A null value is for events
// that carry none.
void Record(THandler* self, bool* value, bool& callNext) {
    EEventsTest::gCalls.push_back(self->name);
    self->sawRead = gTestLock.readers.load() > 0;
    if (value != nullptr && self->setValue >= 0) *value = self->setValue == 1;
    if (self->stop) callNext = false;
}

// The handlers are registered as untyped pointers, so no compiler check ties their parameters to
// the list. Each signature here has to match what the list's dispatcher calls.
void HandleRequest(void* self, TEmberExceptionInfo*, bool& handle, bool& next) {
    Record(static_cast<THandler*>(self), &handle, next);
}
void ExceptionAction(void* self, TEmberExceptionInfo*, std::uint8_t action, const std::u16string& text,
                     bool& execute, bool& next) {
    // The expected action and text are the ones Fire passes, which shows that the dispatcher hands
    // its arguments on unchanged.
    EXPECT_EQ(action, 4);
    EXPECT_EQ(text, u"step");
    Record(static_cast<THandler*>(self), &execute, next);
}
void ActionError(void* self, TEmberExceptionInfo*, std::uint8_t action, std::int32_t error, bool& retry,
                 bool& next) {
    EXPECT_EQ(action, 2);
    EXPECT_EQ(error, -5);
    Record(static_cast<THandler*>(self), &retry, next);
}
void CustomButton(void* self, TEmberExceptionInfo*, TBaseDialog*, bool& close, bool& next) {
    Record(static_cast<THandler*>(self), &close, next);
}
void HelpButton(void* self, TEmberExceptionInfo*, TBaseDialog*, bool& next) {
    Record(static_cast<THandler*>(self), nullptr, next);
}

// Which dispatcher a case fires, with which starting value.
enum class TKind { Handle, ExecuteTrue, ExecuteFalse, Retry, Close };

// The handlers are registered in the order given; result is what the dispatcher returns and calls
// the names that must have run, in order.
struct TDispatchCase {
    const char* name;
    TKind kind;
    std::vector<THandler> handlers;
    bool result;
    std::vector<std::string> calls;
};

// Pairs the routine for the kind with the handler's address. The handler must therefore stay where
// it is for as long as the list may be fired.
TMethod MethodOf(TKind kind, THandler& handler) {
    switch (kind) {
        case TKind::Handle: return {reinterpret_cast<void*>(&HandleRequest), &handler};
        case TKind::ExecuteTrue:
        case TKind::ExecuteFalse: return {reinterpret_cast<void*>(&ExceptionAction), &handler};
        case TKind::Retry: return {reinterpret_cast<void*>(&ActionError), &handler};
        case TKind::Close: return {reinterpret_cast<void*>(&CustomButton), &handler};
    }
    return {};
}
// Must agree with MethodOf on every kind: a routine put into another kind's list would be called
// with the wrong parameters.
TEventList ListOf(TKind kind) {
    switch (kind) {
        case TKind::Handle: return TEventList::HandleRequest;
        case TKind::ExecuteTrue:
        case TKind::ExecuteFalse: return TEventList::ExceptionAction;
        case TKind::Retry: return TEventList::ActionError;
        case TKind::Close: return TEventList::CustomButton;
    }
    return TEventList::Unused5;
}
// The two Execute kinds share list and routine and differ only in the starting value passed in.
bool Fire(TKind kind) {
    switch (kind) {
        case TKind::Handle: return DoHandleRequest(nullptr);
        case TKind::ExecuteTrue: return DoExceptionAction(nullptr, 4, u"step", true);
        case TKind::ExecuteFalse: return DoExceptionAction(nullptr, 4, u"step", false);
        case TKind::Retry: return DoExceptionActionError(nullptr, 2, -5);
        case TKind::Close: return DoCustomButtonClick(nullptr, nullptr);
    }
    return false;
}

TEST_F(EEventsTest, DispatchersCallInOrderUntilOneStops) {
    // In the last case a leaves Close at False, b sets it to True, and c changes nothing but
    // stops, so d never gets to set it back: the result is True after a, b and c. A handler that
    // stops still has its own value kept, as the Retry case shows.
    const std::vector<TDispatchCase> cases = {
        {"empty list: Handle starts True", TKind::Handle, {}, true, {}},
        {"empty list: Execute as given (True)", TKind::ExecuteTrue, {}, true, {}},
        {"empty list: Execute as given (False)", TKind::ExecuteFalse, {}, false, {}},
        {"empty list: Retry starts False", TKind::Retry, {}, false, {}},
        {"empty list: Close starts False", TKind::Close, {}, false, {}},
        {"the last value counts", TKind::Handle, {{"a", 0}, {"b", 1}}, true, {"a", "b"}},
        {"a stopping handler ends the calls", TKind::Handle, {{"a", 0, true}, {"b", 1}}, false, {"a"}},
        {"handlers that leave the value keep the start", TKind::ExecuteFalse, {{"a"}, {"b"}}, false, {"a", "b"}},
        {"retry asked, then stopped", TKind::Retry, {{"a", 1, true}, {"b", 0}}, true, {"a"}},
        {"close set by the second", TKind::Close, {{"a"}, {"b", 1}, {"c", -1, true}, {"d", 0}}, true,
         {"a", "b", "c"}},
    };
    for (const TDispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's registrations, whose handlers went out of scope with that
        // round.
        FreeEventLists();
        gCalls.clear();
        // A copy, because the cases are const and Record writes sawRead. It is not resized after
        // this, so the registered element addresses stay valid.
        std::vector<THandler> handlers = c.handlers;
        for (THandler& handler : handlers) RegisterEventHandler(ListOf(c.kind), MethodOf(c.kind, handler), false);
        EXPECT_EQ(Fire(c.kind), c.result);
        EXPECT_EQ(gCalls, c.calls);
        // Dispatchers have to let go of the read side before calling out; otherwise a handler that
        // registers another one would be a reader asking to write.
        for (const THandler& handler : handlers) EXPECT_FALSE(handler.sawRead) << handler.name << " ran under the lock";
    }
}

TEST_F(EEventsTest, MissingListsGiveTheStartingValues) {
    // Freed lists (before the unit's start, after its end).
    EXPECT_TRUE(DoHandleRequest(nullptr));
    EXPECT_FALSE(DoExceptionAction(nullptr, 4, u"step", false));
    EXPECT_TRUE(DoExceptionAction(nullptr, 4, u"step", true));
    EXPECT_FALSE(DoExceptionActionError(nullptr, 2, -5));
    EXPECT_FALSE(DoCustomButtonClick(nullptr, nullptr));
    std::u16string text = u"unchanged";
    DoReproduceTextRequest(nullptr, text);
    EXPECT_EQ(text, u"unchanged");
}

// Here self is the text to append rather than a THandler. Appending instead of assigning makes the
// order of the calls visible in the result.
void SetText(void* self, TEmberExceptionInfo*, std::u16string& text, bool&) {
    text += static_cast<const char16_t*>(self);
}
void SetBugWord(void* self, TEmberExceptionInfo*, std::uint16_t& word, void* extra, bool&) {
    // The test passes the same address as handler data and as the extra argument, so this shows
    // that both arrive.
    EXPECT_EQ(extra, self);
    word = static_cast<std::uint16_t>(word * 2 + 1);
}
// Clears next, so a second registration of the same routine must not add its suffix again.
void SetFileName(void*, TEmberExceptionInfo*, std::uint8_t kind, std::u16string& name, bool& next) {
    name += kind == 3 ? u".el" : u".other";
    next = false;
}
void AddFile(void* self, TEmberExceptionInfo*, const std::u16string& folder, TEventStrings& files, bool&) {
    files.push_back(folder + static_cast<const char16_t*>(self));
}

TEST_F(EEventsTest, VarValuesAreWrittenThrough) {
    static const char16_t kA[] = u"A";
    static const char16_t kB[] = u"B";
    RegisterEventHandler(TEventList::ReproduceText, {reinterpret_cast<void*>(&SetText), const_cast<char16_t*>(kA)},
                         false);
    // Registered second but placed first, so B is appended before A.
    RegisterEventHandler(TEventList::ReproduceText, {reinterpret_cast<void*>(&SetText), const_cast<char16_t*>(kB)},
                         true);
    std::u16string text = u">";
    DoReproduceTextRequest(nullptr, text);
    EXPECT_EQ(text, u">BA");

    int extra = 0;
    RegisterEventHandler(TEventList::CustomBugID, {reinterpret_cast<void*>(&SetBugWord), &extra}, false);
    RegisterEventHandler(TEventList::CustomBugID, {reinterpret_cast<void*>(&SetBugWord), &extra}, false);
    std::uint16_t word = 5;
    DoCustomBugID(nullptr, word, &extra);
    EXPECT_EQ(word, 23);  // twice: 5 -> 11 -> 23

    RegisterEventHandler(TEventList::CustomFileName, {reinterpret_cast<void*>(&SetFileName), nullptr}, false);
    RegisterEventHandler(TEventList::CustomFileName, {reinterpret_cast<void*>(&SetFileName), nullptr}, false);
    std::u16string name = u"BugReport";
    DoCustomFileName(nullptr, 3, name);
    EXPECT_EQ(name, u"BugReport.el");  // the first stops the second

    RegisterEventHandler(TEventList::AttachedFiles, {reinterpret_cast<void*>(&AddFile), const_cast<char16_t*>(kA)},
                         false);
    RegisterEventHandler(TEventList::ZippedFiles, {reinterpret_cast<void*>(&AddFile), const_cast<char16_t*>(kB)},
                         false);
    TEventStrings files;
    DoAttachedFilesRequest(nullptr, u"t\\", files);
    // Uses the same list of files as the call before it, so the result also shows that a
    // dispatcher adds to the caller's list and does not clear it.
    DoZippedFilesRequest(nullptr, u"z\\", files);
    EXPECT_EQ(files, (TEventStrings{u"t\\A", u"z\\B"}));
}

// The list grows as a; a, b; c, a, b; c, a, b, a. The entry without a routine leaves it unchanged.
TEST_F(EEventsTest, RegistrationOrderAndRemoval) {
    THandler a{"a"}, b{"b"}, c{"c"};
    const auto help = [](THandler& h) { return TEventHandler<TELHelpButtonProc>{&HelpButton, &h}; };
    RegisterHelpButtonHandler(help(a), false);
    RegisterHelpButtonHandler(help(b), false);
    RegisterHelpButtonHandler(help(c), true);             // before all earlier ones
    RegisterHelpButtonHandler(help(a), false);            // twice: called twice
    RegisterHelpButtonHandler({nullptr, &b}, true);       // no routine: ignored
    DoHelpButtonClick(nullptr, nullptr);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"c", "a", "b", "a"}));
    EXPECT_GE(gTestLock.nestedWrites.load(), 1) << "registration takes the write side while holding it";

    gCalls.clear();
    // Of the two equal pairs the first goes: c, a, b, a becomes c, b, a.
    UnregisterEventHandler(TEventList::HelpButton, help(a).AsMethod());  // one pair at a time
    DoHelpButtonClick(nullptr, nullptr);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"c", "b", "a"}));

    gCalls.clear();
    // The routine is registered but not with this data. Both parts must match for a removal, so
    // the list stays as it is.
    UnregisterEventHandler(TEventList::HelpButton, {reinterpret_cast<void*>(&HelpButton), &gCalls});  // absent
    DoHelpButtonClick(nullptr, nullptr);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"c", "b", "a"}));
}

void BuildHandler(void* self, TBaseLogBuilder*, bool&) { EEventsTest::gCalls.push_back(static_cast<const char*>(self)); }

// The end list gets a handler placed first while the start list has one of its own, so a shared
// list would show up as extra or misplaced names.
TEST_F(EEventsTest, BuildStartAndEndListsAreApart) {
    static char kStart[] = "start";
    static char kEnd[] = "end";
    static char kFirst[] = "first";
    RegisterReportBuildStartHandler({&BuildHandler, kStart}, false);
    RegisterReportBuildEndHandler({&BuildHandler, kEnd}, false);
    RegisterReportBuildEndHandler({&BuildHandler, kFirst}, true);
    DoReportBuildStart(nullptr);
    DoReportBuildEnd(nullptr);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"start", "first", "end"}));
}

// Thread one fires the list; its handler lets thread two register a new
// handler (which needs the write side) and waits for it. The dispatch that
// runs goes on with its copy; the next dispatch calls the new handler.
struct TCrossThread {
    // Guards both flags. They tell the threads when the handler is running and when the
    // registration is done.
    std::mutex mutex;
    std::condition_variable changed;
    bool inHandler = false;
    bool registered = false;
};
// Lets WaitingHandler reach the test's local state; it is set before the dispatch and cleared at
// the end of the test.
TCrossThread* gCross = nullptr;

void LateHandler(void* self, TEmberExceptionInfo*, TBaseDialog*, bool&) {
    EEventsTest::gCalls.push_back(static_cast<const char*>(self));
}
void WaitingHandler(void*, TEmberExceptionInfo*, TBaseDialog*, bool&) {
    EEventsTest::gCalls.push_back("waiting");
    // The wait below gives this mutex up, which lets the registrar see inHandler and later set
    // registered.
    std::unique_lock lock(gCross->mutex);
    gCross->inHandler = true;
    gCross->changed.notify_all();
    // Bounded: a dispatch that held the lock here would keep the writer out.
    EXPECT_TRUE(gCross->changed.wait_for(lock, std::chrono::seconds(20), [] { return gCross->registered; }))
        << "the registration did not get the write side while handlers ran";
}

TEST_F(EEventsTest, RegistrationDuringADispatchCountsFromTheNextOne) {
    TCrossThread cross;
    gCross = &cross;
    static char kLate[] = "late";
    RegisterHelpButtonHandler({&WaitingHandler, nullptr}, false);

    std::thread registrar([&] {
        std::unique_lock lock(cross.mutex);
        // Holds the registration back until the dispatch is inside its handler, so the two are
        // sure to overlap.
        cross.changed.wait(lock, [&] { return cross.inHandler; });
        // Released before registering: if the registration blocked with this mutex held, the
        // handler's timed wait could not return to report it.
        lock.unlock();
        RegisterHelpButtonHandler({&LateHandler, kLate}, true);
        lock.lock();
        cross.registered = true;
        cross.changed.notify_all();
    });
    DoHelpButtonClick(nullptr, nullptr);
    // The thread uses the local cross, so it must be finished before the test goes on and that
    // object goes away.
    registrar.join();
    EXPECT_EQ(gCalls, std::vector<std::string>{"waiting"});

    gCalls.clear();
    cross.registered = true;  // the second dispatch need not wait
    // LateHandler was placed first, so it now runs ahead of the waiting one.
    DoHelpButtonClick(nullptr, nullptr);
    EXPECT_EQ(gCalls, (std::vector<std::string>{"late", "waiting"}));
    gCross = nullptr;
}

// Changes the value before throwing, but the caller never sees it: the exception leaves the
// dispatcher in place of a result.
void Throwing(void*, TEmberExceptionInfo*, bool& handle, bool&) {
    handle = false;
    throw std::runtime_error("handler failed");
}

TEST_F(EEventsTest, AHandlersExceptionEndsTheDispatchAndReleasesTheLock) {
    THandler after{"after"};
    RegisterEventHandler(TEventList::HandleRequest, {reinterpret_cast<void*>(&Throwing), nullptr}, false);
    RegisterEventHandler(TEventList::HandleRequest, MethodOf(TKind::Handle, after), false);
    EXPECT_THROW(DoHandleRequest(nullptr), std::runtime_error);
    // The handler behind the throwing one was not reached.
    EXPECT_TRUE(gCalls.empty());
    // A shared hold left behind would keep the count above zero and block the registration below
    // for good.
    EXPECT_EQ(gTestLock.readers.load(), 0);
    // The write side is free again: a registration goes through.
    RegisterEventHandler(TEventList::HandleRequest, MethodOf(TKind::Handle, after), true);
    // The list is now after, Throwing, after. The first runs, the second throws, and the third is
    // not reached, so the name is logged once.
    EXPECT_THROW(DoHandleRequest(nullptr), std::runtime_error);
    EXPECT_EQ(gCalls, std::vector<std::string>{"after"});
}

// Works on TMethodList directly; x and y serve only as distinct addresses. The list goes from
// (x,y), (y,x) to (x,y), (x,x), (y,x), and the delete leaves (x,x), (y,x). Assign puts these
// behind the copy's own (y,y), which gives three entries.
TEST(MethodList, AddInsertDeleteAssign) {
    int x = 0, y = 0;
    TMethodList list;
    // A null list counts as empty.
    EXPECT_EQ(MethodListCount(nullptr), 0);
    EXPECT_EQ(list.Add(&x, &y), 0);
    EXPECT_EQ(list.Add(&y, &x), 1);
    list.Insert(1, &x, &x);
    list.Delete(&x, &y);
    list.Delete(&y, &y);  // absent: nothing
    TMethodList copy;
    copy.Add(&y, &y);
    copy.Assign(&list);   // appended, not replaced
    // A null source adds nothing and leaves the entries already there.
    copy.Assign(nullptr);
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy.GetCode(0), &y);
    EXPECT_EQ(copy.GetData(1), &x);
    EXPECT_EQ(copy.GetCode(1), &x);
    EXPECT_EQ(copy.GetCode(2), &y);
    EXPECT_EQ(copy.GetData(2), &x);
}

}  // namespace
}  // namespace tolvane::errorreport
