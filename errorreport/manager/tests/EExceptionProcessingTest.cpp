// The processing of one exception, natively: the auto-crash ring over
// hand-made times, what a matching filter changes, which object the filter
// search sees, and Handle over a recording door: the handled rule, the
// force and the filters, the activation gate, the handle-request handlers,
// failures, and auto crashes with an injected clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "EBase.h"
#include "EClassesOptions.h"
#include "EEvents.h"
#include "EException.h"
#include "EExceptionInfo.h"
#include "EExceptionManager.h"
#include "EExceptionTestFixture.h"
#include "ESend.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using namespace testing;

// UTF-8 lets the checks compare with plain narrow literals and makes a failed check print readable
// text.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

// Times are counted in days, so one millisecond is 1/86400000. The tests add small offsets to this
// base day.
constexpr double kDay = 46000.25;
constexpr double kMillisecond = 1.0 / 86400000.0;
// Seconds to days by way of milliseconds: Seconds(9) is 9000/86400000, about 0.000104 of a day.
constexpr double Seconds(double s) { return s * 1000 * kMillisecond; }

// ---- the auto-crash ring ----

TEST(AutoCrashRing, TheTenthFastExceptionIsACrashAndEmptiesTheRing) {
    TExceptionTimesRing ring;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(i), 10, 1)) << i;
    // The size is the number passed in, not the count of times stored: only nine of the ten slots
    // hold a time here.
    EXPECT_EQ(ring.Times.size(), 10u);
    // The tenth time lies 9 s after the first, which is zero whole minutes and so inside the
    // window of 1.
    EXPECT_TRUE(AddExceptionTime(ring, kDay + Seconds(9), 10, 1));
    EXPECT_TRUE(ring.Times.empty());
    EXPECT_EQ(ring.Start, 0);
    EXPECT_EQ(ring.End, 0);
    // Counting starts again: nine more set nothing.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(10 + i), 10, 1)) << i;
}

TEST(AutoCrashRing, WholeMinutesAreTruncatedMilliseconds) {
    // A span is cut to whole minutes and still counts as a crash when it equals the window: 119999
    // ms gives 1, which fits window 1, while 120000 ms gives 2, which doesn't. Window 0 therefore
    // still covers anything below a full minute.
    const struct {
        const char* Name;
        double SpanMilliseconds;
        std::int32_t Minutes;
        bool Crash;
    } cases[] = {
        {"one minute 59.999 s, window 1", 119999, 1, true},
        {"two minutes, window 1", 120000, 1, false},
        {"59.999 s, window 0", 59999, 0, true},
        {"one minute, window 0", 60000, 0, false},
        {"ten minutes, window 10", 600000 + 59999, 10, true},
    };
    for (const auto& c : cases) {
        TExceptionTimesRing ring;
        // These two fill the first slots of a ring of three, at 0 and 1 ms. The third call below
        // completes the ring and is measured against the one at 0, so SpanMilliseconds is the
        // exact span under test.
        for (int i = 0; i < 2; ++i) AddExceptionTime(ring, kDay + i * kMillisecond, 3, c.Minutes);
        EXPECT_EQ(AddExceptionTime(ring, kDay + c.SpanMilliseconds * kMillisecond, 3, c.Minutes), c.Crash) << c.Name;
    }
}

TEST(AutoCrashRing, TheRingWrapsAndComparesWithTheOldestOfTheLastN) {
    TExceptionTimesRing ring;
    // The first comes five minutes before the next nine: the tenth is no crash.
    EXPECT_FALSE(AddExceptionTime(ring, kDay, 10, 1));
    // These fall at 301 to 309 s. The last of them is the tenth time and is compared with the one
    // at 0: 309 s is five whole minutes, more than the window of 1.
    for (int i = 1; i < 10; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(300 + i), 10, 1)) << i;
    // End is the zero-based slot of the newest time, so ten times in ten slots leave it at 9.
    EXPECT_EQ(ring.End, 9);
    // The eleventh takes the first one's slot and is compared with the second.
    EXPECT_TRUE(AddExceptionTime(ring, kDay + Seconds(310), 10, 1));
}

