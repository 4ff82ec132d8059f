// The resource-leak filter's lists, handler, end check and report texts,
// and its stored options and switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include "EMemLeaksOptions.h"
#include "EResLeaksLists.h"
#include "ETypes.h"

namespace tolvane::errorreport {
namespace {

// Reads the handles in list order, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::uintptr_t> Handles(const TAPIList& list) {
    std::vector<std::uintptr_t> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Item(i)->Handle);
    return out;
}

TEST(APIList, KeepsHandlesInUnsignedOrderAndFindsEveryOne) {
    // Values around the signed boundaries that a signed difference misorders.
    constexpr std::uintptr_t kTop = ~std::uintptr_t{0};
    // kTop / 2 is the largest address that is positive when read as signed and kTop / 2 + 1 the
    // first negative one. The values around 0x80000000 form the same boundary at 32 bits.
    std::vector<std::uintptr_t> values = {0x80000001u, 0x7FFFFFFFu, 1, kTop, 0x80000000u, 0xFFFFFFFFu, 0,
                                          0x10000u,    0xFFFF0000u, kTop / 2, kTop / 2 + 1, kTop - 1};
    std::mt19937 random(5112);
    // Every third value is multiplied by 0x10001, which in a 64-bit build carries it past 32 bits:
    // 0x80000000 becomes 0x800080000000. Comparing only the low half of a handle would then
    // misplace it.
    for (int i = 0; i < 300; ++i) values.push_back(static_cast<std::uintptr_t>(random()) * (i % 3 ? 1 : 0x10001u));
    TAPIList list;
    // The set sorts unsigned and drops repeats, which is exactly what the list has to do with the
    // same input.
    std::set<std::uintptr_t> oracle;
    for (std::uintptr_t value : values) {
        list.Add(value, 0, 0, nullptr, nullptr, 0);
        oracle.insert(value);
    }
    EXPECT_EQ(Handles(list), std::vector<std::uintptr_t>(oracle.begin(), oracle.end()));
    for (std::uintptr_t value : oracle) {
        std::int32_t index = -1;
        ASSERT_TRUE(list.Find(value, index)) << value;
        EXPECT_EQ(list.Item(index)->Handle, value);
        EXPECT_EQ(list.IndexOf(value), index);
    }
    // An absent value answers where it would go.
    std::int32_t index = -1;
    EXPECT_FALSE(list.Find(2, index));
    // The expected place is the number of smaller handles. Only 0 and 1 lie below 2, so the answer
    // is index 2, where an insert would keep the order.
    EXPECT_EQ(index, static_cast<std::int32_t>(std::distance(oracle.begin(), oracle.lower_bound(2))));
    EXPECT_EQ(list.IndexOf(2), -1);
}

