// The library base classes: life-time checks, debug names, the formatter
// cache, the module-memory stream and the 8-bit string operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "EClassesBase.h"
#include "EClassesModuleStream.h"
#include "../../foundation/tests/SyntheticMemory.h"

using namespace tolvane;
using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;

namespace {

// Counts the destructor runs of TProbe and TChecked together; a test that checks it sets it to 0
// first.
int gDestroyed = 0;

// The class name is part of the debug name and of the error texts expected below, so renaming it
// breaks those expectations.
class TProbe : public TInterfacedPersistent {
    TOLVANE_CLASS(TProbe, TInterfacedPersistent)
public:
    ~TProbe() override { ++gDestroyed; }
};

// The name has 97 characters and fits the limit by itself. The address in front, 12 characters in
// a 32-bit and 20 in a 64-bit build, takes the debug name past 99.
class TVeryLongNamedClassForTheDebugNameThatGoesOnAndOnAndOnAndOnUntilItPassesTheLimitOfNinetyNineBytes
    : public TInterfacedPersistent {
    TOLVANE_CLASS(TVeryLongNamedClassForTheDebugNameThatGoesOnAndOnAndOnAndOnUntilItPassesTheLimitOfNinetyNineBytes,
                  TInterfacedPersistent)
};

class TChecked : public TCheckedInterfacedObject {
    TOLVANE_CLASS(TChecked, TCheckedInterfacedObject)
public:
    ~TChecked() override { ++gDestroyed; }
};

}  // namespace

TEST(InterfacedPersistent, NewObjectHasCountZeroAndLastReleaseDestroysIt) {
    gDestroyed = 0;
    auto owned = CreateObject<TProbe>();
    // The owning pointer has to let go, because the last _Release destroys the object and a second
    // delete would follow otherwise.
    TProbe* p = owned.release();
    EXPECT_EQ(p->RefCount(), 0);
    IInterface* intf = nullptr;
    // QueryInterface takes a reference for the caller, which raises the count from 0 to 1; the
    // _Release below gives it back, and p must not be used after that.
    ASSERT_EQ(p->QueryInterface(IID_IInterface, reinterpret_cast<void**>(&intf)), 0);
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(intf->_Release(), 0);
    EXPECT_EQ(gDestroyed, 1);

    auto other = CreateObject<TProbe>();
    // Starts as a non-null value, so that the nullptr afterwards proves that a failed query clears
    // the result.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(other->QueryInterface(TGUID{1, 2, 3, {}}, &none), kE_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
}

TEST(InterfacedPersistent, FreeWithAReferenceIsRefusedAndTheObjectSurvives) {
    gDestroyed = 0;
    TProbe* p = CreateObject<TProbe>().release();
    p->_AddRef();
    try {
        TInterfacedPersistent::Free(p);
        FAIL() << "no error";
    } catch (const ECheckedInterfacedObjectDeleteError& e) {
        const std::u16string message = e.Message();
        EXPECT_NE(message.find(u"Attempt to free object [$"), std::u16string::npos);
        // Compared from the closing bracket on, since the address before it differs from run to
        // run.
        EXPECT_TRUE(message.ends_with(u"] TProbe while holding active interface reference to it; reference counter: 1"));
    }
    EXPECT_EQ(gDestroyed, 0);
    // The refusal leaves the count as it was, so the reference that is still held can end the
    // object in the normal way.
    EXPECT_EQ(p->RefCount(), 1);
    EXPECT_EQ(p->_Release(), 0);
    EXPECT_EQ(gDestroyed, 1);
}

TEST(InterfacedPersistent, DestroyedObjectRefusesASecondFreeAndNewReferences) {
    TProbe* p = CreateObject<TProbe>().release();
    // Called by hand, this puts the object into its destroyed state while its memory is still
    // there, so the checks below don't touch freed memory.
    p->BeforeDestruction();
    EXPECT_EQ(p->RefCount(), 0);  // -1 inside, read as 0
    EXPECT_THROW(p->BeforeDestruction(), ECheckedInterfacedObjectDoubleFreeError);
    try {
        p->_AddRef();
        FAIL() << "no error";
    } catch (const ECheckedInterfacedObjectUseDeletedError& e) {
        EXPECT_EQ(e.Message().rfind(u"Attempt to use already deleted object [$", 0), 0u);
    }
    // BeforeDestruction frees nothing and no reference was granted, so the memory still has to be
    // given back here.
    delete p;
}

