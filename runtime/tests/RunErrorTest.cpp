#include "RunError.h"

#include <gtest/gtest.h>

#include <string>

// Outside an anonymous namespace: the optimizer cannot know every class
// derived from TBase, so the call goes through the virtual table.
namespace run_error_test {

struct TBase {
    TBase();
    virtual ~TBase() = default;
    virtual void Abstract() = 0;
};
__attribute__((noinline)) void CallAbstract(TBase* b) {
    asm volatile("" : "+r"(b));
    b->Abstract();
}
TBase::TBase() { CallAbstract(this); }  // a pure virtual call during construction
struct TDerived : TBase {
    void Abstract() override {}
};

}  // namespace run_error_test

namespace {

using run_error_test::TDerived;

// The debug line as the death test sees it: natively on standard error, on
// Windows in the debugger output (checked by the Wine tests), so only the
// exit code here.
std::string DebugLine(int code) {
#if defined(_WIN32)
    (void)code;
    return "";
#else
    // The error address has one digit per nibble of a pointer.
    std::string digits;
    for (std::size_t i = 0; i < sizeof(void*) * 2; ++i) digits += "[0-9A-F]";
    return "^Runtime error " + std::to_string(code) + " at " + digits + "\n$";
#endif
}

TEST(RunErrorDeathTest, EndsWithTheCodeAndOneDebugLine) {
    for (int code : {201, 203, 204, 207}) {
        SCOPED_TRACE(code);
        EXPECT_EXIT(tolvane::RunError(code), testing::ExitedWithCode(code), DebugLine(code));
    }
}

TEST(RunErrorDeathTest, AbstractAndPureVirtualCallsAreError210) {
    EXPECT_EXIT(tolvane::AbstractError(), testing::ExitedWithCode(210), DebugLine(210));
    EXPECT_EXIT({ TDerived d; }, testing::ExitedWithCode(210), DebugLine(210));
}

}  // namespace
