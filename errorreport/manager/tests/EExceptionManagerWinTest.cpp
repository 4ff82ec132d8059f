// The exception manager in a real process, with the facility's units
// started as a program starts them: one information object per exception
// however often it is raised and caught; the debugger's notifications
// (also the ones OutputDebugStringW really raises) make none; chaining of
// a second unhandled exception; clearing one thread's objects; an object
// freed before it was processed; the entry hooks; the memory tests' cache;
// and the stacks of other threads blocked in known functions. The
// processing of one exception reaches a registered test dialog by the
// handled and forced rules, answers a cancel in the dialog, and tells the
// dialog of an auto crash. A thread's reports are seen from other threads
// while they run.
#include <gtest/gtest.h>

#include <windows.h>
// The dialogs' own names, not the system's character-width macro.
#undef MessageBox

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EBase.h"
#include "ECallStackWin.h"
#include "EClassesBase.h"
#include "EDebugELWin.h"
#include "EDebugInfoWin.h"
#include "EDialog.h"
#include "EDialogChain.h"
#include "EDialogChainWin.h"
#include "EEventsWin.h"
#include "EExceptionInfoWin.h"
#include "EExceptionManagerWin.h"
#include "EExceptionWin.h"
#include "ELowLevelStack.h"
#include "EModules.h"
#include "EReportNesting.h"
#include "ESysInfo.h"
#include "EThreadsManager.h"
#include "FoundationUnits.h"
#include "RaisedException.h"
#include "UnitTable.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

constexpr TUnitEntry kUnits[] = {kEClassesUnit,       kEModulesUnit,        kEExceptionInfoUnit, kESysInfoUnit,
                                 kEDebugInfoUnit,     kEDebugELUnit,        kEDebugExportsUnit,  kEDebugJCLUnit,
                                 kEThreadsManagerUnit, kEEventsUnit,        kECallStackUnit,     kEExceptionUnit,
                                 kEExceptionManagerUnit, kEDialogUnit};
constexpr auto kTable = JoinUnitTables(kFoundationUnits, kUnits);
// Priority 101 is the earliest open to programs, so the units start before the globals here that
// have no priority, such as the test environment, and end after them.
__attribute__((init_priority(101))) TProgramUnits gUnits(kTable, &SafeExec);

// The options the manager reads for this module.
TEmberModuleOptions* gOptions = nullptr;
// Answers for this module alone; other modules get null. Until the environment's SetUp has run,
// gOptions is null here as well.
TEmberModuleOptions* TestModuleOptions(HMODULE module) { return module == ThisModuleHandle() ? gOptions : nullptr; }

// The runtime's thread start routine as the thread registry learns it:
// the wrapper runs the real routine it was given.
struct TWrapped {
    LPTHREAD_START_ROUTINE Routine;
    void* Parameter;
};
// Stands in for a language runtime's start routine: the system sees this address as the thread's
// start, while the work is done by the routine in the parameter. The TWrapped must live until the
// thread has read it.
DWORD WINAPI RuntimeThreadWrapper(LPVOID parameter) {
    const auto* wrapped = static_cast<const TWrapped*>(parameter);
    return wrapped->Routine(wrapped->Parameter);
}
void LearnRuntimeThreads(void* startingAddress, void* parameter, const TCreatorAddresses&, TThreadStartInfo& info) {
    // This test has to come before the cast below, since the parameter points to a TWrapped just
    // for threads started through the wrapper. Other threads keep the info they came with.
    if (startingAddress != reinterpret_cast<void*>(&RuntimeThreadWrapper)) return;
    const auto* wrapped = static_cast<const TWrapped*>(parameter);
    info.RealStartingAddress = reinterpret_cast<void*>(wrapped->Routine);
    info.RealParameter = wrapped->Parameter;
}

class TManagerEnvironment : public ::testing::Environment {
public:
    // The options and hooks are in place before handling is marked as started. InitThreadsManager
    // comes before the last line, which uses the ThreadsManager pointer.
    void SetUp() override {
        // Released from its owner and not freed by the tests: the options must stay valid for as
        // long as the manager may ask for them.
        gOptions = CreateObject<TEmberModuleOptions>(u"EExceptionManagerWinTest").release();
        ModuleOptionsHook.store(&TestModuleOptions);
        ThreadStartHook.store(&LearnRuntimeThreads);
        MarkHandlingStarted();
        InitThreadsManager();
        ThreadsManager.load()->InstallThreadHooks(true);
    }
};
// Registered while globals are built, thus before the tests run. The test framework takes
// ownership of the environment and deletes it.
const auto* gEnvironment = ::testing::AddGlobalTestEnvironment(new TManagerEnvironment);

TExceptionManager& Manager() {
    TExceptionManager* manager = GetExceptionManager();
    // Throwing makes a missing manager a failure of the running test, where using the null pointer
    // would end the whole process.
    if (!manager) throw std::runtime_error("no exception manager");
    return *manager;
}

// What the processing's test dialog saw, and how it answers.
struct TDialogRun {
    int Runs = 0;
    bool Processed = false;
    // The text of the dialog's "_AutoCrash" option: empty for an ordinary report, "1" for one
    // judged an auto crash.
    std::u16string AutoCrash;
    bool SeenReportingFromOther = false;
};

// Whether ThreadID makes a report as another thread sees it.
bool ReportsSeenFromOtherThread(DWORD threadID) {
    bool reports = false;
    // Joined at once, so the captured references stay valid and the answer is complete before it
    // is read.
    std::thread([&] { reports = ThreadReports(threadID); }).join();
    return reports;
}
TDialogRun gDialogRun;
// What the test dialog returns as SendResult. The tests leave it at 0, so a SendResult of 0 from
// Handle means that the dialog's own answer came through.
std::int32_t gDialogAnswer = 0;
bool gDialogCancels = false;

// A dialog registered under its own class name that records its runs and
// answers at once (or cancels as a user would).
class TProcessingTestDialog final : public TBaseDialog {
    TOLVANE_CLASS(TProcessingTestDialog, TBaseDialog)

public:
    TProcessingTestDialog(TEmberExceptionInfo* info, TBaseLogBuilder* report) : TBaseDialog(info, report) {}
    void ShowDialog(TResponse& response) override { response.SendResult = gDialogAnswer; }
    // Records what it sees before it cancels, so a cancelled run is counted too. It runs on the
    // reporting thread, inside Handle, and for that reason asks about its own thread from a second
    // one.
    TResponse Execute() override {
        ++gDialogRun.Runs;
        gDialogRun.Processed = ExceptionInfo()->Processed();
        gDialogRun.AutoCrash = Options().GetNamedString(u"_AutoCrash");
        gDialogRun.SeenReportingFromOther = ReportsSeenFromOtherThread(GetCurrentThreadId());
        // EAbort is the cancel signal: the manager turns it into a cancelled answer and does not
        // treat it as a failure of the dialog.
        if (gDialogCancels) throw EAbort(u"Operation aborted");
        TResponse response;
        ShowDialog(response);
        return response;
    }
};