TEST(InterfacedPersistent, DebugNameIsAddressAndClassCutAt99Bytes) {
    auto p = CreateObject<TProbe>();
    char expected[64];
    // The address is padded with zeros to two hexadecimal digits per pointer byte: 8 digits in a
    // 32-bit build, 16 in a 64-bit one.
    std::snprintf(expected, sizeof expected, "[$%0*llX] TProbe", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p.get())));
    EXPECT_EQ(p->DebugName().View(), expected);

    auto longer = CreateObject<
        TVeryLongNamedClassForTheDebugNameThatGoesOnAndOnAndOnAndOnUntilItPassesTheLimitOfNinetyNineBytes>();
    EXPECT_EQ(longer->DebugName().View().size(), 99u);
    EXPECT_EQ(longer->DebugName().View().substr(0, 2), "[$");

    // A name that was set replaces the whole text, the address included.
    p->SetName(u"short");
    EXPECT_EQ(p->DebugName().View(), "short");
}

TEST(CheckedInterfacedObject, SameChecksOnItsOwnCount) {
    gDestroyed = 0;
    TChecked* c = new TChecked;
    // The object comes from a plain new, so the test makes this call itself before it reads the
    // count.
    c->AfterConstruction();
    EXPECT_EQ(c->RefCount(), 0);
    c->_AddRef();
    EXPECT_THROW(TCheckedInterfacedObject::Free(c), ECheckedInterfacedObjectDeleteError);
    EXPECT_EQ(gDestroyed, 0);
    c->_Release();
    EXPECT_EQ(gDestroyed, 1);
}

// The list of live objects is filled by hand with bare debug names. Start comes before each Stop,
// and a Stop with names left raises an error that lists them, each followed by a line break.
TEST(EClassesUnit, StopListsTheObjectsStillAlive) {
    EClassesStart();
    EClassesStop();  // empty: no error
    EClassesStart();
    TDebugName a, b;
    a.Length = 3;
    // Length bounds the name, so three bytes are copied without a terminating zero.
    std::memcpy(a.Chars, "one", 3);
    b.Length = 3;
    std::memcpy(b.Chars, "two", 3);
    AddLiveCheckedObject(a);
    AddLiveCheckedObject(b);
    RemoveLiveCheckedObject(a);
    try {
        EClassesStop();
        FAIL() << "no error";
    } catch (const EEmberLogGeneralError& e) {
        EXPECT_EQ(e.Message(), u"Unable to remove these objects:two\r\n");
    }
}

namespace {
// Counts how often the lines are calculated and how often an item's text is built, which makes the
// caching visible from outside.
class TCountingFormatter : public TBaseFormatter {
    TOLVANE_CLASS(TCountingFormatter, TBaseFormatter)
public:
    int Builds = 0;
    int Calculations = 0;
    void Calculate() override {
        ++Calculations;
        TBaseFormatter::Calculate();
    }
    void GetItemText(std::int32_t index, std::u16string& text) override {
        ++Builds;
        text = u"item " + std::u16string(1, static_cast<char16_t>(u'0' + index));
    }
    void SetText(std::u16string_view) override {}
    // Two items between a head and a foot line, so a full rebuild calls GetItemText twice and
    // raises Builds by 2.
    TStringListLowLevel& GetAsStrings() override { return RebuildLines(u"head", 2, u"foot"); }
};
}  // namespace

TEST(BaseFormatter, TextIsCachedUntilChanged) {
    auto f = CreateObject<TCountingFormatter>();
    EXPECT_EQ(f->Text(), u"head\r\nitem 0\r\nitem 1\r\nfoot\r\n");
    EXPECT_EQ(f->Text(), u"head\r\nitem 0\r\nitem 1\r\nfoot\r\n");
    EXPECT_EQ(f->Builds, 2);
    EXPECT_EQ(f->Calculations, 1);
    // Changed marks the text as stale and builds nothing; the work waits for the next Text, which
    // brings Builds from 2 to 4.
    f->Changed();
    EXPECT_FALSE(f->Calculated());
    f->Text();
    EXPECT_EQ(f->Builds, 4);
    EXPECT_EQ(f->Calculations, 2);

    // Assign accepts nil and formatters (and marks the lines stale); other classes are refused.
    f->Assign(nullptr);
    EXPECT_TRUE(f->Modified());
    auto other = CreateObject<TCountingFormatter>();
    f->Assign(other.get());
    // A list class that is no formatter, to be refused by Assign with EConvertError.
    TEmberFunctionsList list;
    EXPECT_THROW(f->Assign(&list), EConvertError);
}