TEST(APIList, AnExistingHandleIsNotChangedAndDeleteClosesTheGap) {
    TAPIList list;
    const std::uintptr_t first[] = {11, 12, 13};
    const std::uintptr_t second[] = {21, 22, 23};
    list.Add(0x30, 1, 2, nullptr, first, 3);
    list.Add(0x10, 0, 0, nullptr, nullptr, 0);
    // Handle 0x30 moved from index 0 to 1 when 0x10 was added before it. Adding it again returns
    // that index, and the values of the first call stay.
    EXPECT_EQ(list.Add(0x30, 5, 6, nullptr, second, 3), 1);
    ASSERT_EQ(list.Count(), 2);
    const TAPIItem& kept = *list.Item(1);
    EXPECT_EQ(kept.ApiIndex, 1);
    EXPECT_EQ(kept.TypeIndex, 2);
    EXPECT_EQ(kept.Params[0], 11u);
    list.Add(0x20, 0, 0, nullptr, nullptr, 0);
    list.Delete(0);
    EXPECT_EQ(Handles(list), (std::vector<std::uintptr_t>{0x20, 0x30}));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(APIList, GrowsTo32FirstThenByCountPlus64) {
    TAPIList list;
    struct Step {
        int Items;
        int Capacity;
    };
    // The first item allocates 32 places, the 33rd makes that 32 + 64 = 96 and the 97th makes it
    // 96 + 64 = 160. The steps at 32 and 96 show that a list that is exactly full has not grown
    // yet.
    const Step steps[] = {{1, 32}, {32, 32}, {33, 96}, {96, 96}, {97, 160}};
    // The count carries over from step to step and doubles as the handle, so each added handle is
    // new and takes a place of its own.
    int added = 0;
    for (const Step& step : steps) {
        while (added < step.Items) list.Add(static_cast<std::uintptr_t>(++added), 0, 0, nullptr, nullptr, 0);
        EXPECT_EQ(list.Capacity(), step.Capacity) << step.Items;
    }
}

TEST(APIList, ParametersCopiedUpToSixteen) {
    std::uintptr_t params[20];
    for (int i = 0; i < 20; ++i) params[i] = 100 + static_cast<std::uintptr_t>(i);
    TAPIList list;
    list.Add(1, 0, 0, nullptr, params, 20);
    list.Add(2, 0, 0, nullptr, params, 2);
    const TAPIItem& many = *list.Item(0);
    // The count keeps the number passed, 20, although only 16 values are stored. Code that walks
    // Params must therefore stop at 16 whatever ParamsCount says.
    EXPECT_EQ(many.ParamsCount, 20);
    EXPECT_EQ(many.Params[15], 115u);
    const TAPIItem& two = *list.Item(1);
    EXPECT_EQ(two.Params[1], 101u);
    // Places beyond the parameters passed read as zero, not as the values that followed in the
    // caller's array.
    EXPECT_EQ(two.Params[2], 0u);
}

TEST(APIList, MisuseEndsWithRangeError) {
    struct Case {
        const char* Name;
        void (*Misuse)();
    };
    const Case cases[] = {
        {"item past the end", [] { TAPIList().Item(0); }},
        {"negative item", [] {
             TAPIList list;
             list.Add(1, 0, 0, nullptr, nullptr, 0);
             list.Item(-1);
         }},
        {"delete past the end", [] { TAPIList().Delete(0); }},
        {"API index wider than 16 bits", [] { TAPIList().Add(1, 0x10000, 0, nullptr, nullptr, 0); }},
        {"type index wider than 8 bits", [] { TAPIList().Add(1, 0, 0x100, nullptr, nullptr, 0); }},
        {"parameter count wider than 8 bits", [] { TAPIList().Add(1, 0, 0, nullptr, nullptr, 0x100); }},
        {"insert past the end", [] { TAPIList().Insert(1, 1, 0, 0, nullptr, nullptr, 0); }},
    };
    // Each misuse runs in a child process, because it ends the process with exit code 201, the
    // Delphi run-time error for a failed range check. The loop can so go on to the next case.
    for (const Case& c : cases) EXPECT_EXIT(c.Misuse(), testing::ExitedWithCode(201), "") << c.Name;
}

// The text of one item in the build's pointer width, by printf.
std::u16string Expected(const char* head, const std::vector<std::uintptr_t>& params) {
    // Each parameter becomes a dollar sign and upper-case hexadecimal digits, two for each byte of
    // a pointer: 8 prints as $00000008 in a 32-bit build and with sixteen digits in a 64-bit one.
    // Without parameters the parentheses are left out too.
    std::string text = head;
    if (!params.empty()) {
        text += '(';
        bool first = true;
        for (std::uintptr_t p : params) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%s$%0*" PRIXPTR, first ? "" : ", ",
                          static_cast<int>(2 * sizeof(std::uintptr_t)), p);
            text += buffer;
            first = false;
        }
        text += ')';
    }
    // Widening character by character is enough because the heads and the digits are plain ASCII.
    return {text.begin(), text.end()};
}