// Every report of these tests goes to the recording dialog.
class ExceptionManagerWin : public ::testing::Test {
protected:
    // Gives each test the same start: deferred stacks, no objects of this thread, default options
    // and an empty dialog record. Tests may change these without putting them back.
    void SetUp() override {
        ASSERT_NE(GetExceptionManager(), nullptr);
        Manager().SetDeferredCallStacks(true);
        Manager().ClearThreadExceptions();
        gOptions->SetToDefaultOptions();
        RegisterDialogClass(RegisteredDialogClass<TProcessingTestDialog>());
        // Set after the reset to defaults, so that this choice is the one that stays. The name
        // must equal the class name the dialog is registered under.
        gOptions->SetString(u"ExceptionDialogType", u"TProcessingTestDialog");
        gDialogRun = TDialogRun{};
        gDialogAnswer = 0;
        gDialogCancels = false;
    }
    // Clears the objects of the test's own thread. A test that makes objects on other threads has
    // to delete those itself, or they stay in the list for the next test.
    void TearDown() override { Manager().ClearThreadExceptions(); }
};

// Sets the parameter count but leaves the parameters themselves 0, and no exception is really
// raised. Code, address and thread are enough for the manager to tell records apart.
EXCEPTION_RECORD Record(DWORD code, DWORD parameters, const void* address) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = code;
    record.NumberParameters = parameters;
    record.ExceptionAddress = const_cast<void*>(address);
    return record;
}

// Kept out of line so that it has an address and a frame of its own. n must be a single digit,
// since it is added to the character 0.
__attribute__((noinline)) void Raise(int n) { throw EConvertError(u"conversion " + std::u16string(1, char16_t(u'0' + n))); }

TEST_F(ExceptionManagerWin, RaisedCaughtAndRaisedAgainIsOneObject) {
    // Counts are compared with a starting value, as the list belongs to the whole process.
    const std::int32_t before = Manager().Count();
    std::vector<TEmberExceptionInfo*> seen;
    try {
        try {
            Raise(1);
        } catch (const Exception&) {
            const TRaisedException caught = CaughtException();
            // With false as the third argument an object already made for this exception is
            // returned; true there always asks for a new one. The fourth says whether handling
            // switched off in the thread is respected.
            seen.push_back(Manager().Info(caught.Object, caught.Address, false, true));
            // A bare throw raises the same exception object again, so the outer handler sees the
            // same object address and must get the same information object.
            throw;
        }
    } catch (const Exception&) {
        const TRaisedException caught = CaughtException();
        seen.push_back(Manager().Info(caught.Object, caught.Address, false, true));
        // The object's own class through the object overload.
        seen.push_back(Manager().Info(static_cast<const TObject*>(caught.Root), caught.Address, false, true));
    }
    ASSERT_EQ(seen.size(), 3u);
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    EXPECT_EQ(Manager().Count(), before + 1);
    EXPECT_EQ(seen[0]->ExceptionClass(), u"EConvertError");
    // The message was raised without a full stop; the information object's text has one added.
    EXPECT_EQ(seen[0]->ExceptionMessage(), u"conversion 1.");
    EXPECT_EQ(Manager().LastThreadException(), seen[0]);
    EXPECT_EQ(Manager().LastException(), seen[0]);
}

TEST_F(ExceptionManagerWin, OneFaultSeenTwiceIsOneObjectAndTwoFaultsAreTwo) {
    static const char here = 0;
    // The two equal records are separate copies at different addresses, so the match must come
    // from the exception address, thread and code. The third record differs in its address by one
    // byte.
    EXCEPTION_RECORD first = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here);
    EXCEPTION_RECORD again = first;
    EXCEPTION_RECORD other = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here + 1);
    TEmberExceptionInfo* a = Manager().Info(first, nullptr, false, true);
    TEmberExceptionInfo* b = Manager().Info(again, nullptr, false, true);
    // The same record again, but with a forced new object: the recognition that made b equal to a
    // is bypassed.
    TEmberExceptionInfo* forced = Manager().Info(again, nullptr, true, true);
    TEmberExceptionInfo* c = Manager().Info(other, nullptr, false, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_NE(forced, a);
    EXPECT_NE(c, a);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(a->OriginalAddr(), reinterpret_cast<std::uintptr_t>(&here));
    EXPECT_GT(c->ExceptionNumber(), a->ExceptionNumber());
}

struct TNotification {
    const char* Name;
    DWORD Code;
    DWORD Parameters;
    // Whether an information object is expected, the opposite of being skipped.
    bool Made;
};

TEST_F(ExceptionManagerWin, DebuggerNotificationsMakeNoObject) {
    static const char here = 0;
    const TNotification cases[] = {
        {"thread name", 0x406D1388, 4, false},
        {"debug string", 0x40010006, 2, false},
        {"wide debug string", 0x4001000A, 4, false},
        {"debug string with other parameters", 0x40010006, 3, true},
        {"access violation", EXCEPTION_ACCESS_VIOLATION, 2, true},
    };
    for (const TNotification& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::int32_t before = Manager().Count();
        EXCEPTION_RECORD record = Record(c.Code, c.Parameters, &here);
        // There is no context here; the manager must decide from the record alone.
        EXCEPTION_POINTERS pointers{&record, nullptr};
        TEmberExceptionInfo* info = Manager().Info(pointers, false, true);
        EXPECT_EQ(info != nullptr, c.Made);
        EXPECT_EQ(Manager().Count(), before + (c.Made ? 1 : 0));
        // The same record as the default reader's wrapped object sees it.
        TExceptionData data;
        data.ExceptionType = u"EExternalException";
        data.ExceptionRecord = &record;
        // The skip question is put a second time in the form a wrapped system exception takes,
        // with a class name and a pointer to the record. Both paths must agree in each case.
        EXPECT_EQ(Manager().ShouldSkipException(data, true), !c.Made);
        Manager().ClearThreadExceptions();
    }
}