TEST(AutoCrashRing, StartFollowsTheEndRoundTheRing) {
    // With three slots, each time is compared with the one two places earlier, 20 minutes back,
    // which is far outside the window of 1.
    TExceptionTimesRing ring;
    // Ten minutes apart: never a crash, the start moves on once the ring is full.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(600.0 * i), 3, 1)) << i;
    EXPECT_EQ(ring.End, 0);    // 6 mod 3
    // Start marks the oldest time still held. The seven times went to slots 0, 1, 2, 0, 1, 2, 0,
    // so slot 1 holds the fifth, at 2400 s, which is next to be overwritten.
    EXPECT_EQ(ring.Start, 1);  // one ahead of the end
    EXPECT_EQ(ring.Times[0], kDay + Seconds(3600));
}

TEST(AutoCrashRing, ASmallerRingGrowsAndRestartsAndOddNumbersAreHarmless) {
    TExceptionTimesRing ring;
    for (int i = 0; i < 3; ++i) AddExceptionTime(ring, kDay + Seconds(600.0 * i), 3, 1);
    // Five slots now: the new slots are empty, counting starts at slot 0.
    EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(2000), 5, 1));
    EXPECT_EQ(ring.Times.size(), 5u);
    EXPECT_EQ(ring.Start, 0);
    EXPECT_EQ(ring.End, 0);
    // The new time has replaced the one that slot 0 held before the ring grew, so times from the
    // smaller ring no longer count towards a crash.
    EXPECT_EQ(ring.Times[0], kDay + Seconds(2000));
    EXPECT_EQ(ring.Times[4], 0.0);
    // A ring of one slot compares an exception with itself.
    TExceptionTimesRing one;
    // The span is zero, so the very first exception is already reported as a crash.
    EXPECT_TRUE(AddExceptionTime(one, kDay, 1, 1));
    // No slots at all: nothing is counted.
    TExceptionTimesRing none;
    EXPECT_FALSE(AddExceptionTime(none, kDay, 0, 1));
    EXPECT_FALSE(AddExceptionTime(none, kDay, -3, 1));
    EXPECT_TRUE(none.Times.empty());
}

// ---- filters ----

TOwned<TEmberExceptionInfo> MakeInfo(std::u16string type = u"EFilterTest") {
    // The defaults matter to the tests below: their filters match the class name EFilterTest, and
    // the text "Original." shows whether a filter has replaced the message.
    auto stack = StackOf({});
    return TEmberExceptionInfo::Create(ExceptionData(std::move(type), u"Original."), false, stack.get());
}

TEST(ExceptionFilterApply, AFilterWritesWhatItSetsAndAnswersItsHandler) {
    // Declared before the scope that refers to it, so that it is destroyed after that scope.
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    using O = TEmberModuleOptions;
    // A blank dialog type and an empty one differ: a single space keeps the dialog of the options,
    // while an empty string clears it. A new filter starts with the empty one, which is why most
    // filters in these tests set a space.
    const struct {
        const char* Name;
        TEmberExceptionFilter Filter;
        // From here on the fields are the state expected after the filter has been applied. Where
        // a filter sets nothing, they repeat the starting values.
        const char16_t* Message;
        const char16_t* DialogType;
        TTerminateBtnOperation Terminate;
        std::int32_t Context;
        const char16_t* URL;
    } cases[] = {
        {"nothing set, blank dialog", [] { TEmberExceptionFilter f; f.DialogType = u" "; return f; }(),
         u"Original.", u"TMSClassicDialog", tbRestart, 0, u""},
        {"empty dialog type clears it", [] { TEmberExceptionFilter f; f.HandlerType = fhtNone; return f; }(),
         u"Original.", u"", tbRestart, 0, u""},
        {"message with a variable, dialog named",
         [] {
             TEmberExceptionFilter f;
             // The variable is replaced by the exception's own class name, so the info must still
             // know its type when the message is written.
             f.ExceptionMessage = u"Expected %_ExceptType%";
             f.DialogType = u"TMessageBoxDialog";
             f.HandlerType = fhtRTL;
             return f;
         }(),
         u"Expected EFilterTest", u"TMessageBoxDialog", tbRestart, 0, u""},
        {"terminate button none", [] { TEmberExceptionFilter f; f.DialogType = u" "; f.ActionType = fatNone; return f; }(),
         u"Original.", u"TMSClassicDialog", tbNone, 0, u""},
        {"terminate button terminate",
         [] { TEmberExceptionFilter f; f.DialogType = u" "; f.ActionType = fatTerminate; return f; }(), u"Original.",
         u"TMSClassicDialog", tbTerminate, 0, u""},
        {"expected context and address",
         [] {
             TEmberExceptionFilter f;
             f.DialogType = u" ";
             f.ActionType = fatRestart;
             // A negative context has to arrive with its sign, as the info hands it back as a
             // signed number.
             f.ExpectedContext = -7;
             f.ExpectedURL = u"https://example.org/kb/7";
             return f;
         }(),
         u"Original.", u"TMSClassicDialog", tbRestart, -7, u"https://example.org/kb/7"},
    };
    for (const auto& c : cases) {
        auto info = MakeInfo();
        // A known starting value makes the action visible: fatNone must turn it into tbNone and
        // fatTerminate into tbTerminate, while a filter without an action leaves tbRestart.
        info->Options().SetInt(u"TerminateBtnOperation", tbRestart);
        // The handler type is only returned here. Acting on it is left to HandleException.
        EXPECT_EQ(ApplyFilter(c.Filter, *info), c.Filter.HandlerType) << c.Name;
        EXPECT_EQ(U8(info->ExceptionMessage()), U8(c.Message)) << c.Name;
        O& options = info->Options();
        EXPECT_EQ(U8(options.GetString(u"ExceptionDialogType")), U8(c.DialogType)) << c.Name;
        EXPECT_EQ(options.GetInt(u"TerminateBtnOperation"), c.Terminate) << c.Name;
        EXPECT_EQ(info->ExpectedContext(), c.Context) << c.Name;
        EXPECT_EQ(U8(info->ExpectedURL()), U8(c.URL)) << c.Name;
    }
}