TEST(ResLeaksText, TypeApiAndParametersInThePointerWidth) {
    struct Case {
        const char* Name;
        std::u16string_view Type;
        std::u16string_view Api;
        std::vector<std::uintptr_t> Params;
        const char* Head;
    };
    const Case cases[] = {
        {"device context of a memory DC", u"Device Contexts", u"CreateCompatibleDC", {0},
         "Device Contexts - API: CreateCompatibleDC"},
        {"no parameters", u"Heaps", u"HeapCreate", {}, "Heaps - API: HeapCreate"},
        {"every digit", u"HeapMem", u"HeapAlloc", {0x01234567u, 0x89ABCDEFu, ~std::uintptr_t{0}},
         "HeapMem - API: HeapAlloc"},
    };
    for (const Case& c : cases) {
        TAPIItem item{};
        item.ParamsCount = static_cast<std::uint8_t>(c.Params.size());
        // An item has room for sixteen parameters, so a case added above must not list more.
        std::copy(c.Params.begin(), c.Params.end(), item.Params);
        EXPECT_EQ(ResourceLeakText(c.Type, c.Api, item), Expected(c.Head, c.Params)) << c.Name;
    }
    // More than sixteen parameters: the sixteen kept are shown.
    TAPIItem item{};
    item.ParamsCount = 18;
    const std::u16string text = ResourceLeakText(u"T", u"A", item);
    // Each parameter shown contributes one dollar sign, so counting them tells how many were
    // printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), u'$'), 16);
}

struct TReport {
    std::u16string Text, Type, Group, Api;
    std::uintptr_t First;
};
struct TRecorder {
    std::vector<std::string> Calls;
    std::vector<TReport> Reports;
    std::vector<std::u16string> Boxes;
    // The found hook throws when this many reports have been recorded: 0 fails on the first leak,
    // and -1 matches no count, so nothing fails.
    int ThrowAt = -1;
    // The stack is traced outside the filter's lock, from many threads at once.
    std::mutex TracesLock;
    std::vector<std::pair<const void*, bool>> Traces;
};
// The hooks and platform callbacks are lambdas without captures and reach the running test's
// recorder through this pointer. It is set first in SetUp and cleared only after the hooks are
// gone.
TRecorder* gRecorder = nullptr;

