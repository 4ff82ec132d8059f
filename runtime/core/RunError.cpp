#include "RunError.h"

#include <atomic>

#include "Format.h"
#include "RuntimeHost.h"

namespace tolvane {

namespace {
constinit std::atomic<const void*> gErrorAddr{nullptr};
}

void RunErrorAt(int code, const void* address) noexcept {
    gErrorAddr.store(address, std::memory_order_relaxed);
    if (const TErrorProc proc = ErrorProc.load(std::memory_order_acquire)) proc(code, address);
    // Built on the stack: the heap may be what failed.
    char16_t line[80];
    FormatBuf(line, u"Runtime error %d at %p", code, address);
    RuntimeDebugLine(line);
    RuntimeHalt(code);
}

__attribute__((noinline)) void RunError(int code) noexcept { RunErrorAt(code, __builtin_return_address(0)); }

__attribute__((noinline)) void AbstractError() noexcept {
    RunErrorAt(reAbstractError, __builtin_return_address(0));
}

const void* ErrorAddr() noexcept { return gErrorAddr.load(std::memory_order_relaxed); }

}  // namespace tolvane

// A call of a pure virtual method (during construction or destruction) is the
// abstract-method error, as in the original runtime.
extern "C" void __cxa_pure_virtual() { tolvane::RunErrorAt(tolvane::reAbstractError, __builtin_return_address(0)); }