TEST(ExceptionFilterApply, AnExpectedBugIDReplacesTheComputedOne) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto info = MakeInfo();
    TEmberExceptionFilter keep;
    keep.DialogType = u" ";
    // Read before any filter is applied, so that the first check proves a filter without an
    // expected number leaves the computed one alone.
    const std::uint32_t computed = info->BugID();
    ApplyFilter(keep, *info);
    EXPECT_EQ(info->BugID(), computed);
    TEmberExceptionFilter expected = keep;
    expected.ExpectedBugID = 0xCAFE0001;
    // Applied to the same info, whose number has already been computed and read: the expected
    // number must win over that earlier result too.
    ApplyFilter(expected, *info);
    EXPECT_EQ(info->BugID(), 0xCAFE0001u);
}

TEST(ExceptionFilterApply, AnUnknownActionFailsTheAssertionOfItsLine) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto info = MakeInfo();
    TEmberExceptionFilter filter;
    // The cast gives a value that none of the named actions used in these tests has, to reach the
    // branch for unknown actions.
    filter.ActionType = static_cast<TFilterActionType>(9);
    try {
        ApplyFilter(filter, *info);
        // FAIL leaves the test at once, so a call that returns normally can't pass unnoticed.
        FAIL() << "no assertion failure";
    } catch (const EAssertionFailed& e) {
        // The unit name and the line number are compared literally. They are part of the expected
        // message and have to stay as they are even when code moves.
        EXPECT_EQ(U8(e.Message()), "Assertion failure (EExceptionManager, line 1347)");
    }
}

// A reader of the objects of EAttributed, which refuses them once Accepting
// is cleared.
bool gAccepting = true;
// Declared ahead because the descriptor below needs the function's address, while the function
// needs the descriptor's address for the reader it creates.
TExceptionReaderPtr CheckAttributed(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*);
const TExceptionReaderClassDesc kAttributedReader{u"TAttributedReader", false, nullptr, &CheckAttributed, nullptr,
                                                  nullptr};
// Takes whatever object it is offered while gAccepting is set, without looking at it. A test that
// registers this reader has to remove it again, or it would claim the objects of later tests.
TExceptionReaderPtr CheckAttributed(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*) {
    // A null reader is the refusal.
    if (!gAccepting) return nullptr;
    auto reader = std::make_unique<TExceptionReader>(&kAttributedReader, object, address);
    // The same name as in kAttributedClass. The test passes data with an empty type and message,
    // so these texts come from the reader alone.
    reader->FExceptionType = u"EAttributed";
    reader->FExceptionMessage = u"Attributed.";
    return reader;
}

// The class asks to be left to the runtime.
constexpr TEmberLogAttribute kAttributes[] = {{TEmberLogAttribute::Handler, fhtRTL, {}, 0, 0}};
const TExceptionClassDescriptor kAttributedClass{u"EAttributed", kAttributes};