// Every exception the system dispatches in this process while it is set,
// handed to the manager as the vectored hook would.
std::atomic<int> gDispatched{0};
std::atomic<int> gMade{0};
// Counts what the system dispatches apart from what the manager makes objects for. Continuing the
// search leaves the outcome to the handlers that come later, so the debug-string calls proceed as
// usual.
LONG CALLBACK HandToManager(EXCEPTION_POINTERS* pointers) {
    ++gDispatched;
    if (Manager().Info(*pointers, false, true)) ++gMade;
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(ExceptionManagerWin, OutputDebugStringMakesNoObject) {
    gDispatched = 0;
    gMade = 0;
    const std::int32_t before = Manager().Count();
    // The 1 puts the handler at the front of the list, so another vectored handler cannot end the
    // search before it.
    void* handler = AddVectoredExceptionHandler(1, &HandToManager);
    ASSERT_NE(handler, nullptr);
    OutputDebugStringW(L"exception manager test line\n");
    OutputDebugStringA("exception manager test line\n");
    RemoveVectoredExceptionHandler(handler);
    // Without this check the test would pass when nothing was dispatched, and the zero below would
    // prove nothing.
    EXPECT_GT(gDispatched.load(), 0) << "the system raised nothing to look at";
    EXPECT_EQ(gMade.load(), 0);
    EXPECT_EQ(Manager().Count(), before);
}

struct TChainCase {
    const char* Name;
    bool Chained;
    bool FirstHandled;
};

TEST_F(ExceptionManagerWin, ASecondUnhandledExceptionChainsOrDropsTheFirst) {
    // Several bytes, so that the two records can have different addresses and count as different
    // exceptions.
    static const char here[4] = {};
    const TChainCase cases[] = {
        {"chained", true, false},
        {"not chained", false, false},
        {"first handled", true, true},
    };
    for (const TChainCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXCEPTION_RECORD r1 = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here[0]);
        EXCEPTION_RECORD r2 = Record(EXCEPTION_INT_DIVIDE_BY_ZERO, 0, &here[1]);
        TEmberExceptionInfo* first = Manager().Info(r1, nullptr, false, true);
        ASSERT_NE(first, nullptr);
        // The switch is read from the first object's own options, so it has to be set after that
        // object exists and before the second is made.
        first->Options().SetBool(u"boUseChainedExceptions", c.Chained);
        if (c.FirstHandled) first->SetHandled(true);
        const std::int32_t before = Manager().Count();
        TEmberExceptionInfo* second = Manager().Info(r2, nullptr, false, true);
        ASSERT_NE(second, nullptr);
        // The first object is kept just when chaining is on and it has not been handled. A handled
        // one is finished and does not belong in the new report.
        const bool keepsFirst = c.Chained && !c.FirstHandled;
        EXPECT_EQ(second->InnerException(), keepsFirst ? first : nullptr);
        // With one object before, chaining leaves two in the list. Otherwise the first is removed
        // as the second comes in, so the count stays one, and the pointer first may no longer be
        // followed.
        EXPECT_EQ(Manager().Count(), keepsFirst ? before + 1 : before);
        bool listed = false;
        for (std::int32_t i = 0; i < Manager().Count(); ++i) listed = listed || Manager().Items(i) == second;
        EXPECT_TRUE(listed);
        // Deleting the outer one takes the chain with it.
        const std::int32_t withSecond = Manager().Count();
        Manager().DeleteException(second);
        // Deleting the outer object removes the inner one too: from two to none when chained, from
        // one to none when not.
        EXPECT_EQ(Manager().Count(), withSecond - (keepsFirst ? 2 : 1));
        Manager().ClearThreadExceptions();
    }
}

TEST_F(ExceptionManagerWin, DeferredObjectsBuildTheirStackOnFirstUseAndOthersAtOnce) {
    const void* code = reinterpret_cast<const void*>(&Raise);
    for (const bool deferred : {true, false}) {
        SCOPED_TRACE(deferred ? "deferred" : "at once");
        Manager().SetDeferredCallStacks(deferred);
        EXCEPTION_RECORD r = Record(EXCEPTION_ACCESS_VIOLATION, 2, code);
        // Forced, as both rounds use the same address, thread and code; each needs an object made
        // under its own setting.
        TEmberExceptionInfo* info = Manager().Info(r, nullptr, true, true);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->HasCallStack(), !deferred);
        // The first call builds a deferred stack, so HasCallStack has to be checked before it and
        // again after it.
        TEmberBaseStackList& stack = info->CallStack();
        ASSERT_GT(stack.Count(), 0);
        EXPECT_EQ(stack[0]->ThreadID, GetCurrentThreadId());
        EXPECT_TRUE(info->HasCallStack());
        Manager().ClearThreadExceptions();
    }
}

// A deferred object made three calls deep: its stack is named after the
// calls returned and their frames were written over.
TEmberExceptionInfo* gDeep = nullptr;

}  // namespace

// Sits outside the unnamed namespace because an exported function needs external linkage. The
// empty assembly after the call keeps Info from being reached by a jump, which would drop this
// frame from the stack.
extern "C" __declspec(dllexport) __attribute__((noinline)) void DeepestCall() {
    EXCEPTION_RECORD r{};
    r.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    r.NumberParameters = 2;
    r.ExceptionAddress = reinterpret_cast<void*>(&DeepestCall);
    gDeep = Manager().Info(r, nullptr, true, true);
    asm volatile("" ::: "memory");
}
// Work after each call keeps every frame (no call becomes a jump).
volatile int gDepth = 0;
extern "C" __declspec(dllexport) __attribute__((noinline)) void DeeperCall() {
    DeepestCall();
    gDepth = gDepth + 1;
}
extern "C" __declspec(dllexport) __attribute__((noinline)) void DeepCall() {
    DeeperCall();
    gDepth = gDepth + 1;
}
// Called from the same depth as DeepCall was, so its 16 KB cover the stack the returned calls
// used. A walk put off until the stack is asked for would find 0x5A bytes there in place of the
// return addresses.
extern "C" __declspec(dllexport) __attribute__((noinline)) void OverwriteStack() {
    volatile char scratch[16384];
    for (char& c : const_cast<char(&)[16384]>(scratch)) c = 0x5A;
    asm volatile("" ::: "memory");
}