// The lists made as the Windows unit makes them, with the watched calls'
// names registered in their order; each test calls the handler as a
// wrapper would.
class ResLeaks : public testing::Test {
protected:
    void SetUp() override {
        gRecorder = &recorder_;
        TResLeaksPlatform platform;
        platform.TraceStack = [](std::uintptr_t* stack, const void* frame, bool raw) {
            const std::lock_guard lock(gRecorder->TracesLock);
            gRecorder->Traces.emplace_back(frame, raw);
            // The made-up stack starts at the frame address plus one, so a report can be traced
            // back to the call that recorded it. The frame is used only as a number and is not
            // read through.
            stack[0] = reinterpret_cast<std::uintptr_t>(frame) + 1;
        };
        platform.ShowBox = [](std::u16string_view caption, std::u16string_view text) {
            gRecorder->Boxes.push_back(std::u16string(caption) + u"|" + std::u16string(text));
        };
        SetResLeaksPlatform(platform);
        ResLeaksBeginHook = [] { gRecorder->Calls.push_back("begin"); };
        ResLeaksEndHook = [] { gRecorder->Calls.push_back("end"); };
        ResLeakFoundHook = [](std::u16string_view text, std::u16string_view type, std::u16string_view group,
                              std::u16string_view api, const std::uintptr_t* stack) {
            // Throwing comes before anything is recorded, so a failed report leaves neither a
            // "found" entry nor a report behind.
            if (static_cast<int>(gRecorder->Reports.size()) == gRecorder->ThrowAt) throw std::runtime_error("hook");
            gRecorder->Calls.push_back("found");
            gRecorder->Reports.push_back({std::u16string(text), std::u16string(type), std::u16string(group),
                                          std::u16string(api), stack[0]});
        };
        TLeakOptions options;
        options.Set(loResCatchLeaks, true);
        SetResLeaksOptions(options);
        CreateResourceLists();
        // One registration is stored per row of kWatchedCalls, in the same order, so a row number
        // selects both the call and its indexes. The group name also serves as the type name,
        // which is why reports show the same text for both.
        for (const TWatchedCall& call : kWatchedCalls) {
            TResourceIndexes indexes;
            ASSERT_TRUE(RegisterResourceNames(call.Group, call.Group, call.Call, indexes));
            registrations_.push_back(indexes);
        }
        SetResourceListsCreated();
        EnableResourceLeakTracking();
    }
    // Runs also after tests that have already checked or freed the lists, so freeing has to work
    // when they are gone.
    void TearDown() override {
        DisableResourceLeakTracking();
        FreeResourceLists();
        ResLeaksBeginHook = nullptr;
        ResLeaksEndHook = nullptr;
        ResLeakFoundHook = nullptr;
        SetResLeaksPlatform({});
        gRecorder = nullptr;
        // The leak check sets this process-wide flag, which would otherwise stay set for the next
        // test.
        LibraryShuttingDown = false;
    }
    // The watched call Row (of kWatchedCalls) returned Result for Params.
    void Call(int row, std::uintptr_t result, std::vector<std::uintptr_t> params, const void* frame = nullptr) {
        const TWatchedCall& call = kWatchedCalls[row];
        // Missing parameters are filled with zeros up to the count the real call has, so a test
        // can list just the leading ones that matter to it.
        params.resize(static_cast<std::size_t>(call.ParamsCount));
        const TResourceIndexes& r = registrations_[static_cast<std::size_t>(row)];
        ResourceAPIHandler(result, r.Group, r.Type, r.Api, frame, params.data(), call.ParamsCount, call.HandleParam,
                           call.IsAlloc);
    }
    // A releasing call Row about to run with Params: its item leaves the list.
    TTakenResource Take(int row, std::vector<std::uintptr_t> params) {
        const TWatchedCall& call = kWatchedCalls[row];
        params.resize(static_cast<std::size_t>(call.ParamsCount));
        // A release is matched by group and handle alone. The API that acquired the handle is not
        // passed, since several calls can acquire handles of one group.
        return TakeResourceHandle(registrations_[static_cast<std::size_t>(row)].Group, params.data(),
                                  call.ParamsCount, call.HandleParam);
    }
    std::vector<std::u16string> Texts() const {
        std::vector<std::u16string> out;
        for (const TReport& r : recorder_.Reports) out.push_back(r.Text);
        return out;
    }
    // Looks up a call by name and direction. A test must use a name that is in the table, because
    // the result goes straight into an index and -1 is no valid row.
    static int Row(std::u16string_view call, bool isAlloc = true) {
        for (int i = 0; i < static_cast<int>(std::size(kWatchedCalls)); ++i)
            if (kWatchedCalls[i].Call == call && kWatchedCalls[i].IsAlloc == isAlloc) return i;
        return -1;
    }
    TRecorder recorder_;
    std::vector<TResourceIndexes> registrations_;
};

TEST_F(ResLeaks, PairedCallsLeaveNothingAndUnpairedOnesAreReportedWithTheirParameters) {
    const std::uintptr_t heap = 0x00A50000;
    // Heap blocks: one freed, one left.
    Call(Row(u"HeapAlloc"), 0x1000, {heap, 8, 64});
    // The handle given back is the third parameter here, while the result only says that the call
    // succeeded.
    Call(Row(u"HeapFree", false), 1, {heap, 0, 0x1000});
    Call(Row(u"HeapAlloc"), 0x2000, {heap, 0, 32});
    // A heap created and destroyed leaves nothing.
    Call(Row(u"HeapCreate"), 0x7000, {0, 4096, 0});
    Call(Row(u"HeapDestroy", false), 1, {0x7000});
    // The same device context twice keeps one item; ReleaseDC takes its second parameter.
    Call(Row(u"GetDC"), 0x0101, {0});
    // Had the second acquisition made a second item, it would turn up as another GetDC leak with
    // parameter 0.
    Call(Row(u"GetDC"), 0x0101, {0});
    Call(Row(u"GetDC"), 0x0202, {0x55});
    // This releases 0x0202, so the device context left over is 0x0101, the one acquired with
    // parameter 0.
    Call(Row(u"ReleaseDC", false), 1, {0x55, 0x0202});
    // A lock taken and not given back: the handle is parameter 0.
    Call(Row(u"HeapLock"), 1, {heap});
    // A release of a handle never seen changes nothing.
    Call(Row(u"DeleteDC", false), 1, {0x9999});
    CheckResourceLeaks();
    // Reports come out group by group and not in the order of the calls: HeapLock ran after GetDC
    // but is listed before it.
    const std::vector<std::u16string> expected = {
        Expected("HeapMem - API: HeapAlloc", {heap, 0, 32}),
        Expected("HeapMemLock - API: HeapLock", {heap}),
        Expected("Device Contexts - API: GetDC", {0}),
    };
    EXPECT_EQ(Texts(), expected);
    ASSERT_EQ(recorder_.Reports.size(), 3u);
    EXPECT_EQ(recorder_.Reports[2].Group, u"Device Contexts");
    EXPECT_EQ(recorder_.Reports[2].Type, u"Device Contexts");
    EXPECT_EQ(recorder_.Reports[2].Api, u"GetDC");
    EXPECT_EQ(recorder_.Calls, (std::vector<std::string>{"begin", "found", "found", "found", "end"}));
    EXPECT_TRUE(LibraryShuttingDown);
    // The check leaves the catching option as it found it.
    EXPECT_TRUE(ResLeaksOptions().Has(loResCatchLeaks));
}