TEST(ExceptionFilterSearch, TheObjectTakesPartOnlyWhenItsReaderAcceptsIt) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    // Both registrations are global and outlast the test body, so they are undone at its end.
    RegisterExceptionReader(&kAttributedReader);
    RegisterExceptionClassDescriptor(&kAttributedClass);
    // Only the address is used, since CheckAttributed never reads the object.
    const int object = 0;
    TExceptionData data = ExceptionData(u"", u"");
    data.ExceptionObject = &object;

    gAccepting = true;
    // The temporary stack lives until the end of this full statement, so it is still there while
    // Create runs.
    auto accepted = TEmberExceptionInfo::Create(data, false, StackOf({}).get());
    ASSERT_NE(accepted->Reader(), nullptr);
    const std::int32_t index = FindExceptionFilter(*accepted);
    ASSERT_GE(index, 0);  // the filter the class declares
    EXPECT_EQ(accepted->Options().ExceptionsFilters().Item(index).HandlerType, fhtRTL);

    // The same object once its reader no longer takes it: no object, no
    // declared filter.
    auto refused = TEmberExceptionInfo::Create(data, false, StackOf({}).get());
    // Cleared only after Create, so the info was made while the reader still accepted the object.
    // The result -1 shows that acceptance counts at the time of the search, not at creation.
    gAccepting = false;
    EXPECT_EQ(FindExceptionFilter(*refused), -1);
    // The flag is shared by the whole program, so it goes back to its starting value.
    gAccepting = true;

    UnregisterExceptionClassDescriptor(&kAttributedClass);
    ClearExceptionReaders();
}

TEST(ExceptionFilterSearch, TheHandledFlagAndTheClassChooseTheFilter) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto info = MakeInfo(u"EFilterTest");
    TEmberExceptionsFilters& filters = info->Options().ExceptionsFilters();
    TEmberExceptionFilter handledOnly;
    handledOnly.ExceptionClassName = u"EFilterTest";
    handledOnly.ExceptionType = fetHandled;
    TEmberExceptionFilter other;
    other.ExceptionClassName = u"EOther";
    TEmberExceptionFilter any;
    // Lower case on purpose: the class name has to match without regard to case.
    any.ExceptionClassName = u"efiltertest";
    any.HandlerType = fhtNone;
    filters.Add(handledOnly);
    filters.Add(other);
    filters.Add(any);
    // Filter 0 wants a handled exception and filter 1 names another class, so the search goes on
    // to filter 2.
    EXPECT_EQ(FindExceptionFilter(*info), 2);
    info->SetHandled(true);
    // Now filter 0 fits as well. Filter 2 doesn't depend on the handled flag, so both match and
    // the first in the list wins.
    EXPECT_EQ(FindExceptionFilter(*info), 0);
}

// ---- the processing ----

// A door that records what the processing asks, with a dialog that answers
// Answer or raises what Raise raises.
class TRecordingDoor final : public IExceptionProcessing {
public:
    // A snapshot taken while the dialog runs. The thread's handling switch is put back afterwards,
    // so it couldn't be checked once HandleException has returned.
    struct TDialogCall {
        bool Force;
        bool RestartOrTerminate;
        bool Processed;
        bool HandlingActive;
    };
    TResponse Answer;
    std::function<void()> Raise;
    bool InsideIDE = false;
    // Not owned. Null means that there are no manager options, and whoever sets it must keep the
    // object alive during the calls.
    TEmberModuleOptions* Options = nullptr;
    std::int32_t Unhandled = 0;
    // The ring and the counter belong to the door, so assigning a new TRecordingDoor also restarts
    // the crash counting and the numbering.
    TExceptionTimesRing Ring;
    std::vector<TDialogCall> Calls;
    std::vector<std::string> DebugLines;
    std::vector<std::string> Failures;  // the class names MarkFailed saw

    TEmberModuleOptions* ManagerOptions() override { return Options; }
    // Counts up before returning, so the first exception gets number 1 and 0 is left to mean not
    // counted.
    std::int32_t NextUnhandledNumber() override { return ++Unhandled; }
    bool CountExceptionTime(double time, std::int32_t number, std::int32_t minutes) override {
        return AddExceptionTime(Ring, time, number, minutes);
    }
    bool RunsInsideIDE() override { return InsideIDE; }
    void MarkFailed(const Exception& failure) noexcept override { Failures.emplace_back(failure.ClassName()); }
    void RunExceptionDialog(TEmberExceptionInfo& info, bool force, bool restartOrTerminate,
                            TResponse& response) override {
        // Recorded before Raise, so a dialog that throws still shows up in Calls.
        Calls.push_back({force, restartOrTerminate, info.Processed(), IsHandlingActiveInThread(0)});
        if (Raise) Raise();
        // Reached only when Raise doesn't throw. After an exception, nothing of Answer gets into
        // the response.
        response = Answer;
    }
    void DebugDumpString(std::u16string_view text) override { DebugLines.push_back(U8(text)); }
};

