/*
 * Checks how a call stack is gathered, merged, cleaned and cut. A test registers call sites,
 * locations and frames in a TFakePlatform, then either adds entries by hand or lets Build collect
 * them from the tracers, an unwinder's walk or a recording. AfterConstruction has to be called
 * after the list is created, and Setup, where it supplies the construction's arguments, before it.
 * The passes of version 7 are also run alone on TStackItem vectors, in which they mark items as
 * deleted instead of erasing them. Describe and Procs turn a list into one line for comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "CallStackFixture.h"
#include "ECallStack.h"
#include "ECallStackFormat.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

using testing::TFakePlatform;

// An entry for lists made by hand. The return address also serves as the location address; it is
// not taken back to its call as AddAddress does it.
TEmberDebugInfo Frame(std::uintptr_t slot, std::uintptr_t ret, std::uint32_t methods) {
    TEmberDebugInfo e;
    e.StackAddr = slot;
    e.ReturnAddr = ret;
    e.Location.Address = ret;
    e.Methods = methods;
    return e;
}

// "slot/return/methods" of every entry, hexadecimal.
std::string Describe(const TEmberBaseStackList& list) {
    std::string s;
    // Two 16-digit numbers, eight digits of methods, two slashes, a blank and the final zero need
    // 44 characters.
    char buf[64];
    for (const auto& e : list.Entries()) {
        std::snprintf(buf, sizeof buf, "%s%zx/%zx/%x", s.empty() ? "" : " ", static_cast<std::size_t>(e->StackAddr),
                      static_cast<std::size_t>(e->ReturnAddr), e->Methods);
        s += buf;
    }
    return s;
}

// Joins the procedure names in list order. An entry without a name is written as "-", so that it
// still shows up in the comparison.
std::string Procs(const TEmberBaseStackList& list) {
    std::string s;
    for (const auto& e : list.Entries()) {
        if (!s.empty()) s += ' ';
        s += Utf16ToUtf8(e->Location.ProcedureName.empty() ? u"-" : e->Location.ProcedureName);
    }
    return s;
}

// Owns a list of the given tracer with its entries already added. They go in through Add after
// AfterConstruction, so no tracer runs and the list holds just what the case names.
struct TListMaker {
    TOwnedStackList List;
    explicit TListMaker(std::int32_t tracer, const std::vector<TEmberDebugInfo>& entries) {
        List.reset(new TGenericStackList(tracer));
        List->AfterConstruction();
        for (const auto& e : entries) List->Add(e);
    }
};

TEST(CallStackList, MergeJoinsByStackAddress) {
    TFakePlatform platform;
    struct Case {
        const char* Name;
        std::vector<TEmberDebugInfo> L, T;
        std::int32_t Base;
        const char* Expected;
    };
    // Joined entries get the union of their bits: 0x20 | 0x80 is the a0 in the expected texts. The
    // mask 7ffffffe already contains bit 7, so it does not change when a tracer's entry is joined
    // to it.
    const std::uint32_t m5 = 1u << 5, m7 = 1u << 7, first = 0x7FFFFFFE;
    // Base is the index in L where the comparison begins. In the fourth case slot 0x100 is in both
    // lists and gets a0, 0x200 goes before 0x300, and 0x400 lies beyond the end and is appended.
    // In the third the entry at 0x180 has no return address, and even the good one at 0x200 after
    // it is left out.
    const Case cases[] = {
        {"empty T changes nothing", {Frame(0, 0x401000, first)}, {}, 1, "0/401000/7ffffffe"},
        {"T after the base is appended",
         {Frame(0, 0x401000, first)},
         {Frame(0x100, 0x402000, m7), Frame(0x200, 0x403000, m7)},
         1,
         "0/401000/7ffffffe 100/402000/80 200/403000/80"},
        {"append stops at a zero return address",
         {Frame(0, 0x401000, first)},
         {Frame(0x100, 0x402000, m7), Frame(0x180, 0, m7), Frame(0x200, 0x403000, m7)},
         1,
         "0/401000/7ffffffe 100/402000/80"},
        {"same slots merge methods, new slots go in order",
         {Frame(0x100, 0x402000, m5), Frame(0x300, 0x404000, m5)},
         {Frame(0x100, 0x402000, m7), Frame(0x200, 0x403000, m7), Frame(0x400, 0x405000, m7)},
         0,
         "100/402000/a0 200/403000/80 300/404000/20 400/405000/80"},
        {"slots below the current entry are inserted before it",
         {Frame(0x300, 0x404000, m5)},
         {Frame(0x100, 0x402000, m7), Frame(0x200, 0x403000, m7), Frame(0x300, 0x404000, m7)},
         0,
         "100/402000/80 200/403000/80 300/404000/a0"},
        {"an entry without a slot takes the slot of its return address",
         {Frame(0x100, 0x402000, m5), Frame(0x200, 0x403000, m5)},
         {Frame(0, 0x403000, m7)},
         0,
         "100/402000/20 200/403000/a0"},
        {"an unmatched entry without a slot is inserted where the search stopped",
         {Frame(0x100, 0x402000, m5), Frame(0x180, 0, m5), Frame(0x200, 0x403000, m5)},
         {Frame(0, 0x409000, m7)},
         0,
         "100/402000/20 0/409000/80 180/0/20 200/403000/20"},
        {"the first address is not taken twice",
         {Frame(0, 0x401000, first)},
         {Frame(0, 0x401000, first), Frame(0x100, 0x402000, m7)},
         1,
         "0/401000/7ffffffe 100/402000/80"},
        {"nor after a second method",
         {Frame(0, 0x401000, first), Frame(0x100, 0x402000, m5)},
         {Frame(0, 0x401000, first), Frame(0x100, 0x402000, m7)},
         1,
         "0/401000/7ffffffe 100/402000/a0"},
        {"a first-address entry without slot absorbs a tracer's same return address",
         {Frame(0, 0x401000, first), Frame(0x100, 0x402000, m5)},
         {Frame(0x80, 0x401000, m7)},
         0,
         "80/401000/7ffffffe 100/402000/20"},
    };
    for (const Case& c : cases) {
        TListMaker l(5, c.L), t(7, c.T);
        l.List->Merge(*t.List, c.Base);
        EXPECT_EQ(Describe(*l.List), c.Expected) << c.Name;
    }
}

// Follows one list through a series of additions; the counts and indexes of each step depend on
// the steps before.
TEST(CallStackList, AddAddressRules) {
    TFakePlatform platform;
    // Call registers a five-byte call and returns the address after it, so r1 is 0x401005 for the
    // site 0x401000.
    const std::uintptr_t r1 = platform.Call(0x401000, u"Main", u"A");
    const std::uintptr_t r2 = platform.Call(0x402000, u"Main", u"B");
    TListMaker l(7, {});
    // AddAddress works on a vector passed to it. The cast hands it the list's own entries, which
    // Entries shows as read-only.
    TStackEntries& list = const_cast<TStackEntries&>(l.List->Entries());
    // a return address is taken back to its call; the tracer's bit marks it
    l.List->AddAddress(list, 0, 0x100, r1, false, 5, true, true, 0x1F);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Location.Address, 0x401000u);
    EXPECT_EQ(list[0]->ReturnAddr, r1);
    EXPECT_EQ(list[0]->Methods, 1u << 7);
    EXPECT_EQ(list[0]->Location.ProcedureName, u"A");
    EXPECT_FALSE(list[0]->ErrorLine);
    // the same slot, address and return address again adds nothing
    l.List->AddAddress(list, 0, 0x100, r1, false, 5, true, true, 0x1F);
    EXPECT_EQ(list.size(), 1u);
    // another slot with the same address is a new entry
    l.List->AddAddress(list, 0, 0x140, r1, false, 5, true, true, 0x1F);
    EXPECT_EQ(list.size(), 2u);
    // an exact address off the stack: every method's mask, the error line
    l.List->AddAddress(list, 0, 0, 0x402003, true, 5, true, false, 0x1F);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]->Methods, 0x7FFFFFFEu);
    EXPECT_TRUE(list[2]->ErrorLine);
    EXPECT_EQ(list[2]->Location.DebugDetail, ddModule);  // without debug information: the module only
    EXPECT_EQ(list[2]->Location.Module, 0x400000u);
    l.List->AddAddress(list, 0, 0, 0x20, true, 5, true, false, 0x1F);
    EXPECT_EQ(list[3]->Location.DebugDetail, ddNone);
    // a return address (or its call site) equal to the first address empties the list first
    l.List->AddAddress(list, 0x402000, 0x180, r2, false, 5, true, true, 0x1F);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Location.ProcedureName, u"B");
    // This time the first address equals the return address itself instead of its call site, and
    // the effect is the same: B goes, and the entry at 0x1C0 is alone.
    l.List->AddAddress(list, r1, 0x1C0, r1, false, 5, true, true, 0x1F);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->StackAddr, 0x1C0u);
}

TEST(CallStackList, ConstructionTakesDefaultsAndBuildsAfterwards) {
    TFakePlatform platform;
    // Bits 7 and 9 are the default methods. A list created without a tracer number takes the lower
    // one.
    DefaultStackTracingMethods = (1u << 7) | (1u << 9);
    struct Case {
        std::uint32_t Allowed, Expected;
    };
    // An allowed mask of 1 or of the top bit alone stands for the defaults. Another mask is taken
    // as it is, and so is 0, which allows nothing and is not replaced by the defaults.
    for (const Case c : {Case{1, (1u << 7) | (1u << 9)}, Case{0x80000000u, (1u << 7) | (1u << 9)}, Case{8, 8},
                         Case{0, 0}}) {
        TOwnedStackList list(new TGenericStackList);
        EXPECT_EQ(list->TracerNo(), 7);  // the lowest default method
        TStackBuildArgs args;
        args.AllowedMethods = c.Allowed;
        list->Setup(args);
        EXPECT_EQ(list->AllowedMethods(), c.Expected) << c.Allowed;
        EXPECT_EQ(list->Count(), 0);  // nothing built before the construction ends
        list->AfterConstruction();
    }
    // the first address alone when there is no frame
    TStackBuildArgs args;
    // No stack frame is given, so there is nothing to walk. The first address still makes an
    // entry, exact and marked as the error line, and it does so without debug information.
    args.FirstAddr = 0x401234;
    args.GetDebugInfo = false;
    TOwnedStackList list(new TEmberStackListV7);
    list->Setup(args);
    list->AfterConstruction();
    ASSERT_EQ(list->Count(), 1);
    EXPECT_EQ(list->GetItem(0)->Location.Address, 0x401234u);
    EXPECT_TRUE(list->GetItem(0)->ErrorLine);

    // The number is a bit position in a 32-bit mask, so 0 to 31 are valid and both neighbours of
    // that range throw.
    EXPECT_THROW(CreateStackList(32), ERangeError);
    EXPECT_THROW(CreateStackList(-1), ERangeError);
    EXPECT_EQ(CreateStackList(9), nullptr);  // no class, no tracer
    // An empty frame list is enough for the method to count as installed; before this line the
    // same call returned null.
    platform.Tracers[9] = {};
    TOwnedStackList made = CreateStackList(9);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->TracerNo(), 9);
    EXPECT_EQ(made->AllowedMethods(), 1u << 9);
    EXPECT_EQ(CreateStackList(3)->ClassInfo().ClassName(), "TEmberStackListV6");
    EXPECT_EQ(CreateStackList(5)->ClassInfo().ClassName(), "TEmberStackListV7");
    // 8 is bit 3 alone and 64 is bit 6 alone. 40 is bits 3 and 5 together, which belong to
    // different versions, so it takes the generic list.
    EXPECT_EQ(StackListKindForMethods(8), TStackListKind::V6);
    EXPECT_EQ(StackListKindForMethods(64), TStackListKind::V7);
    EXPECT_EQ(StackListKindForMethods(40), TStackListKind::Generic);
    EXPECT_EQ(StackTracingMethodName(10), u"Windows DbgHelp.dll");
    // A method without a name is shown by its number.
    EXPECT_EQ(StackTracingMethodName(11), u"#11");
}

// A generic tracer (7) that reports Count frames of distinct calls.
void InstallFrames(TFakePlatform& p, int count, std::int32_t line = 0) {
    std::vector<testing::TFakeFrame> frames;
    for (int i = 0; i < count; ++i) {
        // Sites are 0x10 apart, so the addresses stay distinct even though the names start again
        // at "PA" after 26 frames. Slots follow each other without gaps from 0x20000.
        const std::uintptr_t site = 0x401000 + std::uintptr_t(i) * 0x10;
        const std::uintptr_t r = p.Call(site, u"Main", u"P" + std::u16string(1, char16_t(u'A' + i % 26)), line);
        frames.push_back({0x20000 + std::uintptr_t(i) * 8, r, true});
    }
    // Replaces the frames of an earlier call, so a loop can install a new stack for each case.
    p.Tracers[7] = frames;
}

TEST(CallStackList, BuildLevelsAndDetails) {
    TFakePlatform platform;
    struct Case {
        const char* Name;
        int Frames;
        std::int32_t StartLevel, Levels;
        TEmberDebugDetails Details;
        std::uint32_t Methods;
        std::uintptr_t Frame;
        int Expected;
    };
    // The low five bits, one for each detail level from ddNone to ddSourceCode.
    const TEmberDebugDetails all = 0x1F;
    // Ten frames and the first address make 11 when nothing is filtered. With ddModule as the one
    // wanted level the frames go, since they name a procedure, and the first address stays, since
    // it knows its module alone. Where no frame can be read or no tracer answers, the first
    // address is what is left.
    const Case cases[] = {
        {"every entry without a level filter", 10, -1, -1, all, 1u << 7, 0x20000, 11},
        {"start 0, three levels", 10, 0, 3, all, 1u << 7, 0x20000, 3},
        {"start 2 skips two examined entries", 10, 2, 5, all, 1u << 7, 0x20000, 5},
        {"a negative level count keeps nothing", 10, 0, -2, all, 1u << 7, 0x20000, 0},
        {"unwanted detail levels go", 10, -1, -1, 1u << ddModule, 1u << 7, 0x20000, 1},
        {"1 means the list's own methods: version 7 adds the first address once", 10, -1, -1, all, 1u, 0x20000, 1},
        {"a method without class or tracer is skipped", 10, -1, -1, all, 1u << 11, 0x20000, 1},
        {"an unreadable start frame gives the first address only", 10, -1, -1, all, 1u << 7, 0x8, 1},
        {"at most 2049 counted entries", 3000, -1, -1, all, 1u << 7, 0x20000, 2049},
    };
    for (const Case& c : cases) {
        InstallFrames(platform, c.Frames);
        TOwnedStackList list(new TEmberStackListV7);
        list->AfterConstruction();
        TStackBuildArgs args;
        args.FirstAddr = 0x4FF000;  // inside the module, no procedure
        args.StackFrame = c.Frame;
        // 3000 frames of 8 bytes end at 0x25DC0, well below this limit, so in the last case it is
        // the count of 2049 that ends the walk and not the range.
        args.TopOfStack = 0x90000;
        args.StartLevel = c.StartLevel;
        args.LevelsNumber = c.Levels;
        args.DebugDetails = c.Details;
        args.AllowedMethods = c.Methods;
        list->Build(args);
        EXPECT_EQ(list->Count(), c.Expected) << c.Name << " " << Describe(*list);
    }
}

TEST(CallStackList, BuildRoundsTheFrameAndLimitsTheRange) {
    TFakePlatform platform;
    const std::uintptr_t r1 = platform.Call(0x401000, u"Main", u"Low");
    const std::uintptr_t r2 = platform.Call(0x401010, u"Main", u"High");
    // The fake stack has to reach as far as TopOfStack, so that the 512000-byte limit is what cuts
    // the range.
    platform.StackHigh = 0x200000;
    // The second slot is at 0x20000 + 512000 = 0x9D000, the first position outside the range that
    // starts at the rounded frame.
    platform.Tracers[7] = {{0x20000, r1, true}, {0x20000 + 512000, r2, true}};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    TStackBuildArgs args;
    args.StackFrame = 0x20003;  // rounded down to 0x20000
    args.TopOfStack = 0x200000;
    args.AllowedMethods = 1u << 7;
    list->Build(args);
    EXPECT_EQ(Procs(*list), "Low");  // the second slot lies beyond 512000 bytes
}

TEST(CallStackList, BuildDropsBeginLines) {
    TFakePlatform platform;
    struct TFrameLine {
        const char16_t* Proc;
        std::int32_t Line, ProcLine;
    };
    struct Case {
        const char* Name;
        std::vector<TFrameLine> Frames;
        bool ShowBeginCalls;
        const char* Expected;
    };
    const Case cases[] = {
        {"a first line below a line of the same procedure goes",
         {{u"A", 10, 2}, {u"A", 8, 0}, {u"B", 30, 1}},
         false,
         "A B"},
        {"a first line under another first line goes",
         {{u"A", 8, 0}, {u"A", 8, 0}, {u"B", 30, 1}},
         false,
         "A B"},
        {"a line whose procedure starts at the line below replaces it",
         {{u"A", 8, 0}, {u"A", 10, 2}, {u"B", 30, 1}},
         false,
         "A B"},
        {"unrelated lines of one procedure stay",
         {{u"A", 20, 5}, {u"A", 8, 0}, {u"B", 30, 1}},
         false,
         "A A B"},
        {"different procedures stay", {{u"A", 8, 0}, {u"B", 8, 0}}, false, "A B"},
        {"ShowBeginCalls keeps them", {{u"A", 10, 2}, {u"A", 8, 0}, {u"B", 30, 1}}, true, "A A B"},
    };
    for (const Case& c : cases) {
        std::vector<testing::TFakeFrame> frames;
        std::uintptr_t site = 0x401000;
        for (const TFrameLine& f : c.Frames) {
            // The slot is worked out from the frames already there, before the new one goes in:
            // 0x20000, 0x20008 and so on.
            frames.push_back({0x20000 + frames.size() * 8, platform.Call(site, u"Main", f.Proc, f.Line, f.ProcLine), true});
            site += 0x10;
        }
        platform.Tracers[7] = frames;
        TOwnedStackList list(new TEmberStackListV7);
        list->AfterConstruction();
        TStackBuildArgs args;
        args.StackFrame = 0x20000;
        args.TopOfStack = 0x90000;
        args.AllowedMethods = 1u << 7;
        args.ShowBeginCalls = c.ShowBeginCalls;
        list->Build(args);
        EXPECT_EQ(Procs(*list), c.Expected) << c.Name;
    }
}

TEST(CallStackList, BuildCutsBelowTheThreadStartAndAddsTheCreator) {
    TFakePlatform platform;
    const std::uintptr_t work = platform.Call(0x401000, u"Worker", u"Run");
    const std::uintptr_t thunk = platform.Call(0x7B001000, u"kernel32", u"BaseThreadInitThunk");
    // The thread's start routine gets a module base of its own, apart from the program's 0x400000.
    platform.Locations[0x7B001000].Module = 0x7B000000;
    const std::uintptr_t below = platform.Call(0x7B102000, u"ntdll", u"RtlUserThreadStart");
    platform.Call(0x402000, u"Main", u"StartWorker");  // the creator's call site
    // The last field is the call site that created the thread. Build appends it as the outermost
    // entry, which is where StartWorker in the result comes from.
    platform.Threads[42] = TCallStackThreadInfo{true, 1, 0, u"TWorker", u"worker", u"worker", 0x402000};
    platform.Tracers[7] = {{0x20000, work, true}, {0x20010, thunk, true}, {0x20020, below, true}};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    TStackBuildArgs args;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 7;
    // Ties the stack to the registered thread. The creator and the thread's name are looked up by
    // this number.
    args.ThreadID = 42;
    list->Build(args);
    // BaseThreadInitThunk at 0x20010 is the last frame kept from the stack; RtlUserThreadStart at
    // 0x20020 lies beyond it and is cut. The creator comes after the cut, otherwise it would be
    // cut as well.
    EXPECT_EQ(Procs(*list), "Run BaseThreadInitThunk StartWorker");
    ASSERT_EQ(list->Count(), 3);
    // The creator's call was not found on this stack, so it has no slot, and it is not where the
    // error happened.
    EXPECT_FALSE(list->GetItem(2)->ErrorLine);
    EXPECT_EQ(list->GetItem(2)->StackAddr, 0u);
    EXPECT_EQ(list->GetItem(0)->ThreadName, u"worker");
}

TEST(CallStackList, BuildDropsFramesAboveTheExceptionProcedure) {
    TFakePlatform platform;
    platform.Call(0x401000, u"Main", u"Fail");  // exception address inside Fail
    const std::uintptr_t inner = platform.Call(0x401100, u"Main", u"Helper");
    const std::uintptr_t self = platform.Call(0x401010, u"Main", u"Fail");
    const std::uintptr_t outer = platform.Call(0x401200, u"Main", u"Caller");
    // Helper's slot comes before the one that returns into Fail, so it cannot be a caller of Fail
    // at the moment of the exception.
    platform.Tracers[7] = {{0x20000, inner, true}, {0x20010, self, true}, {0x20020, outer, true}};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    TStackBuildArgs args;
    args.FirstAddr = 0x401000;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 7;
    list->Build(args);
    // The first address and the slot at 0x20010 both name Fail and end up as one entry. Caller is
    // further out and stays.
    EXPECT_EQ(Procs(*list), "Fail Caller");
    // The list's stack position has moved from 0x20000 to Fail's own slot.
    EXPECT_EQ(list->Stack(), 0x20010u);
}

// Items of the version-7 passes from call-site addresses, innermost first.
std::vector<TStackItem> Items(const std::vector<std::uintptr_t>& addresses) {
    // The items have addresses and slots but no names and no targets; a test adds what its rule
    // looks at. Item i lies at 0x20000 + i * 8, so 0x20010 is index 2.
    std::vector<TStackItem> items;
    for (std::uintptr_t a : addresses) {
        TStackItem it;
        it.Address = a;
        it.Stack = 0x20000 + items.size() * 8;
        items.push_back(it);
    }
    return items;
}

// Collects the addresses not marked as deleted. The passes keep the vector's size, so indexes stay
// valid from one pass to the next.
std::vector<std::uintptr_t> Live(const std::vector<TStackItem>& items) {
    std::vector<std::uintptr_t> out;
    for (const TStackItem& it : items)
        if (!it.Deleted) out.push_back(it.Address);
    return out;
}

TEST(CallStackList, CyclesRemovalKeepsOneCopy) {
    const std::uintptr_t a = 0xA, b = 0xB, c = 0xC, x = 0x1, y = 0x2;
    struct Case {
        std::vector<std::uintptr_t> In, Out;
    };
    // In a b a b a x y the pair a b follows itself, so one copy goes and a b a x y is left; the
    // odd a is no full copy. In a b x a y the address a comes back, but no sequence directly
    // repeats itself, and nothing is removed.
    const Case cases[] = {
        {{a, b, a, b, a, x, y}, {a, b, a, x, y}},
        {{a, a, x}, {a, x}},
        {{a, a, a, a}, {a}},
        {{a, b, c, a, b, c, x}, {a, b, c, x}},
        {{a, b, x, a, y}, {a, b, x, a, y}},  // no repeated cycle
        {{x}, {x}},
        {{}, {}},
    };
    for (const Case& cs : cases) {
        std::vector<TStackItem> items = Items(cs.In);
        for (TStackItem& it : items) it.Protect = true;  // cycles removal ignores protection
        RemoveStackCycles(items);
        EXPECT_EQ(Live(items), cs.Out) << cs.In.size();
    }
}

TEST(CallStackList, ProtectRules) {
    // Gives the items units and procedures by position. Items beyond the end of the names keep
    // empty ones.
    auto named = [](std::vector<TStackItem> items, std::vector<std::pair<const char16_t*, const char16_t*>> names) {
        for (std::size_t i = 0; i < items.size() && i < names.size(); ++i) {
            items[i].Location.UnitName = names[i].first;
            items[i].Location.ProcedureName = names[i].second;
        }
        return items;
    };
    // One digit for each item, innermost first, so "0011" means that indexes 2 and 3 are
    // protected.
    auto protectedOnes = [](const std::vector<TStackItem>& items) {
        std::string s;
        for (std::size_t i = 0; i < items.size(); ++i) s += items[i].Protect ? '1' : '0';
        return s;
    };
    {  // the call nearest below the exception address and the item below it
        auto items = Items({1, 2, 3, 4});
        items[2].Target = 0x5000;
        items[3].Target = 0x5800;
        // Of the targets 0x5000 and 0x5800 the second is the nearest below 0x5900. Its item, index
        // 3, is protected together with index 2. With zero for the address, as in later blocks,
        // this rule does not apply.
        ProtectStackItems(items, 0x5900, 0);
        EXPECT_EQ(protectedOnes(items), "0011");
        auto first = named(Items({1, 2}), {{u"X", u"a"}, {u"X", u"b"}});
        first[0].Target = 0x5800;  // at index 0: not protected
        ProtectStackItems(first, 0x5900, 0);
        EXPECT_EQ(protectedOnes(first), "00");
    }
    {  // runtime pairs
        auto items = named(Items({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
                           {{u"U", u"Free"}, {u"U", u"_HandleAutoException"}, {u"X", u"x"},
                            {u"System.Classes", u"Synchronize"}, {u"X", u"y"}, {u"X", u"z"}, {u"X", u"z"},
                            {u"X", u"z"}, {u"X", u"z"}, {u"X", u"z"}});
        // Free and _HandleAutoException protect each other at indexes 0 and 1. Synchronize at
        // index 3 takes the item before it along, which gives 1111.
        ProtectStackItems(items, 0, 0);
        EXPECT_EQ(protectedOnes(items), "1111000000");
        // Our runtime's Synchronize, as its debug data names it.
        auto ours = named(Items({1, 2, 3, 4}),
                          {{u"X", u"x"}, {u"Classes", u"Synchronize"}, {u"X", u"y"}, {u"X", u"z"}});
        // The unit is plain "Classes" here, so the class name is what marks it as the runtime's
        // own Synchronize.
        ours[1].Location.ClassName = u"tolvane.TThread";
        ProtectStackItems(ours, 0, 0);
        EXPECT_EQ(protectedOnes(ours), "1100");
    }
    {  // the unit's own initialization ends the scan; the unit runner is protected once
        auto items = named(Items({1, 2, 3, 4, 5}), {{u"X", u"a"}, {u"Main", u"Main"}, {u"System", u"InitUnits"},
                                                    {u"System", u"InitUnits"}, {u"X", u"top"}});
        // The result fits a walk from the outermost item inwards: the first InitUnits met, index
        // 3, is protected, the second, index 2, is not, and Main in unit Main at index 1 is
        // protected and ends the walk.
        ProtectStackItems(items, 0, 0);
        EXPECT_EQ(protectedOnes(items), "01010");
        auto ours = named(Items({1, 2, 3}), {{u"X", u"a"}, {u"UnitTable", u"StartAll"}, {u"X", u"top"}});
        ours[1].Location.ClassName = u"tolvane.TUnitRunner";
        ProtectStackItems(ours, 0, 0);
        EXPECT_EQ(protectedOnes(ours), "010");
        auto lower = named(Items({1, 2, 3}), {{u"X", u"a"}, {u"Y", u"INITIALIZATION"}, {u"X", u"top"}});
        // The name is matched without regard to case.
        ProtectStackItems(lower, 0, 0);
        EXPECT_EQ(protectedOnes(lower), "010");
    }
    {  // the memory filter's position: the outermost item at or below it and the one below
        auto items = Items({1, 2, 3, 4});
        // Slot 0x20010 is that of index 2, so this item and index 1 are protected.
        ProtectStackItems(items, 0, 0x20010);
        EXPECT_EQ(protectedOnes(items), "0110");
    }
}

TEST(CallStackList, ConsistencyDropsCallsThatDoNotLeadToTheirCallee) {
    // Innermost first: f (called by g), a stale slot s, g calling f, main calling g.
    auto items = Items({0x10, 0x20, 0x30, 0x40});
    // Callee and caller are matched by unit and procedure name, so each location needs both.
    auto loc = [](const char16_t* proc) {
        TELLocationInfo l;
        l.UnitName = u"Main";
        l.ProcedureName = proc;
        return l;
    };
    items[0].Location = loc(u"f");
    items[1].Location = loc(u"s");
    items[1].Target = 0x9000;
    items[1].TargetLocation = loc(u"other");
    items[2].Location = loc(u"g");
    items[2].Target = 0x9100;
    items[2].TargetLocation = loc(u"f");
    items[3].Location = loc(u"main");
    items[3].Target = 0x9200;
    items[3].TargetLocation = loc(u"g");
    // The target of s is "other" and not f, so s cannot have called f and is dropped. Then g,
    // whose target is f, follows f directly, and main, whose target is g, follows g.
    CheckStackConsistency(items);
    EXPECT_EQ(Live(items), (std::vector<std::uintptr_t>{0x10, 0x30, 0x40}));

    // a protected item is never deleted; it starts a segment of its own, in
    // which g (whose target is not s) and then f (not the target of s) go
    auto kept = items;
    // The copy carries the marks of the first run, under which s would count as gone already.
    for (auto& it : kept) it.Deleted = false;
    kept[1].Protect = true;
    CheckStackConsistency(kept);
    EXPECT_EQ(Live(kept), (std::vector<std::uintptr_t>{0x20, 0x40}));
}

TEST(CallStackList, Version7TraceKeepsFramesAndDropsNoise) {
    TFakePlatform platform;
    // Entry points give names to call targets: a call to 0x409000 is known to be a call of f.
    platform.Entry(0x409000, u"Main", u"f");
    platform.Entry(0x409100, u"Main", u"g");
    platform.Entry(0x409200, u"Main", u"other");
    const std::uintptr_t inF = platform.Call(0x401000, u"Main", u"f", 0, 0, 0x409200);   // f calls other
    const std::uintptr_t stale = platform.Call(0x401100, u"Main", u"s", 0, 0, 0x409200); // stale slot
    const std::uintptr_t inG = platform.Call(0x401200, u"Main", u"g", 0, 0, 0x409000);   // g calls f
    // right before g's call another call ends: two calls in a row
    platform.Call(0x4011FB, u"Main", u"previous", 0, 0, 0x409200);
    const std::uintptr_t inMain = platform.Call(0x401300, u"Main", u"main", 0, 0, 0x409100);
    const std::uintptr_t noName = 0x4FF005;  // a call site without procedure: not an item
    // The return address leads to a call site, but no location is registered for it.
    platform.CallSites[noName] = 0x4FF000;
    // f is the innermost entry and stays. The slot without a name and 0x12345, which follows no
    // call, make no items. The stale slot s calls "other" and not f, so the consistency check
    // drops it. g is there twice in a row, and the cycles removal leaves one copy.
    platform.Tracers[5] = {{0x20000, inF, false},  {0x20008, noName, false}, {0x20010, stale, false},
                           {0x20018, inG, false},  {0x20020, inG, false},    {0x20028, inMain, true},
                           {0x20030, 0x12345, false}};
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    TStackBuildArgs args;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 5;
    list->Build(args);
    EXPECT_EQ(Procs(*list), "f g main");
    ASSERT_EQ(list->Count(), 3);
    // each entry keeps the return address found on the stack and names its
    // own call, not the call that ends where its own starts
    EXPECT_EQ(list->GetItem(1)->ReturnAddr, inG);
    EXPECT_EQ(list->GetItem(1)->Location.Address, 0x401200u);
    EXPECT_EQ(list->GetItem(1)->Methods, 1u << 5);
}

TEST(CallStackList, Version6TraceDropsRepeats) {
    TFakePlatform platform;
    const std::uintptr_t a = platform.Call(0x401000, u"Main", u"A", 12, 3);
    const std::uintptr_t b = platform.Call(0x401100, u"Main", u"B", 40, 2);
    const std::uintptr_t c = platform.Call(0x401200, u"Main", u"C", 70, 1);
    // Method 3 belongs to the version-6 list. A is at slots 0x20000 and 0x20010, and it is the
    // outer copy that stays, so B comes before A in the result.
    platform.Tracers[3] = {{0x20000, a, false}, {0x20008, b, false}, {0x20010, a, false}, {0x20018, c, false}};
    TOwnedStackList list(new TEmberStackListV6);
    list->AfterConstruction();
    TStackBuildArgs args;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 3;
    list->Build(args);
    EXPECT_EQ(Procs(*list), "B A C");  // the first A repeats two entries later
}

TEST(CallStackList, Filters) {
    TFakePlatform platform;
    auto entry = [](std::uintptr_t slot, std::uintptr_t address, std::uint32_t thread, const char16_t* unit,
                    const char16_t* cls, const char16_t* proc) {
        TEmberDebugInfo e = Frame(slot, address, 1u << 5);
        e.Location.Address = address;
        e.ThreadID = thread;
        e.Location.UnitName = unit;
        e.Location.ClassName = cls;
        e.Location.ProcedureName = proc;
        return e;
    };
    // Five entries of one thread. The first is the exception's address, which has no slot, and the
    // filters treat it differently from the rest because of that.
    const std::vector<TEmberDebugInfo> base = {
        entry(0, 0x1000, 100, u"U", u"", u"raise"),     entry(0x200, 0x2000, 100, u"U", u"T", u"inner"),
        entry(0x300, 0x3000, 100, u"U", u"T", u"hook"), entry(0x400, 0x4000, 100, u"U", u"", u"user"),
        entry(0x500, 0x5000, 100, u"U", u"", u"main"),
    };
    auto procs = [](const TEmberBaseStackList& l) { return Procs(l); };
    struct CallerCase {
        std::uintptr_t Caller;
        TCleanDirection Dir;
        const char* Expected;
        std::uintptr_t Result;
    };
    // Upwards, the caller and what lies nearer the top go; downwards, the caller and what lies
    // beyond it. "raise" stays in both directions as it has no slot. The result is the slot of the
    // entry found, 0x300, or the value passed in, 0x50, if none matches.
    for (const CallerCase& c : {CallerCase{0x3000, cdUp, "raise user main", 0x300},
                                CallerCase{0x3000, cdDown, "raise inner", 0x300},
                                CallerCase{0x1000, cdUp, "raise inner hook user main", 0x50},  // index 0 not searched
                                CallerCase{0x9999, cdUp, "raise inner hook user main", 0x50}}) {
        TListMaker l(5, base);
        EXPECT_EQ(l.List->FilterOutByCaller(c.Caller, c.Dir, 0x50), c.Result);
        EXPECT_EQ(procs(*l.List), c.Expected);
    }
    {  // a list of one entry: nothing
        TListMaker l(5, {base[1]});
        EXPECT_EQ(l.List->FilterOutByCaller(0x2000, cdUp, 0x77), 0x77u);
        EXPECT_EQ(l.List->Count(), 1);
    }
    {  // another thread's entry at index 0 stops a downward cut
        auto other = base;
        // The entry at index 0 decides which thread the cut belongs to, and the caller's entry is
        // not of that thread.
        other[0].ThreadID = 555;
        TListMaker l(5, other);
        l.List->FilterOutByCaller(0x3000, cdDown, 0);
        EXPECT_EQ(l.List->Count(), 5);
    }
    {  // up from entry 0 with a stack address
        auto stacked = base;
        // With a slot of its own the first entry is an ordinary frame and is cut with the others;
        // compare "raise user main" above.
        stacked[0].StackAddr = 0x100;
        TListMaker l(5, stacked);
        l.List->FilterOutByCaller(0x3000, cdUp, 0);
        EXPECT_EQ(procs(*l.List), "user main");
    }
    struct StackCase {
        std::uintptr_t Stack;
        const char* Expected;
    };
    // Entries with a slot up to and including the given one go, so 0x300 and 0x350 give the same
    // result. 0x100 lies before the first slot, and 0 means that there is no position to cut at.
    for (const StackCase& c : {StackCase{0x300, "raise user main"}, StackCase{0x350, "raise user main"},
                               StackCase{0x100, "raise inner hook user main"}, StackCase{0, "raise inner hook user main"}}) {
        TListMaker l(5, base);
        l.List->FilterOutByStack(c.Stack);
        EXPECT_EQ(procs(*l.List), c.Expected) << c.Stack;
    }
    struct NameCase {
        const char16_t *Unit, *Class, *Proc;
        TCleanDirection Dir;
        bool Keep;
        const char* Expected;
    };
    // Keep spares the entry that matched, not the ones between it and the top. An empty unit or
    // class in the request matches whatever the entry has.
    for (const NameCase& c : {NameCase{u"U", u"T", u"hook", cdUp, false, "raise user main"},
                              NameCase{u"U", u"T", u"hook", cdUp, true, "raise hook user main"},
                              NameCase{u"U", u"T", u"hook", cdDown, false, "raise inner"},
                              NameCase{u"U", u"T", u"hook", cdDown, true, "raise inner hook"},
                              NameCase{u"", u"T", u"inner", cdUp, false, "raise hook user main"},
                              NameCase{u"", u"", u"raise", cdUp, false, "raise inner hook user main"},  // (a) needs a stack address
                              NameCase{u"u", u"T", u"hook", cdUp, false, "raise inner hook user main"}}) {  // case-sensitive
        TListMaker l(5, base);
        l.List->FilterOutByName(c.Unit, c.Class, c.Proc, c.Dir, 0, c.Keep);
        EXPECT_EQ(procs(*l.List), c.Expected) << Utf16ToUtf8(c.Proc);
    }
    {  // a match at index 0 with a stack address goes even when kept
        auto stacked = base;
        stacked[0].StackAddr = 0x100;
        TListMaker l(5, stacked);
        l.List->FilterOutByName(u"U", u"", u"raise", cdUp, 0, true);
        EXPECT_EQ(procs(*l.List), "inner hook user main");
    }
    {  // the dotted form
        TListMaker l(5, base);
        // The text is taken apart into unit U, class T and procedure hook. The call returns the
        // slot found, 0x300, in place of the 0x10 passed in, and hook itself goes.
        EXPECT_EQ(l.List->FilterOutByName(u"U.T.hook", cdUp, 0x10, true), 0x300u);
        EXPECT_EQ(procs(*l.List), "raise user main");
    }
}

TEST(CallStackList, EntryOperations) {
    TFakePlatform platform;
    TListMaker l(5, {Frame(0x10, 1, 32), Frame(0x20, 2, 32)});
    l.List->Insert(1, Frame(0x18, 3, 32));
    EXPECT_EQ(Describe(*l.List), "10/1/20 18/3/20 20/2/20");
    // The list holds three entries, so 2 is the last index to read. Inserting at 4 would leave a
    // gap after the end, and it throws as well.
    EXPECT_THROW(l.List->GetItem(3), EListError);
    EXPECT_THROW(l.List->Insert(4, Frame(0, 0, 0)), EListError);
    TListMaker other(5, {});
    // With true the entries arrive as not running, which a header shows as "Calling Thread".
    other.List->AddCallStack(l.List.get(), true);
    EXPECT_FALSE(other.List->GetItem(0)->RunningThread);
    // The list already holds three entries from the line above, so equal texts also prove that
    // Assign replaces them and does not append.
    other.List->Assign(l.List.get());
    EXPECT_EQ(Describe(*other.List), Describe(*l.List));
    l.List->Delete(0);
    EXPECT_EQ(Describe(*l.List), "18/3/20 20/2/20");
    EXPECT_EQ(other.List->Count(), 3);  // copies, not shared records
}

}  // namespace
}  // namespace tolvane::errorreport

namespace tolvane::errorreport {
namespace {

TEST(CallStackList, RecordedTracesGiveTheSameStack) {
    TFakePlatform platform;
    // Names the target of g's call, so that the version-7 passes can see that g leads to f.
    platform.Entry(0x409000, u"Main", u"f");
    const std::uintptr_t inF = platform.Call(0x401000, u"Main", u"f");
    const std::uintptr_t inG = platform.Call(0x401200, u"Main", u"g", 0, 0, 0x409000);
    const std::uintptr_t inH = platform.Call(0x401300, u"Main", u"h");
    // The two methods see f at different slots and g at the same one. The merge of both is part of
    // what a replay has to reproduce.
    platform.Tracers[5] = {{0x20000, inF, true}, {0x20010, inG, true}, {0x20020, inH, true}};
    platform.Tracers[7] = {{0x20008, inF, false}, {0x20010, inG, false}, {0x20030, inH, false}};
    TStackBuildArgs args;
    args.FirstAddr = 0x401003;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = (1u << 5) | (1u << 7) | (1u << 9);  // 9: neither class nor tracer
    TOwnedStackList live(new TEmberStackListV7);
    live->AfterConstruction();
    live->Build(args);

    std::uintptr_t start = 0, top = 0;
    // Gives the rounded and limited range that Build works out for itself. The recording must
    // cover the same range, or the replay would differ from the live run.
    ASSERT_TRUE(StackBuildRange(args.StackFrame, args.TopOfStack, start, top));
    TRecordedTraces recorded(64);
    // Recording stores what each tracer reports; merging and cleaning are left to the later Build.
    recorded.Record(args.AllowedMethods, nullptr, start, top);
    platform.Tracers.clear();  // the stack is gone: only the recording answers
    TOwnedStackList replayed(new TEmberStackListV7);
    replayed->AfterConstruction();
    // tracer 7 must still count as installed for its list to be made
    platform.Tracers[7] = {};
    // The tracer installed above reports no frames, so what the replayed list contains beyond the
    // first address can come only from the recording.
    replayed->Build(args, nullptr, &recorded);
    EXPECT_EQ(Describe(*replayed), Describe(*live));
    EXPECT_EQ(Procs(*live), "- f f g h");  // f at two slots (0x20000 and 0x20008)
    EXPECT_FALSE(recorded.Truncated());

    // a recording never grows past its reserved storage
    platform.Tracers[7] = {{0x20008, inF, false}, {0x20010, inG, false}, {0x20030, inH, false}};
    // Room for two of the three frames: the first two are kept, and Truncated tells that something
    // is missing.
    TRecordedTraces small(2);
    small.Record(1u << 7, nullptr, start, top);
    EXPECT_TRUE(small.Truncated());
    std::vector<std::uintptr_t> seen;
    // The callback is a lambda without captures, so the target vector travels through the void
    // pointer. Returning true asks for the next frame.
    small.Replay(7, &seen, [](std::uintptr_t, std::uintptr_t r, void* d, bool) {
        static_cast<std::vector<std::uintptr_t>*>(d)->push_back(r);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::uintptr_t>{inF, inG}));
    // Method 5 was not recorded in this object. The call says so by returning false and has no
    // frame to pass to a callback, which is why null will do.
    EXPECT_FALSE(small.Replay(5, &seen, nullptr));
}

TEST(CallStackList, UnwoundStackTakesItsFramesAndMarksTheScannedOnes) {
    TFakePlatform platform;
    platform.InstallUnwinder();
    platform.Call(0x401000, u"Main", u"Fault");  // the fault's own procedure
    // The fault is three bytes into the procedure's registered address, and locations are
    // registered for single addresses, so it needs an entry of its own.
    platform.Locations[0x401003] = platform.Locations[0x401000];
    const std::uintptr_t inF = platform.Call(0x401010, u"Main", u"Fault");
    const std::uintptr_t inG = platform.Call(0x401100, u"Main", u"g");
    const std::uintptr_t inH = platform.Call(0x401200, u"Main", u"h");
    const std::uintptr_t thunk = platform.Call(0x7B001000, u"kernel32", u"BaseThreadInitThunk");
    platform.Locations[0x7B001000].Module = 0x7B000000;
    const std::uintptr_t start = platform.Call(0x7B102000, u"ntdll", u"RtlUserThreadStart");
    const std::uintptr_t stale = platform.Call(0x401300, u"Main", u"stale");
    // a raw scan of the same stack would find stale slots between the frames
    platform.Tracers[7] = {{0x20008, stale, false}, {0x20010, inG, false}, {0x20030, inH, false}};
    TStackBuildArgs args;
    args.FirstAddr = 0x401003;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = (1u << 5) | (1u << 7);
    const int context = 0;  // the fake walk needs none of it

    struct TCase {
        const char* Name;
        std::vector<testing::TFakeFrame> Walk;
        // An exact frame gets these bits and bit 6: 0xa0 | 0x40 is e0. A scanned frame gets the
        // allowed bits without bit 6, a0. If bit 6 alone is allowed, exact frames have 40 and
        // scanned ones have no bit left and are dropped.
        std::uint32_t Methods;
        const char* Procs;
        const char* Frames;
    };
    const TCase cases[] = {
        // every frame exact, the system's start of the thread kept below kernel32's
        {"exact",
         {{0x20010, inG, true}, {0x20030, inH, true}, {0x20050, thunk, true}, {0x20070, start, true}},
         (1u << 5) | (1u << 7),
         "Fault g h BaseThreadInitThunk RtlUserThreadStart",
         "0/401003/7ffffffe 20010/401105/e0 20030/401205/e0 20050/7b001005/e0 20070/7b102005/e0"},
        // unwinding failed after g: a scanned frame, then exact frames again;
        // a scanned slot beyond kernel32's start frame is stale
        {"scanned",
         {{0x20010, inG, true}, {0x20030, inH, false}, {0x20050, thunk, true}, {0x20060, stale, false}},
         (1u << 5) | (1u << 7),
         "Fault g h BaseThreadInitThunk",
         "0/401003/7ffffffe 20010/401105/e0 20030/401205/a0 20050/7b001005/e0"},
        // a recursion: the fault's own procedure again below it is a real caller
        {"recursion",
         {{0x20010, inF, true}, {0x20030, inG, true}, {0x20050, thunk, true}},
         (1u << 5) | (1u << 7),
         "Fault Fault g BaseThreadInitThunk",
         "0/401003/7ffffffe 20010/401015/e0 20030/401105/e0 20050/7b001005/e0"},
        // only the frames method: no guesses
        {"frames only",
         {{0x20010, inG, true}, {0x20030, inH, false}, {0x20050, thunk, true}},
         1u << 6,
         "Fault g BaseThreadInitThunk",
         "0/401003/7ffffffe 20010/401105/40 20050/7b001005/40"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The walk that the fake unwinder will report, in place of what a raw scan would find.
        platform.Unwound = c.Walk;
        platform.Tracers[6] = {};  // method 6 counts as installed
        args.AllowedMethods = c.Methods;
        TOwnedStackList live(new TEmberStackListV7);
        live->AfterConstruction();
        // Passing a context makes Build take the unwinder's walk. Tracer 7 is installed all the
        // time and offers the stale slot, yet "stale" is in none of the expected results.
        live->Build(args, const_cast<int*>(&context));
        EXPECT_EQ(Procs(*live), c.Procs);
        EXPECT_EQ(Describe(*live), c.Frames);

        // recorded while the thread stood still, replayed afterwards: the same
        std::uintptr_t from = 0, top = 0;
        ASSERT_TRUE(StackBuildRange(args.StackFrame, args.TopOfStack, from, top));
        // Sixteen frames are more than any of the walks has, so nothing is truncated.
        TRecordedTraces recorded(16);
        recorded.RecordUnwound(&context, top);
        EXPECT_TRUE(recorded.Unwound());
        const std::vector<testing::TFakeFrame> walked = platform.Unwound;
        // With the walk gone, and a null context below, the replayed list can get its frames from
        // the recording alone.
        platform.Unwound.clear();
        TOwnedStackList replayed(new TEmberStackListV7);
        replayed->AfterConstruction();
        replayed->Build(args, nullptr, &recorded);
        EXPECT_EQ(Describe(*replayed), Describe(*live));
        // Put back so that after the loop a walk is still on offer, and the last build leaves it
        // unused for want of a context.
        platform.Unwound = walked;
    }

    // without a context (and without a recording of the walk) the tracers walk as before
    args.AllowedMethods = 1u << 7;
    TOwnedStackList traced(new TEmberStackListV7);
    traced->AfterConstruction();
    traced->Build(args);
    // The raw scan brings back the stale slot at 0x20008, between the fault and g, that the walk
    // had kept out.
    EXPECT_EQ(Procs(*traced), "Fault stale g h");
}

TEST(CallStackList, ReportShowsTheFaultAndUnwoundFramesWithoutNames) {
    TFakePlatform platform;
    platform.InstallUnwinder();
    // a module without names: its frames have a module and nothing more
    const std::uintptr_t named = platform.Call(0x401100, u"Main", u"g");
    // Two return addresses with a call site but no location: the list can say which module they
    // are in and nothing more. One is reported as exact, the other as scanned.
    platform.CallSites[0x480005] = 0x480000;
    platform.CallSites[0x481005] = 0x481000;
    platform.Unwound = {{0x20010, 0x480005, true}, {0x20020, 0x481005, false}, {0x20030, named, true}};
    TStackBuildArgs args;
    args.FirstAddr = 0x470003;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 5;
    const int context = 0;
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    list->Build(args, const_cast<int*>(&context));
    // The list keeps the fault and all three frames. It is the text that leaves out the scanned
    // nameless one; the exact one, which has bit 6, gets its row with module and offset.
    ASSERT_EQ(list->Count(), 4);
    EXPECT_EQ(list->GetItem(0)->Location.DebugDetail, ddModule);
    const std::string text = Utf16ToUtf8(list->ToString());
    EXPECT_NE(text.find("00470003"), std::string::npos) << text;  // the fault's own frame
    EXPECT_NE(text.find("00480000"), std::string::npos) << text;  // an exact frame: module and offset
    EXPECT_EQ(text.find("00481000"), std::string::npos) << text;  // a guess without a name
    EXPECT_NE(text.find("00401100"), std::string::npos) << text;
}

TEST(CallStackList, AFaultAtAddressZeroHeadsItsStackAndItsCallerFollows) {
    TFakePlatform platform;
    platform.InstallUnwinder();
    const std::uintptr_t inCaller = platform.Call(0x401100, u"Main", u"CallThroughNull", 40);
    const std::uintptr_t inRun = platform.Call(0x401200, u"Main", u"Run", 50);
    // the leaf rule put the caller's return slot at the fault's stack pointer
    platform.Unwound = {{0x20000, inCaller, true}, {0x20030, inRun, true}};
    TStackBuildArgs args;
    args.FirstAddr = 0;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 5;
    args.ThreadID = 7;
    args.RunningThread = true;
    const int context = 0;
    // Address 0 may be a real fault, a call through a null pointer, or simply "no address given".
    // KeepFirstAddr tells the two apart: with false the list begins at the caller.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "a context's own address" : "no first address");
        args.KeepFirstAddr = keep;
        TOwnedStackList list(new TEmberStackListV7);
        list->AfterConstruction();
        list->Setup(args);
        list->Build(args, const_cast<int*>(&context));
        EXPECT_EQ(Procs(*list), keep ? "- CallThroughNull Run" : "CallThroughNull Run");
        // Without the fault's entry there is no error line to look for, so the checks below belong
        // to the first pass.
        if (!keep) continue;
        EXPECT_TRUE(list->GetItem(0)->ErrorLine);
        EXPECT_EQ(list->GetItem(0)->Location.Address, 0u);

        // the table: the fault's row first, under the exception thread's caption
        const std::string text = Utf16ToUtf8(list->ToString());
        const std::size_t caption = text.find("|*Exception Thread: ID=7");
        const std::size_t zeroRow = text.find("|7FFFFFFE|00     |");  // all methods, no detail
        const std::size_t callerRow = text.find("CallThroughNull");
        EXPECT_NE(caption, std::string::npos) << text;
        EXPECT_EQ(text.find("Running Thread"), std::string::npos) << text;
        // The last condition is needed because npos is the largest value and would satisfy the
        // comparison if the caller were missing. A missing zero row fails by itself.
        EXPECT_TRUE(caption < zeroRow && zeroRow < callerRow && callerRow != std::string::npos) << text;

        // the dialogs' rows: the same, whatever the detail levels shown
        std::vector<std::string> rows;
        CallStackToListView(*list, false, false,
                            [&](const std::array<std::u16string, 6>& cells, std::int32_t, std::uint32_t flags,
                                bool captionRow, std::u16string_view captionText) {
                                // "Exception Thread" has 16 characters, so the caption is cut just
                                // before the thread's number. For a frame the address and the
                                // procedure are kept; the fault has no procedure, which leaves the
                                // blank at the end of its expected row.
                                rows.push_back(captionRow ? "caption " + std::to_string(flags) + " " +
                                                                Utf16ToUtf8(captionText).substr(0, 16)
                                                          : Utf16ToUtf8(cells[0] + u" " + cells[4]));
                            });
        // (addresses with every digit of the build's pointers)
        const std::string z(2 * sizeof(void*) - 8, '0');
        EXPECT_EQ(rows, (std::vector<std::string>{"caption 3 Exception Thread", z + "00000000 ",
                                                  z + "00401100 CallThroughNull", z + "00401200 Run"}));
    }
}

TEST(CallStackList, ARaisesOwnCallFoundByTheWalkHeadsTheExceptionThread) {
    TFakePlatform platform;
    platform.InstallUnwinder();
    // the raise's address is the return address of the system's raise call
    // inside RaiseException: the walk finds it in that call's return slot
    const std::uintptr_t inRaise = platform.Call(0x7B012860, u"kernelbase", u"RaiseException");
    const std::uintptr_t inForged = platform.Call(0x401600, u"Main", u"RaiseForged", 80);
    const std::uintptr_t inThread = platform.Call(0x401880, u"Main", u"ThreadForged", 100);
    platform.Unwound = {{0x204AC, inRaise, true}, {0x2050C, inForged, true}, {0x20534, inThread, true}};
    TStackBuildArgs args;
    // This is a return address, 0x7B012865, and not the address of a failing instruction. The
    // first frame of the walk holds the same value in slot 0x204AC.
    args.FirstAddr = inRaise;
    args.StackFrame = 0x20400;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 5;
    args.ThreadID = 9;
    args.RunningThread = true;
    const int context = 0;
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    list->Setup(args);
    list->Build(args, const_cast<int*>(&context));
    // The first address and the walk's first frame are one and the same call, so RaiseException
    // must appear once.
    EXPECT_EQ(Procs(*list), "RaiseException RaiseForged ThreadForged");
    ASSERT_EQ(list->Count(), 3);
    // The surviving entry was found on the stack, yet it has to be the error line, since that
    // makes the header read "Exception Thread" and not "Running Thread".
    EXPECT_TRUE(list->GetItem(0)->ErrorLine);
    EXPECT_FALSE(list->GetItem(1)->ErrorLine);
    const std::string text = Utf16ToUtf8(list->ToString());
    EXPECT_NE(text.find("|*Exception Thread: ID=9"), std::string::npos) << text;
    EXPECT_EQ(text.find("Running Thread"), std::string::npos) << text;
}

TEST(CallStackList, AnInlineChainIsARowPerRoutineAtTheSameAddress) {
    TFakePlatform platform;
    platform.InstallUnwinder();
    // the fault lies in code of Deep inlined into Mid inlined into Outer;
    // the caller's call site lies in code of Helper inlined into Caller
    platform.Call(0x401000, u"Deep", u"Deep", 12);
    platform.Locations[0x401003] = platform.Locations[0x401000];
    const std::uintptr_t inCaller = platform.Call(0x401100, u"Helper", u"Helper", 30);
    const std::uintptr_t inRun = platform.Call(0x401200, u"Main", u"Run", 50);
    // A location with its unit, procedure and source line, for routines that have no address of
    // their own because their code was inlined.
    auto at = [](std::u16string unit, std::u16string proc, std::int32_t line) {
        TELLocationInfo l;
        l.Module = 0x400000;
        l.UnitName = std::move(unit);
        l.ProcedureName = std::move(proc);
        l.LineNumber = line;
        l.DebugDetail = ddSourceCode;
        return l;
    };
    // The chain lists the enclosing routines from the inside out, while the innermost one comes
    // from Locations. For the fault the key is its own address; for the caller it is the call site
    // 0x401100 and not the return address 0x401105.
    platform.Inlined[0x401003] = {at(u"Deep", u"Mid", 20), at(u"Main", u"Outer", 70)};
    platform.Inlined[0x401100] = {at(u"Main", u"Caller", 80)};
    platform.Unwound = {{0x20010, inCaller, true}, {0x20030, inRun, true}};
    TStackBuildArgs args;
    args.FirstAddr = 0x401003;
    args.StackFrame = 0x20000;
    args.TopOfStack = 0x90000;
    args.AllowedMethods = 1u << 5;
    const int context = 0;
    TOwnedStackList list(new TEmberStackListV7);
    list->AfterConstruction();
    list->Build(args, const_cast<int*>(&context));
    EXPECT_EQ(Procs(*list), "Deep Mid Outer Helper Caller Run");
    // Rows of one chain repeat slot, return address and methods: three for the fault, two for the
    // caller, one for Run. The 60 is bit 5 with bit 6 of an exact frame.
    EXPECT_EQ(Describe(*list),
              "0/401003/7ffffffe 0/401003/7ffffffe 0/401003/7ffffffe 20010/401105/60 20010/401105/60 20030/401205/60");
    std::string lines;
    for (const auto& e : list->Entries()) lines += std::to_string(e->Location.LineNumber) + (e->ErrorLine ? "* " : " ");
    // The star marks the error line, which is the innermost routine alone. The enclosing rows
    // share its address but must not start a new section.
    EXPECT_EQ(lines, "12* 20 70 30 80 50 ");
    // A frame with a slot is located at its call, five bytes before the return address; the three
    // rows without a slot are all at the fault's address.
    for (const auto& e : list->Entries()) EXPECT_EQ(e->Location.Address, e->StackAddr ? e->ReturnAddr - 5 : 0x401003u);

    // one thread section: the chain's rows are no new error lines
    const std::string text = Utf16ToUtf8(list->ToString());
    std::size_t sections = 0;
    // Each section header contains "Thread:" once, so the number of hits is the number of
    // sections.
    for (std::size_t p = text.find("Thread:"); p != std::string::npos; p = text.find("Thread:", p + 1)) ++sections;
    EXPECT_EQ(sections, 1u) << text;
}

TEST(CallStackList, CutsFromTheTopKeepTheFirstEntrysInlineChain) {
    TFakePlatform platform;
    // the fault (slot 0) with two rows of its inline chain, then a handler's
    // frame below the cut, then the caller
    auto head = [](std::u16string proc) {
        TEmberDebugInfo e = Frame(0, 0x401003, 0x7FFFFFFE);
        e.Location.ProcedureName = std::move(proc);
        return e;
    };
    TEmberDebugInfo handler = Frame(0x20008, 0x402005, 1u << 5);
    handler.Location.ProcedureName = u"Handler";
    TEmberDebugInfo caller = Frame(0x20040, 0x403005, 1u << 5);
    caller.Location.ProcedureName = u"Caller";
    const std::vector<TEmberDebugInfo> entries{head(u"Deep"), head(u"Mid"), head(u"Outer"), handler, caller};
    struct TCase {
        const char* Name;
        void (*Cut)(TEmberBaseStackList& list);
    };
    // The three cuts name the same point in different ways: 0x20010 lies between the slots 0x20008
    // and 0x20040, 0x402005 is the handler's address, and the last uses its name. Each has to
    // remove the handler and leave the three head rows, not just the row at index 0.
    const TCase cases[] = {
        {"by stack", [](TEmberBaseStackList& l) { l.FilterOutByStack(0x20010); }},
        {"by caller", [](TEmberBaseStackList& l) { l.FilterOutByCaller(0x402005, cdUp, 0); }},
        {"by name", [](TEmberBaseStackList& l) { l.FilterOutByName(u"", u"", u"Handler", cdUp, 0, false); }},
    };
    for (const TCase& c : cases) {
        TListMaker m(5, entries);
        c.Cut(*m.List);
        EXPECT_EQ(Procs(*m.List), "Deep Mid Outer Caller") << c.Name;
    }
    // a head found on the stack goes whole
    std::vector<TEmberDebugInfo> onStack = entries;
    for (int i = 0; i < 3; ++i) onStack[std::size_t(i)].StackAddr = 0x20000;
    TListMaker m(5, onStack);
    m.List->FilterOutByStack(0x20010);
    // The head rows now have slot 0x20000, below the cut at 0x20010, so they are ordinary frames
    // and go with the handler. None of the chain may stay behind without its first row.
    EXPECT_EQ(Procs(*m.List), "Caller");
}

}  // namespace
}  // namespace tolvane::errorreport