TEST_F(ResLeaks, NoLeaksNoHooksAndAPausedOrAbsentFilterRecordsNothing) {
    Call(Row(u"GetDC"), 0x0101, {0});
    Call(Row(u"ReleaseDC", false), 1, {0, 0x0101});
    DisableResourceLeakTracking();
    // An acquisition made while tracking is paused is lost for good: turning tracking on again
    // does not bring it into the report.
    Call(Row(u"GetDC"), 0x0202, {0});
    EnableResourceLeakTracking();
    CheckResourceLeaks();
    // Without a leak even the begin and end hooks stay silent, so a hook may take "begin" to mean
    // that a report follows.
    EXPECT_TRUE(recorder_.Calls.empty());
    // The lists are gone after the check: nothing is added or reported.
    Call(Row(u"GetDC"), 0x0303, {0});
    CheckResourceLeaks();
    EXPECT_TRUE(recorder_.Calls.empty());
    // Freeing the lists after a check has already dropped them, and then calling and checking once
    // more, must do nothing as well.
    FreeResourceLists();
    Call(Row(u"GetDC"), 0x0404, {0});
    CheckResourceLeaks();
    EXPECT_TRUE(recorder_.Calls.empty());
}

TEST_F(ResLeaks, CallStacksFromTheWrappersFrameOnlyWhileCatching) {
    int frame = 0;
    Call(Row(u"GetDC"), 0x0101, {0}, &frame);
    TLeakOptions options = ResLeaksOptions();
    // The raw-trace option is changed between the two calls, which shows that it is looked up for
    // each acquisition and not fixed when tracking starts.
    options.Set(loResRAWStackTrace, true);
    SetResLeaksOptions(options);
    Call(Row(u"GetDC"), 0x0202, {0}, &frame);
    CheckResourceLeaks();
    ASSERT_EQ(recorder_.Traces.size(), 2u);
    EXPECT_EQ(recorder_.Traces[0], std::make_pair(static_cast<const void*>(&frame), false));
    EXPECT_EQ(recorder_.Traces[1], std::make_pair(static_cast<const void*>(&frame), true));
    ASSERT_EQ(recorder_.Reports.size(), 2u);
    EXPECT_EQ(recorder_.Reports[0].First, reinterpret_cast<std::uintptr_t>(&frame) + 1);
}

TEST_F(ResLeaks, AHookThatFailsEndsTheCheckWithTheStepsBox) {
    Call(Row(u"HeapAlloc"), 0x1000, {1, 0, 8});
    Call(Row(u"GetDC"), 0x0101, {0});
    // Two leaks are waiting and the hook fails on the first. The check stops there: the second is
    // not tried, the end hook is not called, and the box names the step that failed.
    recorder_.ThrowAt = 0;
    CheckResourceLeaks();
    EXPECT_EQ(recorder_.Boxes,
              (std::vector<std::u16string>{u"Error in EResLeaks|Error in EResLeaks \"EnumItems\" section."}));
    EXPECT_EQ(recorder_.Calls, (std::vector<std::string>{"begin"}));
    // The shutdown flag and the catching option end up as they do after a check without an error.
    EXPECT_TRUE(LibraryShuttingDown);
    EXPECT_TRUE(ResLeaksOptions().Has(loResCatchLeaks));
}