// The calling thread's handling switch, as the thread tracking keeps it.
bool gThreadActive = true;
// Both fakes ignore the thread id and share one flag, so the tests work whichever id the
// processing passes.
bool FakeIsActive(std::uint32_t) { return gThreadActive; }
void FakeSetActive(std::uint32_t, bool active) { gThreadActive = active; }

class ExceptionProcessing : public ::testing::Test {
protected:
    void SetUp() override {
        // These switches are global and tests change them, so each test sets them again instead of
        // relying on what the one before left.
        MarkHandlingStarted();
        SetHandlingActive(true);
        gThreadActive = true;
        IsActiveInThreadHook.store(&FakeIsActive);
        SetStateInThreadHook.store(&FakeSetActive);
    }
    void TearDown() override {
        // Cleared so that tests without this fixture don't run into the fakes.
        IsActiveInThreadHook.store(nullptr);
        SetStateInThreadHook.store(nullptr);
    }
    TOwned<TEmberExceptionInfo> Make(bool safecall = false) {
        auto info = MakeInfo();
        info->SetSafeCallExpt(safecall);
        return info;
    }
    TFakeInfoEnvironment Env;
    // Members are set up in the order of declaration, so Env already exists when the scope takes
    // it, and it is destroyed after the scope.
    TEnvironmentScope Scope{Env};
    TRecordingDoor Door;
};

// NoFilter adds nothing to the options. The other three each stand for a filter with the matching
// handler type.
enum TFilterKind { NoFilter, FilterNone, FilterRTL, FilterLog };

TEST_F(ExceptionProcessing, TheHandledRuleTheForceAndTheFiltersDecide) {
    const struct {
        const char* Name;
        // Handled and Respect are the arguments of HandleException, SafeCall is a mark on the
        // info, and the last two are options. A handled exception gets through only when it is
        // forced (Respect false), when all handled ones are caught, or when it is a safecall one
        // and the safecall option is set too.
        bool Handled, Respect, SafeCall, CatchHandled, SafeCallOption;
        TFilterKind Filter;
        std::int32_t SendResult;
        // Counted means that the exception took a number. It can differ from Dialog: a handled,
        // forced exception that meets an fhtEmberLog filter still gets its dialog, but loses the
        // force and stays uncounted unless boCatchHandledExceptions is set.
        bool Dialog, Force, Counted;
    } cases[] = {
        {"unhandled", false, true, false, false, false, NoFilter, 0, true, false, true},
        {"handled", true, true, false, false, false, NoFilter, kSendNotHandled, false, false, false},
        {"handled, forced", true, false, false, false, false, NoFilter, 0, true, true, true},
        {"handled, boCatchHandledExceptions", true, true, false, true, false, NoFilter, 0, true, false, true},
        {"handled, safecall option only", true, true, false, false, true, NoFilter, kSendNotHandled, false, false, false},
        {"handled safecall, safecall option", true, true, true, false, true, NoFilter, 0, true, false, true},
        {"handled safecall, boCatchHandledExceptions", true, true, true, true, false, NoFilter, 0, true, false, true},
        {"handled safecall, no option", true, true, true, false, false, NoFilter, kSendNotHandled, false, false, false},
        {"filter fhtNone", false, true, false, false, false, FilterNone, 0, false, false, false},
        {"filter fhtRTL", false, true, false, false, false, FilterRTL, kSendNotHandled, false, false, false},
        {"filter fhtEmberLog", false, true, false, false, false, FilterLog, 0, true, false, true},
        {"filter cancels the force", true, false, false, false, false, FilterLog, 0, true, false, false},
        {"filter, force cancelled, option", true, false, false, true, false, FilterLog, 0, true, false, true},
        {"forced, fhtNone", true, false, false, false, false, FilterNone, 0, false, false, false},
    };
    for (const auto& c : cases) {
        // A new door restarts the numbering, so a counted exception must have number 1 in every
        // case.
        Door = TRecordingDoor{};
        Door.Answer.SendResult = 0;
        auto info = Make(c.SafeCall);
        TEmberModuleOptions& options = info->Options();
        options.SetBool(u"boCatchHandledExceptions", c.CatchHandled);
        options.SetBool(u"boHandleSafeCallExceptions", c.SafeCallOption);
        if (c.Filter != NoFilter) {
            TEmberExceptionFilter filter;
            filter.ExceptionClassName = u"EFilterTest";
            filter.DialogType = u" ";
            // The handler type settles the answer: fhtNone gives 0 without a dialog, fhtRTL gives
            // kSendNotHandled without a dialog, and fhtEmberLog goes on to the dialog.
            filter.HandlerType = c.Filter == FilterNone ? fhtNone : c.Filter == FilterRTL ? fhtRTL : fhtEmberLog;
            options.ExceptionsFilters().Add(filter);
        }
        const TResponse response = HandleException(Door, info.get(), c.Handled, c.Respect);
        EXPECT_EQ(response.SendResult, c.SendResult) << c.Name;
        // Has to stop the test on failure, since Calls[0] is read below.
        ASSERT_EQ(Door.Calls.size(), c.Dialog ? 1u : 0u) << c.Name;
        EXPECT_EQ(info->Processed(), c.Dialog) << c.Name;
        EXPECT_EQ(info->UnhandledExceptionNumber(), c.Counted ? 1 : 0) << c.Name;
        if (c.Dialog) {
            EXPECT_EQ(Door.Calls[0].Force, c.Force) << c.Name;
            // By the time the dialog runs, the info is already marked as processed and handling is
            // off for the thread. After the call the thread's switch must be on again.
            EXPECT_TRUE(Door.Calls[0].Processed) << c.Name;
            EXPECT_FALSE(Door.Calls[0].HandlingActive) << c.Name;
        }
        EXPECT_TRUE(gThreadActive) << c.Name;
        EXPECT_TRUE(Door.DebugLines.empty()) << c.Name;
    }
}

