// The call inside an operating-system exception frame of its own, in a real
// process: a hardware fault and a raised exception reach its handler with
// their record and the context where they happened, the handler may resume
// the thread or let the search go on to an outer frame, and a C++ throw
// caught inside the call never reaches it.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "ELowLevelOSFrame.h"

using namespace tolvane::errorreport;

namespace {

// A page that faults on every touch until a handler opens it.
class TClosedPage {
public:
    TClosedPage() : page_(static_cast<int*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS))) {}
    ~TClosedPage() { VirtualFree(page_, 0, MEM_RELEASE); }
    TClosedPage(const TClosedPage&) = delete;
    TClosedPage& operator=(const TClosedPage&) = delete;

    int* Address() const { return page_; }
    void Open() const {
        DWORD old = 0;
        VirtualProtect(page_, 4096, PAGE_READWRITE, &old);
    }

private:
    int* page_;
};

struct TSeen {
    DWORD Code;
    const void* Address;  // the record's exception address
    const void* Ip;       // the context's instruction pointer
    std::vector<ULONG_PTR> Parameters;
};

const void* InstructionPointer(const CONTEXT* context) {
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(context->Rip);
#else
    return reinterpret_cast<const void*>(context->Eip);
#endif
}

// One frame: what its handler was asked; whether it opens the page; its answer.
struct TFrame {
    bool OpensPage;
    EXCEPTION_DISPOSITION Answer;
    std::vector<TSeen> Seen;
};

// The test's state, the data of every call and handler below.
struct TState {
    TClosedPage Page;
    TFrame Inner{false, ExceptionContinueSearch, {}};
    TFrame Outer{false, ExceptionContinueSearch, {}};
};

EXCEPTION_DISPOSITION Ask(TState& state, TFrame& frame, EXCEPTION_RECORD* record, CONTEXT* context) {
    frame.Seen.push_back({record->ExceptionCode, record->ExceptionAddress, InstructionPointer(context),
                          std::vector<ULONG_PTR>(record->ExceptionInformation,
                                                 record->ExceptionInformation + record->NumberParameters)});
    if (frame.OpensPage) state.Page.Open();
    return frame.Answer;
}

EXCEPTION_DISPOSITION AskInner(EXCEPTION_RECORD* record, CONTEXT* context, void* data) noexcept {
    auto& state = *static_cast<TState*>(data);
    return Ask(state, state.Inner, record, context);
}

EXCEPTION_DISPOSITION AskOuter(EXCEPTION_RECORD* record, CONTEXT* context, void* data) noexcept {
    auto& state = *static_cast<TState*>(data);
    return Ask(state, state.Outer, record, context);
}

void WriteSeven(void* data) noexcept { *static_cast<volatile int*>(static_cast<TState*>(data)->Page.Address()) = 7; }

void WriteSevenInInnerFrame(void* data) noexcept { CallInOSFrame(&WriteSeven, data, &AskInner); }

void RaiseWithThreeParameters(void*) noexcept {
    const ULONG_PTR parameters[3] = {1, 0xBEEF, 42};
    RaiseException(0xE0424E44, 0, 3, parameters);
}

// Throws and catches inside the call, then faults: the handler hears only of the fault.
void ThrowCatchAndWrite(void* data) noexcept {
    try {
        throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
        WriteSeven(data);
    }
}

}  // namespace

TEST(OSFrame, AFaultReachesTheHandlerWhichMayResumeTheThread) {
    TState state;
    state.Inner = {true, ExceptionContinueExecution, {}};
    CallInOSFrame(&WriteSeven, &state, &AskInner);
    ASSERT_EQ(state.Inner.Seen.size(), 1u);
    const TSeen& seen = state.Inner.Seen[0];
    EXPECT_EQ(seen.Code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    // The context is the fault's own, not the frame's.
    EXPECT_EQ(seen.Ip, seen.Address);
    const std::vector<ULONG_PTR> writeAt = {1, reinterpret_cast<ULONG_PTR>(state.Page.Address())};
    EXPECT_EQ(seen.Parameters, writeAt);
    // The resumed write went through.
    EXPECT_EQ(*state.Page.Address(), 7);
}

TEST(OSFrame, AHandlerThatSearchesOnLeavesTheFaultToTheOuterFrame) {
    TState state;
    state.Inner = {false, ExceptionContinueSearch, {}};
    state.Outer = {true, ExceptionContinueExecution, {}};
    CallInOSFrame(&WriteSevenInInnerFrame, &state, &AskOuter);
    ASSERT_EQ(state.Inner.Seen.size(), 1u);
    ASSERT_EQ(state.Outer.Seen.size(), 1u);
    EXPECT_EQ(state.Outer.Seen[0].Code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(state.Outer.Seen[0].Address, state.Inner.Seen[0].Address);
    EXPECT_EQ(*state.Page.Address(), 7);
}

TEST(OSFrame, ARaisedExceptionComesWithItsCodeAndParameters) {
    TState state;
    state.Inner = {false, ExceptionContinueExecution, {}};
    CallInOSFrame(&RaiseWithThreeParameters, &state, &AskInner);
    ASSERT_EQ(state.Inner.Seen.size(), 1u);
    EXPECT_EQ(state.Inner.Seen[0].Code, 0xE0424E44u);
    EXPECT_EQ(state.Inner.Seen[0].Parameters, (std::vector<ULONG_PTR>{1, 0xBEEF, 42}));
}

TEST(OSFrame, ACppThrowCaughtInsideIsNoneOfTheHandlers) {
    TState state;
    state.Inner = {true, ExceptionContinueExecution, {}};
    CallInOSFrame(&ThrowCatchAndWrite, &state, &AskInner);
    ASSERT_EQ(state.Inner.Seen.size(), 1u);
    EXPECT_EQ(state.Inner.Seen[0].Code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
    EXPECT_EQ(*state.Page.Address(), 7);
}