namespace {

// Whether an entry returns into Routine (a call site in its first bytes).
bool ReturnsInto(const TEmberBaseStackList& list, void (*routine)()) {
    // A return address lies after a call instruction, hence strictly above the routine's start.
    // The window of 0x20 bytes is enough for these short routines; a longer one would need a
    // larger value.
    const auto begin = reinterpret_cast<std::uintptr_t>(routine);
    for (const auto& entry : list.Entries())
        if (entry->ReturnAddr > begin && entry->ReturnAddr < begin + 0x20) return true;
    return false;
}

TEST_F(ExceptionManagerWin, ADeferredStackShowsTheFramesOfWhenItWasMade) {
    // Bit 7 leaves one way of building stacks, the one that reports each call site found on the
    // stack, so the result does not depend on the other methods.
    gOptions->SetUnsigned(u"csoAllowedRenderMethods", 1u << 7);
    DeepCall();
    ASSERT_NE(gDeep, nullptr);
    EXPECT_FALSE(gDeep->HasCallStack());
    // Has to run between DeepCall and CallStack: the frames must be gone before the stack is
    // built, or the test could not tell recorded data from a late walk.
    OverwriteStack();
    TEmberBaseStackList& stack = gDeep->CallStack();
    EXPECT_TRUE(ReturnsInto(stack, &DeepCall));
    EXPECT_TRUE(ReturnsInto(stack, &DeeperCall));
}

// A real fault on a thread of its own: the vectored handler hands it to
// the manager as the hooks do, and ends the thread.
volatile int* gNowhere = nullptr;
// Set by the faulting thread before its fault. Vectored handlers are called for exceptions of all
// threads, and this value picks out the one meant. It is atomic because other threads may read it
// at the same time.
std::atomic<DWORD> gFaultThread{0};
// Written by the handler on the faulting thread and read by the test after waiting for that thread
// to end, so it needs no lock.
struct TFaultSeen {
    TEmberExceptionInfo* Info = nullptr;
    std::uintptr_t Address = 0;
    std::uintptr_t Ip = 0;
} gFaultSeen;
LONG CALLBACK FaultToManager(EXCEPTION_POINTERS* pointers) {
    // Leaves other threads and other codes alone. Without the filter, an unrelated exception
    // elsewhere in the process would end its thread here.
    if (GetCurrentThreadId() != gFaultThread.load() || pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    gFaultSeen.Address = reinterpret_cast<std::uintptr_t>(pointers->ExceptionRecord->ExceptionAddress);
#if defined(__x86_64__)
    gFaultSeen.Ip = static_cast<std::uintptr_t>(pointers->ContextRecord->Rip);
#else
    gFaultSeen.Ip = pointers->ContextRecord->Eip;
#endif
    gFaultSeen.Info = Manager().Info(*pointers, false, true);
    // Ends the thread without returning to the fault, so the search for a handler does not go on
    // and the process survives. That is also why the function has no return after it.
    ExitThread(0);
}
__attribute__((noinline)) DWORD WINAPI Faulting(LPVOID) {
    // Must come before the write through the null pointer, or the handler would not recognise the
    // thread.
    gFaultThread = GetCurrentThreadId();
    *gNowhere = 1;
    return 1;
}

TEST_F(ExceptionManagerWin, ARealFaultKeepsItsAddressRecordAndContext) {
    void* handler = AddVectoredExceptionHandler(1, &FaultToManager);
    ASSERT_NE(handler, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, &Faulting, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Once the wait is over the handler has finished, so the handler can be removed and gFaultSeen
    // read.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    RemoveVectoredExceptionHandler(handler);
    TEmberExceptionInfo* info = gFaultSeen.Info;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(gFaultSeen.Ip, gFaultSeen.Address);
    EXPECT_EQ(info->Address(), gFaultSeen.Address);
    EXPECT_EQ(info->Context().InstructionPointer(), gFaultSeen.Address);
    EXPECT_EQ(info->ExceptionRecord().ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(info->ThreadID(), gFaultThread.load());
    const auto begin = reinterpret_cast<std::uintptr_t>(&Faulting);
    // The address must fall within the first 0x40 bytes of the routine, which is short enough for
    // the faulting write to lie there.
    EXPECT_TRUE(info->Address() >= begin && info->Address() < begin + 0x40) << "the fault lies in the faulting routine";
    // Made on another thread, so the clearing in TearDown would not reach it.
    Manager().DeleteException(info);
}

#if defined(__x86_64__)
// A fault three calls deep on a thread of its own, with the system's own
// back trace taken in the faulting routine just before (from the return
// into it on; the system's trace ends at a 0).
std::vector<std::uintptr_t> gTrueFrames;
// Takes the reference trace immediately before the fault, while the same callers are on the stack,
// so trace and report can be compared from the callers on.
__attribute__((noinline)) void FaultAfterTrace() {
    void* frames[62];
    // Skips no frames, so the first entry lies in this routine itself and its callers follow.
    const USHORT n = RtlCaptureStackBackTrace(0, 62, frames, nullptr);
    gTrueFrames.clear();
    for (USHORT i = 0; i < n && frames[i]; ++i) gTrueFrames.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
    *gNowhere = 2;
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void FaultChainInner() {
    FaultAfterTrace();
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) DWORD WINAPI FaultChain(LPVOID) {
    gFaultThread = GetCurrentThreadId();
    FaultChainInner();
    asm volatile("" ::: "memory");
    return 1;
}

TEST_F(ExceptionManagerWin, AFaultsStackIsUnwoundFromItsContextFrameByFrame) {
    // Both ways of building must give the same frames: directly while the fault is handled, and
    // later, when the faulting thread has already ended and its stack is gone.
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "built later from the recorded walk" : "built at once");
        Manager().SetDeferredCallStacks(deferred);
        void* handler = AddVectoredExceptionHandler(1, &FaultToManager);
        ASSERT_NE(handler, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, &FaultChain, nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        RemoveVectoredExceptionHandler(handler);
        TEmberExceptionInfo* info = gFaultSeen.Info;
        ASSERT_NE(info, nullptr);
        // The faulting routine, its two callers and at least one system frame below them. A
        // shorter trace would make the comparison too weak.
        ASSERT_GE(gTrueFrames.size(), 4u);
        // the fault first, then every frame the system's trace has after the
        // faulting routine's own, in order, each found by unwinding
        const TEmberBaseStackList& stack = info->CallStack();
        std::vector<std::uintptr_t> returns;
        ASSERT_GT(stack.Count(), 0);
        EXPECT_EQ(stack.GetItem(0)->Location.Address, gFaultSeen.Address);
        for (std::int32_t i = 1; i < stack.Count(); ++i) {
            const TEmberDebugInfo& e = *stack.GetItem(i);
            // Stops at the first entry of another thread or without a stack position, since those
            // do not belong to the walk being compared.
            if (e.ThreadID != gFaultThread.load() || e.StackAddr == 0) break;
            // Each frame must carry the unwinding method's bit. A right address found by scanning
            // the stack would not do.
            EXPECT_NE(e.Methods & (1u << kUnwoundFramesMethod), 0u) << std::hex << e.ReturnAddr;
            returns.push_back(e.ReturnAddr);
        }
        // The trace's first entry is left out because it marks the trace call inside the faulting
        // routine, whose place in the report is taken by the fault address. The trace's second
        // entry thus meets the report's entry 1.
        EXPECT_EQ(returns, std::vector<std::uintptr_t>(gTrueFrames.begin() + 1, gTrueFrames.end()));
        Manager().DeleteException(info);
    }
}
#endif

// What the stack-information hook hands a raised root exception.
const void* gStackInfo = nullptr;
void* GiveStackInfo(const void*) { return const_cast<void*>(gStackInfo); }

TEST_F(ExceptionManagerWin, ARootExceptionCarriesItsInformationOnlyWhenTheIdentityHolds) {
    static const char here = 0;
    EXCEPTION_RECORD r = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here);
    TEmberExceptionInfo* info = Manager().Info(r, nullptr, false, true);
    ASSERT_NE(info, nullptr);
    // Readable memory of some size, all zero, so that a lookup can read it and must still find
    // that it is no information object.
    static const std::uint64_t notAnInfo[64] = {};
    struct TCase {
        const char* Name;
        const void* Given;
        TEmberExceptionInfo* Found;
    };
    // The address 0x10 cannot be read, so the lookup has to test the memory before looking into
    // it. Both this and the null case must give null and not fault.
    const TCase cases[] = {{"information object", info, info},
                           {"other memory", notAnInfo, nullptr},
                           {"unreadable", reinterpret_cast<const void*>(0x10), nullptr},
                           {"nothing", nullptr, nullptr}};
    // The hook belongs to the whole process. Its old value is kept and put back at the end, so
    // later tests do not get information from gStackInfo.
    const TExceptionStackInfoProc previous = ExceptionStackInfoHook.exchange(&GiveStackInfo);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Set before the raise, because the exception picks up its stack information through the
        // hook when it is raised.
        gStackInfo = c.Given;
        try {
            Raise(4);
        } catch (const Exception&) {
            EXPECT_EQ(ExceptionInfoOfObject(CaughtException().Object), c.Found);
        }
    }
    ExceptionStackInfoHook.store(previous);
}

TEST_F(ExceptionManagerWin, AGeneralErrorIsReportedFromItsCallersPlace) {
    const std::int32_t before = Manager().Count();
    const TResponse response = Manager().StandardEmberError(u"configuration is broken");
    EXPECT_EQ(response.SendResult, 0);
    EXPECT_EQ(gDialogRun.Runs, 1);
    ASSERT_EQ(Manager().Count(), before + 1);
    // New objects go to the end of the list, so the index equal to the old count is the one just
    // added.
    TEmberExceptionInfo* info = Manager().Items(before);
    EXPECT_EQ(info->ExceptionClass(), u"EEmberLogGeneralError");
    EXPECT_EQ(info->ExceptionMessage(), u"configuration is broken.");
    // The error object lived during the call alone. The information stays in the list with its own
    // texts and must not keep a pointer to it.
    EXPECT_EQ(info->ExceptionObject(), nullptr) << "the error object is gone";
    EXPECT_EQ(Manager().LastThreadException(), info);
}

TEST_F(ExceptionManagerWin, AThreadsReportIsSeenFromOtherThreadsUntilItEnds) {
    static const char here = 0;
    const DWORD self = GetCurrentThreadId();
    EXPECT_FALSE(ReportsSeenFromOtherThread(self));
    EXCEPTION_RECORD r = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here);
    TEmberExceptionInfo* info = Manager().Info(r, nullptr, true, true);
    ASSERT_NE(info, nullptr);
    // Runs the dialog on this thread and returns after it has closed, so the record can be read on
    // the next line and the report has ended by then.
    Manager().Handle(info, false, false);
    ASSERT_EQ(gDialogRun.Runs, 1);
    EXPECT_TRUE(gDialogRun.SeenReportingFromOther) << "while its dialog runs";
    EXPECT_FALSE(ReportsSeenFromOtherThread(self));
}

// Needs neither the manager nor the fixture. A mark's constructor begins a report for a thread ID
// and its destructor ends it.
TEST(ThreadReportRecords, MarksNestAndEveryThreadIsSeenWhileItReports) {
    // Thread IDs of no real thread: the records hold numbers only.
    constexpr std::uint32_t kWaiting = 0xF0000004;
    {
        const TThreadReportMark outer(kWaiting);
        {
            const TThreadReportMark inner(kWaiting);
            EXPECT_TRUE(ThreadReports(kWaiting));
        }
        // The inner mark's end takes back one level, not the whole record, so a report made within
        // a report does not hide the outer one.
        EXPECT_TRUE(ThreadReports(kWaiting)) << "the outer report still runs";
        EXPECT_FALSE(ThreadReports(kWaiting + 4)) << "another thread's";
    }
    EXPECT_FALSE(ThreadReports(kWaiting));

    // Far more threads than records report one after another, while one
    // report runs throughout: each is seen while it reports, and no longer.
    const TThreadReportMark throughout(kWaiting);
    std::vector<std::uint32_t> unseen, stale;
    // The IDs run from 0xF1000004 to 0xF1000FA0 in steps of 4 and do not meet kWaiting, so the
    // answer for each comes from its own mark.
    for (std::uint32_t i = 1; i <= 1000; ++i) {
        const std::uint32_t id = 0xF1000000 + 4 * i;
        {
            const TThreadReportMark mark(id);
            if (!ThreadReports(id)) unseen.push_back(id);
        }
        if (ThreadReports(id)) stale.push_back(id);
    }
    // The text after the check is evaluated on failure alone, when the list has an entry; front()
    // is thus not called on an empty list.
    EXPECT_TRUE(unseen.empty()) << unseen.size() << " reports unseen, the first of " << std::hex << unseen.front();
    EXPECT_TRUE(stale.empty()) << stale.size() << " reports seen after their end";
    EXPECT_TRUE(ThreadReports(kWaiting)) << "a running report keeps its record";
}

TEST_F(ExceptionManagerWin, DeletingAnObjectNotInTheListChangesNothing) {
    static const char here = 0;
    EXCEPTION_RECORD r = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here);
    TEmberExceptionInfo* info = Manager().Info(r, nullptr, false, true);
    ASSERT_NE(info, nullptr);
    TExceptionData data;
    // Made directly and not through the manager, so it is not in the list. stray owns it, and
    // DeleteException must neither remove a listed object in its place nor free this one.
    auto stray = TEmberExceptionInfo::Create(data, false, TEmberExceptionInfo::NoCallStackYet);
    const std::int32_t before = Manager().Count();
    Manager().DeleteException(stray.get());
    EXPECT_EQ(Manager().Count(), before);
    // Checks the last place as well as the count: a failed search taken as an index could hit a
    // neighbour.
    EXPECT_EQ(Manager().Items(before - 1), info);
}

