/*
 * Checks the exception classes and the root class beneath them: declared names and parents,
 * message conversion, fixed texts, assertion failures and stack information. The stack tests
 * install three recording hooks through a fixture and count how often information is captured and
 * released. The last test puts counting functions into the memory-manager table and restores the
 * saved table before it checks the counts.
 */
#include "Exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "MemoryManager.h"

namespace {

using namespace tolvane;

// A class of the test's own at the end of a long parent chain, so that the tests also cover
// descendants declared outside the runtime.
TOLVANE_EXCEPTION(ETestLeaf, EFOpenError);

TEST(Exception, ClassNamesAndParentChainsAreTheDeclaredOnes) {
    struct TCase {
        const TClassInfo& Class;
        const char* Chain;  // class name up to TObject
    };
    const TCase cases[] = {
        {Exception::StaticClassInfo, "Exception TObject"},
        {ERangeError::StaticClassInfo, "ERangeError EIntError Exception TObject"},
        {EReadError::StaticClassInfo, "EReadError EFilerError EStreamError Exception TObject"},
        {ETestLeaf::StaticClassInfo, "ETestLeaf EFOpenError EFileStreamError EStreamError Exception TObject"},
        {EOSError::StaticClassInfo, "EOSError Exception TObject"},
        {EAssertionFailed::StaticClassInfo, "EAssertionFailed Exception TObject"},
    };
    for (const TCase& c : cases) {
        std::string chain;
        // The blank is added only when a parent follows, so the chain ends without one.
        for (const TClassInfo* k = &c.Class; k; k = k->Parent) chain += std::string(k->Name) + (k->Parent ? " " : "");
        EXPECT_EQ(chain, c.Chain);
    }
    EXPECT_TRUE(ETestLeaf::StaticClassInfo.InheritsFrom("EStreamError"));
    EXPECT_FALSE(EStreamError::StaticClassInfo.InheritsFrom(ETestLeaf::StaticClassInfo));
}

TEST(Exception, AThrownObjectKnowsItsMostDerivedClassThroughAnyBase) {
    try {
        throw ETestLeaf(u"x");
    } catch (const Exception& e) {
        // The handler catches by reference to the base, so the object stays whole and the virtual
        // ClassInfo answers for the thrown class.
        EXPECT_EQ(e.ClassName(), "ETestLeaf");
        EXPECT_TRUE(e.InheritsFrom(EFileStreamError::StaticClassInfo));
    }
}

TEST(Exception, MessageIsUtf16AndWhatIsItsUtf8) {
    const Exception wide(u"Gr\u00FC\u00DFe \u20AC \U0001F600", 7);
    // The literal is split before the e because a hex escape takes every hex digit that follows:
    // \x9Fe would be read as one character.
    EXPECT_STREQ(wide.what(), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
    EXPECT_EQ(wide.HelpContext(), 7);
    const EConvertError narrow(std::string("Gr\xC3\xBC\xC3\x9F" "e"));
    EXPECT_EQ(narrow.Message(), u"Gr\u00FC\u00DFe");
    Exception changed(u"a");
    changed.SetMessage(u"\u00E4");
    EXPECT_STREQ(changed.what(), "\xC3\xA4");
}

TEST(Exception, RuntimeClassesCarryTheirFixedTexts) {
    EXPECT_EQ(ERangeError().Message(), u"Range check error");
    EXPECT_EQ(EIntfCastError().Message(), u"Interface not supported");
    const EOSError os(u"Access denied", 5);
    EXPECT_EQ(os.ErrorCode(), 5u);
}

TEST(Exception, AssertionFailureNamesUnitAndLineAndRaisesAtTheCaller) {
    try {
        AssertionFailure(u"EConfig", 793);
    } catch (const EAssertionFailed& e) {
        EXPECT_EQ(e.Message(), u"Assertion failure (EConfig, line 793)");
        EXPECT_NE(e.RaiseAddress(), nullptr);
    }
    try {
        AssertionFailure(u"ECore", 12, u"Write inside read");
    } catch (const Exception& e) {
        // A text passed by the caller takes the place of "Assertion failure"; unit and line are
        // added in the same form.
        EXPECT_EQ(e.Message(), u"Write inside read (ECore, line 12)");
    }
}

// A recording stand-in for the exception manager's three hooks.
std::atomic<int> captured{0}, released{0};
// Only the address matters: it stands for the captured information, and the value is never read.
int infoToken = 0;
void* Capture(const void*) {
    ++captured;
    return &infoToken;
}
std::u16string InfoText(void* info) { return info == &infoToken ? u"f1\r\nf2" : u"?"; }
void Release(void* info) {
    // Counts only the pointer that Capture gave out, so releasing anything else would leave the
    // total short.
    if (info == &infoToken) ++released;
}

class StackInfoHooks : public testing::Test {
protected:
    void SetUp() override {
        captured = 0, released = 0;
        ExceptionStackInfoHook = &Capture;
        StackInfoStringHook = &InfoText;
        CleanUpStackInfoHook = &Release;
    }
    // The hooks are global, so they are cleared after each test; otherwise exceptions in later
    // tests would still call the recording functions.
    void TearDown() override {
        ExceptionStackInfoHook = nullptr;
        StackInfoStringHook = nullptr;
        CleanUpStackInfoHook = nullptr;
    }
};

TEST_F(StackInfoHooks, ARaisedObjectGetsItsStackInfoOnceAndReleasesItOnce) {
    {
        Exception e(u"m");
        e.Raising(reinterpret_cast<const void*>(0x1234), nullptr);
        // A different address this time: the checks below show that the first address stays and
        // that nothing is captured again.
        e.Raising(reinterpret_cast<const void*>(0x5678), nullptr);  // raised again
        EXPECT_EQ(captured, 1);
        EXPECT_EQ(e.RaiseAddress(), reinterpret_cast<const void*>(0x1234));
        EXPECT_EQ(e.StackTrace(), u"f1\r\nf2");
        const Exception copy(e);  // a copy does not own it
        EXPECT_EQ(copy.StackInfo(), nullptr);
        EXPECT_EQ(copy.StackTrace(), u"");
        Exception moved(std::move(e));
        // A move, unlike a copy, hands the information on to the new object.
        EXPECT_EQ(moved.StackInfo(), &infoToken);
    }
    // Checked after the block, when the original, the copy and the moved object are all destroyed:
    // three destructors, but a single release.
    EXPECT_EQ(released, 1);
}

TEST_F(StackInfoHooks, TheHeaderNamesTheRaisedClass) {
    ETestLeaf leaf(u"m");
    EXPECT_EQ(leaf.Header().Signature, Exception::kSignature);
    // Nil addresses are enough here, as Capture ignores its argument and the test looks only at
    // the header.
    leaf.Raising(nullptr, nullptr);
    EXPECT_EQ(leaf.Header().Class, &ETestLeaf::StaticClassInfo);
}

// Objects of the root class live in the memory-manager table's blocks.
std::atomic<int> managerBlocks{0};
// The counting functions pass each call on to these two, so they must be set before the counting
// table is installed.
TGetMemProc previousGet;
TFreeMemProc previousFree;
void* TOLVANE_MMCALL CountingGet(NativeInt size) {
    ++managerBlocks;
    return previousGet(size);
}
int TOLVANE_MMCALL CountingFree(void* p) {
    --managerBlocks;
    return previousFree(p);
}

class TPlain : public TObject {
    TOLVANE_CLASS(TPlain, TObject)
public:
    int Value = 3;
};

TEST(TObject, ClassLevelNewAndDeleteUseTheMemoryManager) {
    TMemoryManager saved;
    GetMemoryManager(saved);
    // Starts as a copy of the current table, so that the entries not replaced below keep their
    // values.
    TMemoryManager counting = saved;
    previousGet = saved.GetMem, previousFree = saved.FreeMem;
    counting.GetMem = &CountingGet;
    counting.FreeMem = &CountingFree;
    SetMemoryManager(counting);
    TObject* object = new TPlain;
    // Read into a local while the object lives; the checks wait until the saved table is back, so
    // they do not run on the counting one.
    const int during = managerBlocks;
    delete object;
    SetMemoryManager(saved);
    EXPECT_EQ(during, 1);
    EXPECT_EQ(managerBlocks, 0);
    EXPECT_EQ(TPlain().ClassName(), "TPlain");
}

}  // namespace