TEST_F(ResLeaks, ManyThreadsAcquireAndReleaseTogether) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t] {
            for (std::uintptr_t i = 1; i <= 400; ++i) {
                // The thread number sits above bit 20 and i stays at 400 or below, so no two
                // threads use the same handle and each release can hit only its own item.
                const std::uintptr_t dc = (static_cast<std::uintptr_t>(t) << 20) | i;
                Call(Row(u"GetDC"), dc, {0});
                if (i % 100 != 0) Call(Row(u"ReleaseDC", false), 1, {0, dc});
            }
        });
    for (auto& thread : threads) thread.join();
    CheckResourceLeaks();
    // Each thread keeps the handles for i = 100, 200, 300 and 400, and 8 threads times 4 handles
    // make 32.
    EXPECT_EQ(recorder_.Reports.size(), 32u);
}

TEST_F(ResLeaks, AReleasedHandleLeavesTheListBeforeTheSystemCanHandItOutAgain) {
    const std::uintptr_t heap = 0x00A50000;
    int frame = 0;
    Call(Row(u"HeapAlloc"), 0x1000, {heap, 0, 16});
    // The item is removed before the real release runs. If it were removed afterwards, the lookup
    // by handle would find the item that a new owner had recorded for the same address in between,
    // and delete that one.
    const TTakenResource taken = Take(Row(u"HeapFree", false), {heap, 0, 0x1000});
    EXPECT_TRUE(taken.Taken);
    // The real HeapFree gave the block back; another thread got the same
    // address at once and recorded it before the freeing call returned.
    Call(Row(u"HeapAlloc"), 0x1000, {heap, 8, 24}, &frame);
    // The release succeeded: nothing goes back, and the new owner's item stays.
    CheckResourceLeaks();
    // Parameters 8 and 24 belong to the second allocation. Seeing 0 and 16 here would mean that
    // the old item had stayed and blocked the new one, as the list does not change a handle it
    // already holds.
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{Expected("HeapMem - API: HeapAlloc", {heap, 8, 24})}));
    ASSERT_EQ(recorder_.Reports.size(), 1u);
    EXPECT_EQ(recorder_.Reports[0].First, reinterpret_cast<std::uintptr_t>(&frame) + 1);
}

TEST_F(ResLeaks, AFailedReleasePutsItsItemBackAsItWas) {
    const std::uintptr_t heap = 0x00A50000;
    int frame = 0;
    Call(Row(u"HeapAlloc"), 0x1000, {heap, 8, 64}, &frame);
    Call(Row(u"GetDC"), 0x0202, {0x55});
    const TTakenResource block = Take(Row(u"HeapFree", false), {heap, 0, 0x1000});
    const TTakenResource dc = Take(Row(u"ReleaseDC", false), {0x55, 0x0202});
    ASSERT_TRUE(block.Taken && dc.Taken);
    // When the system refuses a release the handle is still open, so its item has to return to the
    // list or a real leak would go unreported.
    PutBackResourceHandle(block);
    PutBackResourceHandle(dc);
    CheckResourceLeaks();
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{Expected("HeapMem - API: HeapAlloc", {heap, 8, 64}),
                                                    Expected("Device Contexts - API: GetDC", {0x55})}));
    ASSERT_EQ(recorder_.Reports.size(), 2u);
    // The frame address shows that the call stack of the original acquisition came back with the
    // item, not one traced when it was put back.
    EXPECT_EQ(recorder_.Reports[0].First, reinterpret_cast<std::uintptr_t>(&frame) + 1);
    EXPECT_EQ(recorder_.Reports[1].Api, u"GetDC");
}