TEST_F(ExceptionManagerWin, ClearingThisThreadsExceptionsKeepsOtherThreads) {
    static const char here[2] = {};
    TEmberExceptionInfo* theirs = nullptr;
    DWORD theirThread = 0;
    std::thread other([&] {
        EXCEPTION_RECORD r = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here[0]);
        theirs = Manager().Info(r, nullptr, false, true);
        theirThread = GetCurrentThreadId();
    });
    // The join comes before theirs and theirThread are read, so both are set and no lock is
    // needed.
    other.join();
    ASSERT_NE(theirs, nullptr);
    EXCEPTION_RECORD r1 = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here[1]);
    EXCEPTION_RECORD r2 = Record(EXCEPTION_INT_OVERFLOW, 0, &here[1]);
    ASSERT_NE(Manager().Info(r1, nullptr, true, true), nullptr);
    ASSERT_NE(Manager().Info(r2, nullptr, true, true), nullptr);
    Manager().ClearThreadExceptions();
    std::vector<DWORD> threads;
    for (std::int32_t i = 0; i < Manager().Count(); ++i) threads.push_back(Manager().Items(i)->ThreadID());
    // Exactly one object is left and it carries the other thread's ID, even though that thread has
    // already ended.
    EXPECT_EQ(threads, std::vector<DWORD>{theirThread});
    EXPECT_EQ(Manager().LastThreadException(), nullptr);
    // Deleted by hand, since clearing by thread works for the calling thread, which did not make
    // it.
    Manager().DeleteException(theirs);
    EXPECT_EQ(Manager().Count(), 0);
}