TEST(FunctionsList, OwnsItsRecords) {
    TEmberFunctionsList list;
    list.Add({u"Main", 0x401000, 16});
    list.Add({u"Helper", 0x401010, 8});
    list.Delete(0);
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetItem(0)->Name, u"Helper");
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(AnsiStrings, QuotingAndOrdinalComparison) {
    struct {
        const char* s;
        const char* quoted;
    } quotes[] = {{"", "''"}, {"abc", "'abc'"}, {"it's", "'it''s'"}};
    for (auto& q : quotes) EXPECT_EQ(AnsiQuotedStrA(q.s, '\''), q.quoted) << q.s;
    // When one text is the start of the other the result is the difference in length, 3 - 2 = 1,
    // and not the value of "c".
    EXPECT_EQ(CompareStrA("abc", "ab"), 1);
    EXPECT_EQ(CompareStrA("ab", "ac"), -1);
    EXPECT_EQ(CompareStrA("", ""), 0);
    // Bytes count as unsigned: 233 - 101 = 132. As signed characters E9 would be negative and sort
    // before "e".
    EXPECT_EQ(CompareStrA("\xE9", "e"), 0xE9 - 'e');
    // Positions count from 1, so offset 3 gives 4 and 0 is free to mean not found.
    EXPECT_EQ(AnsiPosA("lo", "hello"), 4u);
    EXPECT_EQ(AnsiPosA("x", "hello"), 0u);
    EXPECT_EQ(AnsiTextCompare("ABC", "abc"), 0);
}

// Two neighbouring regions are set up, a readable one at 0x400000 and one without access right
// behind it, so that a read can start in the first and run into the second.
TEST(ModuleStream, ReadsNeverFaultOverUnreadableMemory) {
    TSyntheticMemory memory(sizeof(void*));
    std::uint8_t* image = memory.Add(0x400000, 0x1000, 0x02);
    std::memcpy(image, "MZ\x90\x00", 4);
    memory.Add(0x401000, 0x1000, kPageNoAccess);

    // ASize 0 over an address that is no module.
    THModuleStream unknown(memory, 0x400000, 0, [](std::uintptr_t) { return std::optional<std::uint64_t>(); });
    // Without a size from the caller or from the lookup, the stream takes the largest positive
    // 32-bit value as its size.
    EXPECT_EQ(unknown.Size(), 0x7FFFFFFF);
    char mz[2];
    EXPECT_TRUE(unknown.SecureRead(mz, 2));
    EXPECT_EQ(std::string(mz, 2), "MZ");

    std::uint8_t buffer[8];
    std::memset(buffer, 0xCC, sizeof buffer);
    EXPECT_FALSE(unknown.SecureRead(buffer, 0));
    EXPECT_EQ(buffer[0], 0xCC);  // touched nothing

    // Four bytes before the end of the readable region: of the eight bytes asked for, four could
    // be read. SecureRead still reports failure and clears the whole buffer, so no part of the
    // data is left in it.
    unknown.Seek(0x1000 - 4, soBeginning);
    EXPECT_FALSE(unknown.SecureRead(buffer, 8));  // runs into the no-access page
    for (auto b : buffer) EXPECT_EQ(b, 0);
    unknown.Seek(0x1000, soBeginning);
    EXPECT_EQ(unknown.Read(buffer, 8), 0);  // a plain read fails instead of faulting

    // The module file's size, and its 2 GB limit.
    THModuleStream sized(memory, 0x400000, 0, [](std::uintptr_t) { return std::optional<std::uint64_t>(4096); });
    EXPECT_EQ(sized.Size(), 4096);
    // 0x80000000 is one more than the largest positive 32-bit value, and the constructor refuses
    // it.
    EXPECT_THROW(THModuleStream(memory, 0x400000, 0,
                                [](std::uintptr_t) { return std::optional<std::uint64_t>(0x80000000ull); }),
                 ERangeError);
    // A size other than 0 is taken as given, so no lookup is needed and nullptr will do.
    THModuleStream given(memory, 0x400000, 100, nullptr);
    EXPECT_EQ(given.Size(), 100);
}