TEST_F(ExceptionProcessing, TheActivationGateAnswersNotHandled) {
    auto info = Make();
    // A null info is answered like an exception that isn't handled.
    EXPECT_EQ(HandleException(Door, nullptr, false, true).SendResult, kSendNotHandled);
    gThreadActive = false;
    EXPECT_EQ(HandleException(Door, info.get(), false, true).SendResult, kSendNotHandled);
    EXPECT_TRUE(Door.Calls.empty());
    EXPECT_FALSE(info->Processed());
    // Not respected: processed, and the thread's switch stays as it was.
    EXPECT_EQ(HandleException(Door, info.get(), false, false).SendResult, 0);
    ASSERT_EQ(Door.Calls.size(), 1u);
    // The earlier state is put back, not simply switched on: the thread was off before the call
    // and is off after it.
    EXPECT_FALSE(gThreadActive);
    gThreadActive = true;
    // The thread's own switch is on again here, so it is the global one alone that turns the
    // exception away.
    SetHandlingActive(false);
    auto other = Make();
    EXPECT_EQ(HandleException(Door, other.get(), false, true).SendResult, kSendNotHandled);
    SetHandlingActive(true);
    // Still the single call from the unrespected case.
    EXPECT_EQ(Door.Calls.size(), 1u);
}

// A handle-request handler that refuses every exception.
void RefuseHandling(void*, TEmberExceptionInfo*, bool& handle, bool&) { handle = false; }

TEST_F(ExceptionProcessing, AHandleRequestHandlerCanRefuse) {
    // The cast drops the type check, so the signature of RefuseHandling has to match what the
    // event list calls. The null data pointer arrives as its first argument.
    const TMethod refuse{reinterpret_cast<void*>(&RefuseHandling), nullptr};
    RegisterEventHandler(TEventList::HandleRequest, refuse, false);
    auto info = Make();
    const TResponse response = HandleException(Door, info.get(), false, true);
    // The list is global, so the handler is removed right after the call. Otherwise it would
    // refuse the exceptions of later tests.
    UnregisterEventHandler(TEventList::HandleRequest, refuse);
    EXPECT_EQ(response.SendResult, kSendNotHandled);
    EXPECT_TRUE(Door.Calls.empty());
    EXPECT_FALSE(info->Processed());
}