TEST_F(ResLeaks, NothingIsTakenWhereTheHandlerWouldIgnoreTheRelease) {
    const std::uintptr_t heap = 0x00A50000;
    Call(Row(u"HeapAlloc"), 0x1000, {heap, 0, 16});
    const int heapFree = Row(u"HeapFree", false);
    // A handle never acquired.
    EXPECT_FALSE(Take(heapFree, {heap, 0, 0x2000}).Taken);
    // Tracking paused.
    DisableResourceLeakTracking();
    // The block from the start of the test is in the list, so only the pause can make this take
    // fail.
    EXPECT_FALSE(Take(heapFree, {heap, 0, 0x1000}).Taken);
    EnableResourceLeakTracking();
    // A releasing call whose handle is its result, known only afterwards.
    const TResourceIndexes& heapMem = registrations_[static_cast<std::size_t>(heapFree)];
    const std::uintptr_t params[] = {heap, 0, 0x1000};
    // The same parameters with handle index 2 would find the block, so the negative index alone
    // makes this fail.
    EXPECT_FALSE(TakeResourceHandle(heapMem.Group, params, 3, -2).Taken);
    // A parameter index past the parameters passed.
    EXPECT_FALSE(TakeResourceHandle(heapMem.Group, params, 2, 2).Taken);
    CheckResourceLeaks();
    // The block is still reported with its first parameters, so none of the refused takes removed
    // or changed it.
    EXPECT_EQ(Texts(), (std::vector<std::u16string>{Expected("HeapMem - API: HeapAlloc", {heap, 0, 16})}));
}

TEST_F(ResLeaks, AnItemTakenBeforeTheListsWentAwayIsNotPutBack) {
    Call(Row(u"GetDC"), 0x0101, {0});
    const TTakenResource taken = Take(Row(u"ReleaseDC", false), {0, 0x0101});
    ASSERT_TRUE(taken.Taken);
    CheckResourceLeaks();
    // The item is put back twice, first when the check has dropped the lists and then when they
    // have been freed. In both cases it has nowhere to go and is discarded.
    PutBackResourceHandle(taken);
    FreeResourceLists();
    PutBackResourceHandle(taken);
    CheckResourceLeaks();
    // The first check is silent as well, because the only item had been taken out before it ran.
    EXPECT_TRUE(recorder_.Calls.empty());
}

// Threads share one pool of handle values, as the system shares its heap:
// a value given back goes to the top and is the next one handed out, to
// whichever thread asks first. Each thread keeps its last value.
TEST_F(ResLeaks, HandlesHandedOutAgainAtOnceStayWithTheirNewOwner) {
    std::mutex systemLock;
    std::vector<std::uintptr_t> system;
    // The pool holds sixteen values, 0x1000 to 0x10F0. Each of the eight threads holds at most one
    // at a time, so it cannot run empty and back() has an element to return.
    for (std::uintptr_t value = 0x1000; value < 0x1100; value += 0x10) system.push_back(value);
    const auto acquire = [&] {
        const std::lock_guard lock(systemLock);
        const std::uintptr_t value = system.back();
        system.pop_back();
        return value;
    };
    const int heapAlloc = Row(u"HeapAlloc");
    const int heapFree = Row(u"HeapFree", false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const std::uintptr_t block = acquire();
                Call(heapAlloc, block, {1, 0, 16});
                // The item has to leave the list before the value returns to the pool. In the
                // other order a second thread could acquire the value and record it while the old
                // item was still there, and this take would then remove the only record of it.
                const TTakenResource taken = Take(heapFree, {1, 0, block});
                EXPECT_TRUE(taken.Taken);
                // This lock ends with the loop body. The next round's acquire locks the same
                // mutex, which a thread must not do while still holding it.
                const std::lock_guard lock(systemLock);
                system.push_back(block);
            }
            Call(heapAlloc, acquire(), {1, 0, 24});
        });
    for (auto& thread : threads) thread.join();
    CheckResourceLeaks();
    // Size 24 marks the allocations kept at the end and 16 those released in the loop. Eight texts
    // with 24 therefore mean that no owner's record was lost and no released one stayed behind.
    EXPECT_EQ(Texts(), std::vector<std::u16string>(8, Expected("HeapMem - API: HeapAlloc", {1, 0, 24})));
}