TEST_F(ExceptionManagerWin, AnObjectFreedBeforeProcessingIsProcessedAsHandled) {
    struct TCase {
        const char* Name;
        bool Failed;
        bool Answer;
    };
    // An ordinary object is processed when its exception is freed and the answer is true. With the
    // failed mark set the answer is false, yet the checks after the handler hold for both.
    const TCase cases[] = {{"ordinary", false, true}, {"failed", true, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TEmberExceptionInfo* info = nullptr;
        const void* object = nullptr;
        try {
            Raise(2);
        } catch (const Exception&) {
            const TRaisedException caught = CaughtException();
            object = caught.Object;
            info = Manager().Info(caught.Object, caught.Address, false, true);
            ASSERT_NE(info, nullptr);
            if (c.Failed) info->SetFailed(true);
            EXPECT_FALSE(info->Processed());
            EXPECT_EQ(info->ExceptionObject(), object);
            // Called while the exception still lives, as the hook for its destruction would do it.
            EXPECT_EQ(Manager().ExceptionObjectDestroyed(object, nullptr), c.Answer);
        }
        // The handler has ended and the exception is freed, but the information object belongs to
        // the manager and can still be read.
        EXPECT_TRUE(info->Processed());
        EXPECT_FALSE(info->Handled()) << "the handled mark of the processing is taken back";
        EXPECT_FALSE(info->Active());
        EXPECT_EQ(info->ExceptionObject(), nullptr);
        // Gone from view: the same object is not found again.
        EXPECT_FALSE(Manager().ExceptionObjectDestroyed(object, nullptr));
    }
}

TEST_F(ExceptionManagerWin, HandlingAnswersNotHandledWithoutInformationOrActivation) {
    // The cast picks the overload that takes an information object; a plain nullptr would not say
    // which Handle is meant.
    EXPECT_EQ(Manager().Handle(static_cast<TEmberExceptionInfo*>(nullptr), false, true).SendResult,
              TResponse::kNotHandled);
    EXPECT_EQ(Manager().ShowLastExceptionData().SendResult, 2);
    static const char here = 0;
    EXCEPTION_RECORD r = Record(EXCEPTION_ACCESS_VIOLATION, 2, &here);
    // Thread 0 stands for the calling thread, as the check on the next line shows. While handling
    // is off, Info gives null and Handle answers not handled without showing a dialog.
    SetHandlingActiveInThread(0, false);
    // The results are stored and checked after handling is on again. A failing ASSERT leaves the
    // test at once and would otherwise leave the thread switched off for the tests that follow.
    const bool inactive = !IsHandlingActiveInCurrentThread();
    TEmberExceptionInfo* info = Manager().Info(r, nullptr, false, true);
    const TResponse response = Manager().Handle(r, nullptr, false, true);
    SetHandlingActiveInThread(0, true);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(response.SendResult, TResponse::kNotHandled);
    EXPECT_EQ(Manager().Count(), 0);
}

// The hooks are pointers through which code without access to the manager calls it. Each is loaded
// and called here with a live exception, so all calls have to be made inside the handler.
TEST_F(ExceptionManagerWin, EntryHooksReachTheManager) {
    TEmberExceptionInfo* viaHook = nullptr;
    TResponse response;
    try {
        Raise(3);
    } catch (const Exception& e) {
        const TRaisedException caught = CaughtException();
        viaHook = InfoForObjectHook.load()(&e, caught.Address);
        // The lookup by raw pointer and the lookup by object must lead to one and the same
        // information object.
        EXPECT_EQ(InfoForPointerHook.load()(caught.Object, caught.Address), viaHook);
        HandleObjectHook.load()(&e, caught.Address, response);
    }
    ASSERT_NE(viaHook, nullptr);
    EXPECT_EQ(LastThreadExceptionHook.load()(), viaHook);
    EXPECT_EQ(response.SendResult, 0);
    EXPECT_EQ(gDialogRun.Runs, 1);
    EXPECT_TRUE(viaHook->Processed());
    const auto notAnInfo = CreateObject<TEmberModuleOptions>(u"x");
    // The hook takes a general object, so its class is checked when it is called. Another class
    // must raise EInvalidCast and not be treated as information.
    EXPECT_THROW(HandleInfoHook.load()(notAnInfo.get(), response), EInvalidCast);
}

TEST_F(ExceptionManagerWin, AnOpenScopeAnswersMemoryTestsFromItsCache) {
    ASSERT_NE(ReadableMemoryHook.load(), nullptr);
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    // Drops a map left from earlier use, so that the scope starts with an empty cache and the
    // first question about the page reaches the system.
    ReleaseThreadMemoryMap();
    BeginThreadMemoryMap();
    EXPECT_TRUE(IsReadableMemory(page, 4096));
    EXPECT_FALSE(IsExecutableMemory(page, 16));
    // The slot can hold small numbers that are not pointers; from the page size upwards its value
    // is the map.
    EXPECT_GE(ThreadMemoryMapSlot(), SystemPageSize()) << "the scope made its map";
    // Freed while the scope is open, so the system would now say no. The next answer can be true
    // just because it comes from the cache, which also shows that a scope's answers can be out of
    // date.
    VirtualFree(page, 0, MEM_RELEASE);
    EXPECT_TRUE(IsReadableMemory(page, 4096)) << "answered from the scope's cache";
    ReleaseThreadMemoryMap();
    // With the map gone the question goes to the system again, which no longer has the page.
    EXPECT_FALSE(IsReadableMemory(page, 4096));
    int local = 0;
    EXPECT_TRUE(IsReadableMemory(&local, sizeof local));
}

// ---- other threads' stacks ----

HANDLE gRelease = nullptr;

}  // namespace