TEST_F(ExceptionProcessing, FailuresBecomeTheResponse) {
    const struct {
        const char* Name;
        // Either the dialog throws through Raise or it returns Answer with code 12 and "send
        // failed". In the throwing rows, code and message come from the exception instead: the
        // system error gives 5 and "Access denied".
        std::function<void()> Raise;
        std::int32_t Answer;  // without Raise: the dialog's answer
        // Results are signed, so 0x80004005 needs a cast and is negative, while the debug line
        // prints it as eight hex digits. kSendFailed appears there as 8000FFFF.
        std::int32_t SendResult, ErrorCode;
        const char* Message;
        const char* DebugLine;  // "" for none
        bool Failed;
    } cases[] = {
        {"cancelled by the user", [] { throw EAbort(u"Operation aborted"); }, 0, kSendCancelled, 0, "", "", false},
        {"system error", [] { throw EOSError(u"Access denied", 5); }, 0, kSendFailed, 5, "Access denied",
         "ProcessException failed: 8000FFFF, code: 5, message: Access denied", true},
        {"other root exception", [] { throw EConvertError(u"bad"); }, 0, kSendFailed, 0, "bad",
         "ProcessException failed: 8000FFFF, code: 0, message: bad", true},
        {"dialog answers a failure", nullptr, static_cast<std::int32_t>(0x80004005), static_cast<std::int32_t>(0x80004005),
         12, "send failed", "ProcessException failed: 80004005, code: 12, message: send failed", true},
        {"dialog answers cancelled", nullptr, kSendCancelled, kSendCancelled, 12, "send failed", "", false},
        {"dialog answers not handled", nullptr, kSendNotHandled, kSendNotHandled, 12, "send failed", "", false},
    };
    for (const auto& c : cases) {
        Door = TRecordingDoor{};
        Door.Raise = c.Raise;
        Door.Answer.SendResult = c.Answer;
        Door.Answer.ErrorCode = 12;
        Door.Answer.ErrorMessage = u"send failed";
        auto info = Make();
        const TResponse response = HandleException(Door, info.get(), false, true);
        EXPECT_EQ(response.SendResult, c.SendResult) << c.Name;
        EXPECT_EQ(response.ErrorCode, c.ErrorCode) << c.Name;
        EXPECT_EQ(U8(response.ErrorMessage), c.Message) << c.Name;
        EXPECT_EQ(info->Failed(), c.Failed) << c.Name;
        // MarkFailed is told of every exception thrown here, the user's cancel included, although
        // that one doesn't mark the info as failed. An answer that reports a failure never goes
        // through it.
        EXPECT_EQ(Door.Failures.size(), c.Raise ? 1u : 0u) << c.Name;
        // Cancelled and not handled aren't failures: they leave no debug line, even when the
        // answer carries an error code and a message.
        if (*c.DebugLine)
            EXPECT_EQ(Door.DebugLines, std::vector<std::string>{c.DebugLine}) << c.Name;
        else
            EXPECT_TRUE(Door.DebugLines.empty()) << c.Name;
        // The switch must be back on after an exception from the dialog too.
        EXPECT_TRUE(gThreadActive) << c.Name;
    }
}

TEST_F(ExceptionProcessing, AnUnknownHandlerTypeFailsTheAssertionOfItsLine) {
    auto info = Make();
    TEmberExceptionFilter filter;
    filter.ExceptionClassName = u"EFilterTest";
    // A value that none of the named handler types used here has. The class name matches, so the
    // filter is found and applied before the type turns out to be unknown.
    filter.HandlerType = static_cast<TFilterHandlerType>(7);
    info->Options().ExceptionsFilters().Add(filter);
    const TResponse response = HandleException(Door, info.get(), false, true);
    // Unlike a direct call of ApplyFilter, HandleException doesn't let the assertion out but turns
    // it into a failed response.
    EXPECT_EQ(response.SendResult, kSendFailed);
    EXPECT_EQ(U8(response.ErrorMessage), "Assertion failure (EExceptionManager, line 1416)");
    EXPECT_TRUE(Door.Calls.empty());
    EXPECT_TRUE(info->Failed());
    EXPECT_EQ(Door.Failures, std::vector<std::string>{"EAssertionFailed"});
}