TEST(ResLeaksOptions, StoredOptionsOnlyFromTheCurrentLayout) {
    auto block = [](std::uint32_t signature, std::uint16_t version, std::size_t size) {
        std::vector<std::uint8_t> out(size, 0);
        if (size >= 4) std::memcpy(out.data(), &signature, 4);
        if (size >= 6) std::memcpy(out.data() + 4, &version, 2);
        // The options start at byte 46, so bits 9 and 14 are bits 1 and 6 of byte 47, giving 0x42,
        // and bits 16 and 18 are bits 0 and 2 of byte 48, giving 0x05.
        if (size > 48) {
            out[47] = 0x42;  // bits 9 and 14
            out[48] = 0x05;  // bits 16 and 18
        }
        // A block of 62 bytes carries the option bits but not this flag, which is the cut case
        // below.
        if (size > 62) out[62] = 1;
        return out;
    };
    const TStoredLeakOptions stored = ReadResourceLeakOptions(block(0x700FAB10, 7000, 71));
    EXPECT_TRUE(stored.InstallFilter);
    EXPECT_TRUE(stored.UseMainModuleOptions);
    for (int bit : {loResCatchLeaks, loResOnlyUnderDebugger, loResAllowManualOverride, loResRAWStackTrace})
        EXPECT_TRUE(stored.Options.Has(bit)) << bit;
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Block;
    };
    // The first three blocks each differ from the accepted one in a single respect, signature,
    // version or size, so each rule is tested alone.
    const Case none[] = {
        {"older layout", block(0x100FAB10, 7000, 71)},
        {"version 6999", block(0x700FAB10, 6999, 71)},
        {"cut before the main-module flag", block(0x700FAB10, 7000, 62)},
        {"empty", {}},
    };
    for (const Case& c : none) {
        const TStoredLeakOptions nothing = ReadResourceLeakOptions(c.Block);
        EXPECT_FALSE(nothing.InstallFilter) << c.Name;
        EXPECT_EQ(nothing.Options, TLeakOptions{}) << c.Name;
    }
}

TEST(ResLeaksOptions, SwitchesAndTheDebuggerDecideCatching) {
    auto options = [](std::initializer_list<int> bits) {
        TLeakOptions o;
        for (int bit : bits) o.Set(bit, true);
        return o;
    };
    using P = std::vector<std::u16string>;
    struct Case {
        const char* Name;
        TLeakOptions Options;
        P Parameters;
        bool Debugger;
        bool Expected;
    };
    // Rules apply in this order: an allowed enable switch wins, then an allowed disable switch.
    // Without either, bit 9 decides, and the debugger-only bit can hold it back when none is
    // attached. The last case sets only the options of the memory filter, which must have no say
    // here.
    const Case cases[] = {
        {"bit 9", options({loResCatchLeaks}), {}, false, true},
        {"bit 9 clear", options({}), {}, false, false},
        {"switch without bit 16", options({}), {u"/EL_EnableResourceLeaks"}, false, false},
        {"enable, any case, dash", options({loResAllowManualOverride}), {u"-el_enableRESOURCEleaks"}, false, true},
        {"disable", options({loResCatchLeaks, loResAllowManualOverride}), {u"/EL_DisableResourceLeaks"}, false,
         false},
        {"enable wins over disable", options({loResAllowManualOverride}),
         {u"/EL_DisableResourceLeaks", u"/EL_EnableResourceLeaks"}, false, true},
        {"memory switch does not count", options({loResAllowManualOverride}), {u"/EL_EnableMemoryLeaks"}, false,
         false},
        {"no prefix", options({loResAllowManualOverride}), {u"EL_EnableResourceLeaks"}, false, false},
        {"debugger only, none", options({loResCatchLeaks, loResOnlyUnderDebugger}), {}, false, false},
        {"debugger only, attached", options({loResCatchLeaks, loResOnlyUnderDebugger}), {}, true, true},
        {"switch beats the debugger rule", options({loResCatchLeaks, loResOnlyUnderDebugger, loResAllowManualOverride}),
         {u"/EL_EnableResourceLeaks"}, false, true},
        {"memory bits do not count", options({loCatchLeaks, loAllowManualActivation}), {u"/EL_EnableResourceLeaks"},
         true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecideCatchResourceLeaks(c.Options, c.Parameters, c.Debugger), c.Expected) << c.Name;
}

}  // namespace
}  // namespace tolvane::errorreport
