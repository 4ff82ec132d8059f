// The processing of one exception, natively: the auto-crash ring over
// hand-made times, what a matching filter changes, which object the filter
// search sees.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "EClassesOptions.h"
#include "EException.h"
#include "EExceptionInfo.h"
#include "EExceptionManager.h"
#include "EExceptionTestFixture.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using namespace testing;

std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

constexpr double kDay = 46000.25;
constexpr double kMillisecond = 1.0 / 86400000.0;
constexpr double Seconds(double s) { return s * 1000 * kMillisecond; }

// ---- the auto-crash ring ----

TEST(AutoCrashRing, TheTenthFastExceptionIsACrashAndEmptiesTheRing) {
    TExceptionTimesRing ring;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(i), 10, 1)) << i;
    EXPECT_EQ(ring.Times.size(), 10u);
    EXPECT_TRUE(AddExceptionTime(ring, kDay + Seconds(9), 10, 1));
    EXPECT_TRUE(ring.Times.empty());
    EXPECT_EQ(ring.Start, 0);
    EXPECT_EQ(ring.End, 0);
    // Counting starts again: nine more set nothing.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(10 + i), 10, 1)) << i;
}

TEST(AutoCrashRing, WholeMinutesAreTruncatedMilliseconds) {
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
        for (int i = 0; i < 2; ++i) AddExceptionTime(ring, kDay + i * kMillisecond, 3, c.Minutes);
        EXPECT_EQ(AddExceptionTime(ring, kDay + c.SpanMilliseconds * kMillisecond, 3, c.Minutes), c.Crash) << c.Name;
    }
}

TEST(AutoCrashRing, TheRingWrapsAndComparesWithTheOldestOfTheLastN) {
    TExceptionTimesRing ring;
    // The first comes five minutes before the next nine: the tenth is no crash.
    EXPECT_FALSE(AddExceptionTime(ring, kDay, 10, 1));
    for (int i = 1; i < 10; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(300 + i), 10, 1)) << i;
    EXPECT_EQ(ring.End, 9);
    // The eleventh takes the first one's slot and is compared with the second.
    EXPECT_TRUE(AddExceptionTime(ring, kDay + Seconds(310), 10, 1));
}

TEST(AutoCrashRing, StartFollowsTheEndRoundTheRing) {
    TExceptionTimesRing ring;
    // Ten minutes apart: never a crash, the start moves on once the ring is full.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(AddExceptionTime(ring, kDay + Seconds(600.0 * i), 3, 1)) << i;
    EXPECT_EQ(ring.End, 0);    // 6 mod 3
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
    EXPECT_EQ(ring.Times[0], kDay + Seconds(2000));
    EXPECT_EQ(ring.Times[4], 0.0);
    // A ring of one slot compares an exception with itself.
    TExceptionTimesRing one;
    EXPECT_TRUE(AddExceptionTime(one, kDay, 1, 1));
    // No slots at all: nothing is counted.
    TExceptionTimesRing none;
    EXPECT_FALSE(AddExceptionTime(none, kDay, 0, 1));
    EXPECT_FALSE(AddExceptionTime(none, kDay, -3, 1));
    EXPECT_TRUE(none.Times.empty());
}

// ---- filters ----

TOwned<TEmberExceptionInfo> MakeInfo(std::u16string type = u"EFilterTest") {
    auto stack = StackOf({});
    return TEmberExceptionInfo::Create(ExceptionData(std::move(type), u"Original."), false, stack.get());
}

TEST(ExceptionFilterApply, AFilterWritesWhatItSetsAndAnswersItsHandler) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    using O = TEmberModuleOptions;
    const struct {
        const char* Name;
        TEmberExceptionFilter Filter;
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
             f.ExpectedContext = -7;
             f.ExpectedURL = u"https://example.org/kb/7";
             return f;
         }(),
         u"Original.", u"TMSClassicDialog", tbRestart, -7, u"https://example.org/kb/7"},
    };
    for (const auto& c : cases) {
        auto info = MakeInfo();
        info->Options().SetInt(u"TerminateBtnOperation", tbRestart);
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
    const std::uint32_t computed = info->BugID();
    ApplyFilter(keep, *info);
    EXPECT_EQ(info->BugID(), computed);
    TEmberExceptionFilter expected = keep;
    expected.ExpectedBugID = 0xCAFE0001;
    ApplyFilter(expected, *info);
    EXPECT_EQ(info->BugID(), 0xCAFE0001u);
}

TEST(ExceptionFilterApply, AnUnknownActionFailsTheAssertionOfItsLine) {
    TFakeInfoEnvironment env;
    TEnvironmentScope scope(env);
    auto info = MakeInfo();
    TEmberExceptionFilter filter;
    filter.ActionType = static_cast<TFilterActionType>(9);
    try {
        ApplyFilter(filter, *info);
        FAIL() << "no assertion failure";
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(U8(e.Message()), "Assertion failure (EExceptionManager, line 1347)");
    }
}

// A reader of the objects of EAttributed, which refuses them once Accepting
// is cleared.
bool gAccepting = true;
TExceptionReaderPtr CheckAttributed(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*);
const TExceptionReaderClassDesc kAttributedReader{u"TAttributedReader", false, nullptr, &CheckAttributed, nullptr,
                                                  nullptr};
TExceptionReaderPtr CheckAttributed(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData*) {
    if (!gAccepting) return nullptr;
    auto reader = std::make_unique<TExceptionReader>(&kAttributedReader, object, address);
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
    RegisterExceptionReader(&kAttributedReader);
    RegisterExceptionClassDescriptor(&kAttributedClass);
    const int object = 0;
    TExceptionData data = ExceptionData(u"", u"");
    data.ExceptionObject = &object;

    gAccepting = true;
    auto accepted = TEmberExceptionInfo::Create(data, false, StackOf({}).get());
    ASSERT_NE(accepted->Reader(), nullptr);
    const std::int32_t index = FindExceptionFilter(*accepted);
    ASSERT_GE(index, 0);  // the filter the class declares
    EXPECT_EQ(accepted->Options().ExceptionsFilters().Item(index).HandlerType, fhtRTL);

    // The same object once its reader no longer takes it: no object, no
    // declared filter.
    auto refused = TEmberExceptionInfo::Create(data, false, StackOf({}).get());
    gAccepting = false;
    EXPECT_EQ(FindExceptionFilter(*refused), -1);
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
    any.ExceptionClassName = u"efiltertest";
    any.HandlerType = fhtNone;
    filters.Add(handledOnly);
    filters.Add(other);
    filters.Add(any);
    EXPECT_EQ(FindExceptionFilter(*info), 2);
    info->SetHandled(true);
    EXPECT_EQ(FindExceptionFilter(*info), 0);
}

}  // namespace
}  // namespace tolvane::errorreport