TEST_F(ExceptionProcessing, AHandledFlagCannotBeClearedAndOtherObjectsPassOn) {
    auto info = Make();
    // The info is already handled, and the call below passes false for the flag. Clearing it is
    // refused with an exception that ends up in the response.
    info->SetHandled(true);
    const TResponse refused = HandleException(Door, info.get(), false, false);
    EXPECT_EQ(refused.SendResult, kSendFailed);
    // Position 0 means that the message begins with this text. Whatever follows it isn't checked.
    EXPECT_EQ(U8(refused.ErrorMessage).find("Handled cannot be cleared"), 0u);
    EXPECT_TRUE(info->Failed());
    // The failure comes before the step that marks the info as processed, so no dialog was
    // reached.
    EXPECT_FALSE(info->Processed());
    ASSERT_EQ(Door.DebugLines.size(), 1u);
    EXPECT_EQ(Door.DebugLines[0].rfind("ProcessException failed: 8000FFFF, code: 0, message: Handled cannot", 0), 0u);

    Door = TRecordingDoor{};
    // Not derived from Exception, so the processing neither turns it into a response nor logs it:
    // it reaches the caller unchanged.
    Door.Raise = [] { throw std::runtime_error("not ours"); };
    auto other = Make();
    EXPECT_THROW(HandleException(Door, other.get(), false, true), std::runtime_error);
    // The switch is restored even while the foreign exception passes through.
    EXPECT_TRUE(gThreadActive);
    EXPECT_TRUE(Door.DebugLines.empty());
}

TEST_F(ExceptionProcessing, TheTenthFastExceptionIsAnAutoCrash) {
    const struct {
        const char* Name;
        // Number 1 must never report a crash. The ring itself would report one at the first
        // exception, as a single slot compares a time with itself, so the processing has to rule
        // this case out.
        std::int32_t Operation, InfoNumber;
        bool InsideIDE;
        bool Crash;
    } cases[] = {
        {"terminate, ten", tbTerminate, 10, false, true},
        {"restart, ten", tbRestart, 10, false, true},
        {"no operation", tbNone, 10, false, false},
        {"number 1", tbTerminate, 1, false, false},
        {"inside the development environment", tbTerminate, 10, true, false},
    };
    for (const auto& c : cases) {
        Door = TRecordingDoor{};
        Door.InsideIDE = c.InsideIDE;
        for (int i = 0; i < 10; ++i) {
            // Ten exceptions 5 s apart span 45 s, zero whole minutes, so the time window never
            // decides a case here.
            Env.Clock = kDay + Seconds(5.0 * i);
            // Each exception has an info of its own. What links them is the ring in the door.
            auto info = Make();
            info->Options().SetInt(u"AutoCrashOperation", c.Operation);
            info->Options().SetInt(u"AutoCrashNumber", c.InfoNumber);
            HandleException(Door, info.get(), false, true);
        }
        ASSERT_EQ(Door.Calls.size(), 10u) << c.Name;
        for (int i = 0; i < 9; ++i) EXPECT_FALSE(Door.Calls[static_cast<std::size_t>(i)].RestartOrTerminate) << c.Name;
        EXPECT_EQ(Door.Calls[9].RestartOrTerminate, c.Crash) << c.Name;
        // Numbers are taken for all ten, whether or not they end in a crash.
        EXPECT_EQ(Door.Unhandled, 10) << c.Name;
    }
}

TEST_F(ExceptionProcessing, TheManagerOptionsSizeTheRingAndTheWindow) {
    auto managerOptions = CreateObject<TEmberModuleOptions>(u"Manager");
    managerOptions->SetInt(u"AutoCrashNumber", 3);
    managerOptions->SetInt(u"AutoCrashMinutes", 5);
    // The door only borrows the options. They stay alive until the test ends, after the last call.
    Door.Options = managerOptions.get();
    // Three within five whole minutes (4:59 apart) make a crash.
    const double times[] = {0, 120, 299};
    for (double t : times) {
        Env.Clock = kDay + Seconds(t);
        auto info = Make();
        // The info sets only the operation. The ring of three and the window of five minutes come
        // from the manager options.
        info->Options().SetInt(u"AutoCrashOperation", tbTerminate);
        HandleException(Door, info.get(), false, true);
    }
    ASSERT_EQ(Door.Calls.size(), 3u);
    // Two times don't fill a ring of three, so there is nothing to compare with yet.
    EXPECT_FALSE(Door.Calls[1].RestartOrTerminate);
    EXPECT_TRUE(Door.Calls[2].RestartOrTerminate);
}

}  // namespace
}  // namespace tolvane::errorreport