// The known functions are exported (plain C calls, undecorated in both
// widths), so that the stacks name them from the program's export table;
// each thread routine calls one. Each leaves its own mark, so that the
// compiler keeps them apart.
volatile int gLastBlocked = 0;
// SignalObjectAndWait sets ready and blocks in one call, so a thread whose ready is set is already
// inside its function. The empty assembly behind the wait keeps the function's frame on the stack,
// where a jump into the wait would remove it.
#define BLOCKED_IN(name, mark)                                                      \
    extern "C" __declspec(dllexport) __attribute__((noinline)) void name(HANDLE ready) { \
        gLastBlocked = mark;                                                        \
        SignalObjectAndWait(ready, gRelease, INFINITE, FALSE);                      \
        asm volatile("" ::: "memory");                                              \
    }                                                                               \
    static DWORD WINAPI name##Thread(LPVOID ready) {                                \
        name(static_cast<HANDLE>(ready));                                           \
        return 0;                                                                   \
    }
BLOCKED_IN(BlockedInAlpha, 1)
BLOCKED_IN(BlockedInBeta, 2)
BLOCKED_IN(BlockedInGamma, 3)
BLOCKED_IN(BlockedInDelta, 4)
BLOCKED_IN(BlockedInWindowsThread, 5)

namespace {

// A worker that keeps the heap busy: a stack taken while it is stopped
// must not need the heap.
std::atomic<bool> gStopAllocating{false};
// Runs until the flag is set. 512 characters do not fit into a string's own buffer, so each round
// goes to the heap and the thread is likely to be stopped while it holds the heap's lock.
DWORD WINAPI Allocating(LPVOID) {
    while (!gStopAllocating.load()) {
        std::u16string text(512, u'x');
        text += u"y";
    }
    return 0;
}

// The calling thread's committed stack is readable without asking the
// system: the answer holds where no query may be made (a memory-map slot
// that refuses queries), which still refuses memory it would have to ask
// about, the stack's part below its limit and a range that runs past its
// base.
TEST_F(ExceptionManagerWin, TheThreadsOwnStackIsReadableWithoutAQuery) {
    ASSERT_NE(ReadableMemoryHook.load(), nullptr);
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    const void* limit = nullptr;
    const void* base = nullptr;
    // Gives the lowest committed address and the end just past the highest one. The stack grows
    // down, so limit is below base.
    CurrentStackBounds(limit, base);
    const auto* low = static_cast<const char*>(limit);
    const auto* high = static_cast<const char*>(base);
    const int local = 0;
    struct TCase {
        const char* Name;
        const void* Address;
        std::size_t Len;
        bool Readable;
    };
    // The last slot starts one pointer below base and just fits; with twice that length it runs
    // past the end. The 16 bytes below the limit are refused, and so is the committed page: it is
    // readable, but saying so would need a query.
    const TCase cases[] = {{"a local", &local, sizeof local, true},
                           {"the stack's last slot", high - sizeof(void*), sizeof(void*), true},
                           {"its limit", low, 16, true},
                           {"past its base", high - sizeof(void*), 2 * sizeof(void*), false},
                           {"below its limit", low - 16, 16, false},
                           {"a committed page elsewhere", page, 4096, false}};
    // Puts the slot into the state that refuses queries and hands back its old value, which has to
    // be restored or later memory questions on this thread would be refused too.
    const std::uintptr_t before = SuspendThreadMemoryMap();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(IsReadableMemory(c.Address, c.Len), c.Readable);
    }
    RestoreThreadMemoryMap(before);
    VirtualFree(page, 0, MEM_RELEASE);
}

struct TWorker {
    const char16_t* Name;
    LPTHREAD_START_ROUTINE Routine;
    bool Runtime;  // started through the runtime's thread start routine
    DWORD ID = 0;
    HANDLE Thread = nullptr;
};

// The procedure names of Thread's entries, for a failure's message.
std::string ThreadEntries(const TEmberBaseStackList& list, DWORD thread) {
    std::string text;
    for (const auto& entry : list.Entries())
        if (entry->ThreadID == thread) {
            text += ' ';
            // Characters beyond ASCII become question marks, as the message is a narrow string.
            for (char16_t ch : entry->Location.ProcedureName) text += ch < 0x80 ? static_cast<char>(ch) : '?';
        }
    return text;
}

// Whether an entry of Thread is named Procedure.
bool StackShows(const TEmberBaseStackList& list, DWORD thread, std::u16string_view procedure) {
    for (const auto& entry : list.Entries())
        if (entry->ThreadID == thread && entry->Location.ProcedureName == procedure) return true;
    return false;
}

