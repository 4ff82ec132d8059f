// The binding of the platform's undecorator: which entry point is used,
// what it is given, what comes back, and the real image-help library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EUnmangling.h"
#include "UnDecorateName.h"

using namespace tolvane::environment;

namespace {

// What the fake entry points were called with.
struct TCall {
    // Counts the calls since SetUp. A fake fills the name field of its own character width and
    // leaves the other empty.
    int calls = 0;
    std::wstring wideName;
    std::string ansiName;
    DWORD size = 0;
    DWORD flags = 0;
};
// Globals, because the entry points are plain function pointers with no room for a context. SetUp
// clears them before a test runs.
TCall wideCall, ansiCall;
// What the fakes reply; a null pointer makes them return zero, the sign of failure.
const wchar_t* wideAnswer = L"ns::Class::method";
const char* ansiAnswer = "ns::Class::method";

DWORD WINAPI FakeWide(PCWSTR name, PWSTR output, DWORD size, DWORD flags) {
    ++wideCall.calls;
    // The assignment replaces the whole record, so the count raised just above is handed back in;
    // otherwise it would return to zero.
    wideCall = {wideCall.calls, name, {}, size, flags};
    if (wideAnswer == nullptr) return 0;
    wcsncpy(output, wideAnswer, size);
    return DWORD(wcslen(output));
}

DWORD WINAPI FakeAnsi(PCSTR name, PSTR output, DWORD size, DWORD flags) {
    ++ansiCall.calls;
    ansiCall = {ansiCall.calls, {}, name, size, flags};
    if (ansiAnswer == nullptr) return 0;
    strncpy(output, ansiAnswer, size);
    return DWORD(strlen(output));
}

// Fills the whole buffer without a terminating zero.
DWORD WINAPI FillingWide(PCWSTR, PWSTR output, DWORD size, DWORD) {
    // Returns the full size with no zero written, so a caller that looked for the end by a
    // terminator would run past its buffer.
    for (DWORD i = 0; i < size; ++i) output[i] = L'x';
    return size;
}

class UnDecorateNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        wideCall = {};
        ansiCall = {};
        wideAnswer = L"ns::Class::method";
        ansiAnswer = "ns::Class::method";
    }
    // Takes the fakes out again, so that a later test does not call them by accident.
    void TearDown() override { ResetUndecoratorEntryPoints(); }
};

TEST_F(UnDecorateNameTest, TheWideEntryPointComesFirst) {
    SetUndecoratorEntryPoints(FakeWide, FakeAnsi);
    std::u16string unit, routine;
    // The blanks around the name are there on purpose: the fake must receive it without them. The
    // answer ns::Class::method is then split at its first "::", and the second one becomes a dot.
    UnmangleName(u" ?method@Class@ns@@QEAAXXZ ", unit, routine, UnDecorateName);
    EXPECT_EQ(unit, u"ns");
    EXPECT_EQ(routine, u"Class.method");
    EXPECT_EQ(wideCall.calls, 1);
    EXPECT_EQ(wideCall.wideName, L"?method@Class@ns@@QEAAXXZ");
    EXPECT_EQ(wideCall.size, 512u);
    EXPECT_EQ(wideCall.flags, 0x1000u);
    EXPECT_EQ(ansiCall.calls, 0);
}

TEST_F(UnDecorateNameTest, WithoutTheWideOneTheEightBitOneGetsTheName) {
    // A null wide entry point stands for a system that lacks it, which sends the name to the 8-bit
    // one with the same size and flags.
    SetUndecoratorEntryPoints(nullptr, FakeAnsi);
    std::u16string result;
    EXPECT_TRUE(UnDecorateName(u"?method@Class@ns@@QEAAXXZ", result, 0x1000));
    EXPECT_EQ(result, u"ns::Class::method");
    EXPECT_EQ(ansiCall.calls, 1);
    EXPECT_EQ(ansiCall.ansiName, "?method@Class@ns@@QEAAXXZ");
    EXPECT_EQ(ansiCall.size, 512u);
    EXPECT_EQ(ansiCall.flags, 0x1000u);
}

TEST_F(UnDecorateNameTest, AZeroAnswerOrMissingEntryPointsFail) {
    // The stale text shows that a failure clears the result instead of leaving the old value.
    std::u16string unit, routine, result = u"stale";
    SetUndecoratorEntryPoints(FakeWide, FakeAnsi);
    wideAnswer = nullptr;
    EXPECT_FALSE(UnDecorateName(u"?f@@YAXXZ", result, 0x1000));
    EXPECT_EQ(result, u"");
    EXPECT_EQ(ansiCall.calls, 0);  // a zero answer of the wide one is final

    SetUndecoratorEntryPoints(nullptr, nullptr);
    result = u"stale";
    EXPECT_FALSE(UnDecorateName(u"?f@@YAXXZ", result, 0x1000));
    EXPECT_EQ(result, u"");
    // When undecorating fails, the routine is the input as given, trailing blank included, and the
    // unit is empty.
    UnmangleName(u"?f@@YAXXZ ", unit, routine, UnDecorateName);
    EXPECT_EQ(unit, u"");
    EXPECT_EQ(routine, u"?f@@YAXXZ ");
}

TEST_F(UnDecorateNameTest, AnAnswerWithoutTerminatorStaysInTheBuffer) {
    // The whole 512 characters must come back, bounded by the buffer size alone.
    SetUndecoratorEntryPoints(FillingWide, nullptr);
    std::u16string result;
    EXPECT_TRUE(UnDecorateName(u"?f@@YAXXZ", result, 0x1000));
    EXPECT_EQ(result, std::u16string(512, u'x'));
}

TEST_F(UnDecorateNameTest, ThePlatformUndecoratorGivesTheNameOnly) {
    ResetUndecoratorEntryPoints();
    std::u16string result;
    // Runs against the real library, so a failure here stops the test before the checks that build
    // on it.
    ASSERT_TRUE(UnDecorateName(u"?method@Class@ns@@QEAAXXZ", result, 0x1000));
    EXPECT_EQ(result, u"ns::Class::method");
    std::u16string unit, routine;
    UnmangleName(u"?method@Class@ns@@QEAAXXZ", unit, routine, UnDecorateName);
    EXPECT_EQ(unit, u"ns");
    EXPECT_EQ(routine, u"Class.method");
    // A name it cannot read comes back unchanged.
    UnmangleName(u"?", unit, routine, UnDecorateName);
    EXPECT_EQ(routine, u"?");
}

}  // namespace