TEST_F(ExceptionManagerWin, OtherThreadsBlockedInKnownFunctionsAppearByTheirKind) {
    // A manual-reset event, so that a single SetEvent at the end releases all five workers.
    gRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(gRelease, nullptr);
    TWorker workers[] = {{u"BlockedInAlpha", &BlockedInAlphaThread, true},
                         {u"BlockedInBeta", &BlockedInBetaThread, true},
                         {u"BlockedInGamma", &BlockedInGammaThread, true},
                         {u"BlockedInDelta", &BlockedInDeltaThread, true},
                         {u"BlockedInWindowsThread", &BlockedInWindowsThreadThread, false}};
    // Both arrays are used by the running threads, so they must stay in place until the threads
    // have been waited for at the end.
    TWrapped wrapped[5];
    HANDLE ready[5];
    for (int i = 0; i < 5; ++i) {
        ready[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Filled before the thread is created, since the wrapper reads it as soon as it runs.
        wrapped[i] = {workers[i].Routine, ready[i]};
        workers[i].Thread = workers[i].Runtime
                                ? CreateThread(nullptr, 0, &RuntimeThreadWrapper, &wrapped[i], 0, &workers[i].ID)
                                : CreateThread(nullptr, 0, workers[i].Routine, ready[i], 0, &workers[i].ID);
        ASSERT_NE(workers[i].Thread, nullptr);
    }
    // Waits for all five, so no stack is taken before its worker has entered the function it is
    // looked for in.
    ASSERT_EQ(WaitForMultipleObjects(5, ready, TRUE, INFINITE), WAIT_OBJECT_0);
    gStopAllocating = false;
    DWORD allocatingID = 0;
    HANDLE allocating = CreateThread(nullptr, 0, &Allocating, nullptr, 0, &allocatingID);
    ASSERT_NE(allocating, nullptr);

    struct TKindCase {
        const char* Name;
        bool Runtime, Windows;
    };
    const TKindCase kinds[] = {{"runtime threads", true, false}, {"windows threads", false, true}, {"none", false, false}};
    for (const TKindCase& k : kinds) {
        SCOPED_TRACE(k.Name);
        gOptions->SetBool(u"csoShowRTLThreads", k.Runtime);
        gOptions->SetBool(u"csoShowWindowsThreads", k.Windows);
        // Every call site on the stacks (the frame method's checks leave out
        // the workers' own frames here).
        gOptions->SetUnsigned(u"csoAllowedRenderMethods", 1u << 7);
        // No exception has been raised. The fields describe the present place in this thread,
        // which is all the stack builder needs from the exception's side.
        TExceptionData data;
        data.ExceptionAddress = reinterpret_cast<std::uintptr_t>(CurrentCodeAddress());
        data.ExceptionThreadID = GetCurrentThreadId();
        data.StackTop = reinterpret_cast<std::uintptr_t>(CurrentStackTop());
        data.StackPoint = reinterpret_cast<std::uintptr_t>(CurrentFramePointer());
        // Stops the other threads while it reads their stacks. The allocating thread is running
        // now, so a builder that used the heap in that time could wait for a lock whose holder is
        // stopped.
        TOwnedStackList list = Manager().BuildExceptionCallStack(data);
        ASSERT_NE(list, nullptr);
        for (const TWorker& w : workers) {
            // A worker must appear when the option for its own kind is on, and must be absent
            // otherwise. In the last round, with both options off, none of the five may show.
            EXPECT_EQ(StackShows(*list, w.ID, w.Name), w.Runtime ? k.Runtime : k.Windows)
                << "thread " << w.ID << " entries:" << ThreadEntries(*list, w.ID);
        }
        EXPECT_TRUE(IsHandlingActiveInCurrentThread()) << "handling is back on after the build";
    }
    // The stop flag and the release event both come before the waits below, which would otherwise
    // not end.
    gStopAllocating = true;
    SetEvent(gRelease);
    WaitForSingleObject(allocating, INFINITE);
    CloseHandle(allocating);
    for (int i = 0; i < 5; ++i) {
        WaitForSingleObject(workers[i].Thread, INFINITE);
        CloseHandle(workers[i].Thread);
        CloseHandle(ready[i]);
    }
    CloseHandle(gRelease);
}

// ---- the processing of one exception ----

using ExceptionProcessingWin = ExceptionManagerWin;

// A caught exception handed to Handle while its object lives (its end
// processes it otherwise), and the state of its information then.
struct THandled {
    TEmberExceptionInfo* Info = nullptr;
    TResponse Response;
    bool Processed = false;
    bool Failed = false;
};
THandled HandleCaught(bool handled, bool respectActivation) {
    THandled result;
    try {
        Raise(7);
    } catch (const Exception&) {
        const TRaisedException caught = CaughtException();
        result.Info = Manager().Info(caught.Object, caught.Address, false, true);
        // Info gives null when no object is made. The result then keeps its defaults, and the
        // callers check Info before they use the rest.
        if (result.Info) {
            result.Response = Manager().Handle(result.Info, handled, respectActivation);
            // Read inside the handler: when it ends the exception is freed, which marks the
            // information as processed and would hide what Handle did.
            result.Processed = result.Info->Processed();
            result.Failed = result.Info->Failed();
        }
    }
    return result;
}

TEST_F(ExceptionProcessingWin, TheRegisteredDialogIsReachedByTheHandledAndForcedRules) {
    // The dialog is shown when the exception is unhandled, when the activation rules are not
    // respected, or when boCatchHandledExceptions is on. In the one remaining case, handled with
    // none of these, the answer is kNotHandled.
    const struct {
        const char* Name;
        bool Handled, Respect, CatchHandled;
        std::int32_t SendResult;
        bool Shown;
    } cases[] = {
        {"unhandled", false, true, false, 0, true},
        {"handled", true, true, false, TResponse::kNotHandled, false},
        {"handled, forced", true, false, false, 0, true},
        {"handled, boCatchHandledExceptions", true, true, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        gDialogRun = TDialogRun{};
        gOptions->SetBool(u"boCatchHandledExceptions", c.CatchHandled);
        // Taken for each case, because the count goes on through the whole process. It must grow
        // by one for a shown report and not at all for one that was refused.
        const std::int32_t unhandledBefore = Manager().UnhandledExceptionCount();
        const THandled run = HandleCaught(c.Handled, c.Respect);
        ASSERT_NE(run.Info, nullptr);
        EXPECT_EQ(run.Response.SendResult, c.SendResult);
        EXPECT_EQ(gDialogRun.Runs, c.Shown ? 1 : 0);
        EXPECT_EQ(run.Processed, c.Shown);
        EXPECT_EQ(Manager().UnhandledExceptionCount(), unhandledBefore + (c.Shown ? 1 : 0));
        if (c.Shown) {
            // Seen from within the dialog: the information is marked as processed before the
            // dialog runs, not after it returns.
            EXPECT_TRUE(gDialogRun.Processed);
            EXPECT_EQ(run.Info->UnhandledExceptionNumber(), Manager().UnhandledExceptionCount());
        }
        // Reporting is on again in this thread.
        EXPECT_TRUE(IsHandlingActiveInCurrentThread());
        Manager().ClearThreadExceptions();
    }
    gOptions->SetBool(u"boCatchHandledExceptions", false);
}

TEST_F(ExceptionProcessingWin, ACancelInTheDialogAnswersCancelledAndMarksNothingFailed) {
    gDialogCancels = true;
    const THandled run = HandleCaught(false, true);
    ASSERT_NE(run.Info, nullptr);
    // This is the system's cancelled error, Win32 code 1223 (0x4C7), as an HRESULT. Its top bit
    // makes the signed result negative, hence the cast before comparing.
    EXPECT_EQ(static_cast<std::uint32_t>(run.Response.SendResult), 0x800704C7u);
    EXPECT_EQ(run.Response.ErrorCode, 0);
    EXPECT_TRUE(run.Response.ErrorMessage.view().empty());
    EXPECT_EQ(gDialogRun.Runs, 1);
    // A cancel is the user's choice: the error fields stay empty and the failed mark stays off,
    // unlike when a dialog breaks down.
    EXPECT_FALSE(run.Failed);
    EXPECT_TRUE(IsHandlingActiveInCurrentThread());
}

TEST_F(ExceptionProcessingWin, TheTenthReportWithinTwoMinutesIsAnAutoCrash) {
    gOptions->SetInt(u"AutoCrashOperation", tbTerminate);
    std::vector<std::u16string> seen;
    // Ten reports follow each other directly, well inside the two minutes. Each is a new
    // exception, and clearing the objects after each round does not reset the count of reports.
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(HandleCaught(false, true).Info, nullptr);
        // Copied after each round, since the next run of the dialog overwrites the record.
        seen.push_back(gDialogRun.AutoCrash);
        Manager().ClearThreadExceptions();
    }
    gOptions->SetInt(u"AutoCrashOperation", tbNone);
    // The first nine, indexes 0 to 8, must be ordinary reports; the tenth, at index 9, is the
    // first one marked.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], u"") << i;
    EXPECT_EQ(seen[9], u"1");
}

}  // namespace
