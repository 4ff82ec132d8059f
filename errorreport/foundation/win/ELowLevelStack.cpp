// Stack and debugger services of the low-level services (see the header).
#include "ELowLevelStack.h"

#include <windows.h>

#include <cstdint>

#include "ELowLevelUnwind.h"

#if defined(__x86_64__)
// None of these routines sets up a frame, so on entry the return address lies at (%rsp) and RBP
// still holds the caller's value. The call pushed 8 bytes, so RSP + 8 is the stack pointer as it
// was before it.
asm(R"(
    .text
    .globl  TolvaneCurrentCodeAddress
    .def    TolvaneCurrentCodeAddress; .scl 2; .type 32; .endef
TolvaneCurrentCodeAddress:
    movq    (%rsp), %rax
    ret
    .globl  TolvaneCurrentFramePointer
    .def    TolvaneCurrentFramePointer; .scl 2; .type 32; .endef
TolvaneCurrentFramePointer:
    movq    %rbp, %rax
    ret
    .globl  TolvaneCurrentStackPointer
    .def    TolvaneCurrentStackPointer; .scl 2; .type 32; .endef
TolvaneCurrentStackPointer:
    leaq    8(%rsp), %rax
    ret
)");
#elif defined(__i386__)
asm(R"(
    .text
    .globl  _TolvaneCurrentCodeAddress
    .def    _TolvaneCurrentCodeAddress; .scl 2; .type 32; .endef
_TolvaneCurrentCodeAddress:
    movl    (%esp), %eax
    ret
    .globl  _TolvaneCurrentFramePointer
    .def    _TolvaneCurrentFramePointer; .scl 2; .type 32; .endef
_TolvaneCurrentFramePointer:
    movl    %ebp, %eax
    ret
    .globl  _TolvaneCurrentStackPointer
    .def    _TolvaneCurrentStackPointer; .scl 2; .type 32; .endef
_TolvaneCurrentStackPointer:
    leal    4(%esp), %eax
    ret
)");
#else
#error "written for x86 and x86-64"
#endif

namespace tolvane::errorreport {

bool DebuggerAttached() noexcept { return IsDebuggerPresent(); }

void BreakIntoDebugger() noexcept { asm volatile("int3"); }

namespace {

// The thread information block, the head of the thread's environment block.
const NT_TIB* ThreadInformationBlock() noexcept { return reinterpret_cast<const NT_TIB*>(NtCurrentTeb()); }

}  // namespace

const void* CurrentStackTop() noexcept { return ThreadInformationBlock()->StackBase; }

void CurrentStackBounds(const void*& limit, const void*& base) noexcept {
    const NT_TIB* tib = ThreadInformationBlock();
    limit = tib->StackLimit;
    base = tib->StackBase;
}

::_EXCEPTION_REGISTRATION_RECORD* CurrentExceptionList() noexcept {
    return ThreadInformationBlock()->ExceptionList;
}

#if defined(__x86_64__)

namespace {

// State handed through the walk's data pointer: Frame is the lowest position that counts, Level
// the number of counted frames still to skip. Found stays 0, and so becomes a null result, when
// the walk ends early.
struct TLevelSearch {
    std::uintptr_t Frame;
    int Level;
    std::uintptr_t Found = 0;
};

bool VisitLevel(void* data, std::uintptr_t position, std::uintptr_t returnAddress) {
    auto& search = *static_cast<TLevelSearch*>(data);
    if (position < search.Frame) return true;
    // The test sees the value before the decrement: with Level 2, two frames at or above Frame are
    // passed over and the third is taken.
    if (search.Level-- > 0) return true;
    search.Found = returnAddress;
    return false;
}

}  // namespace

__attribute__((noinline)) const void* CallerAddressOfLevel(int level) noexcept {
    // The walk's first frame is its return here; Level 0 is the next one.
    TLevelSearch search{0, level + 1};
    // A negative level skips the walk and yields null; VisitLevel alone would treat it like level
    // 0.
    if (level >= 0) WalkUnwoundFrames(&VisitLevel, &search);
    asm volatile("" ::: "memory");  // keeps this frame a real one
    return reinterpret_cast<const void*>(search.Found);
}

// No extra level is added here: the walk's own inner frames store their return addresses below
// Frame, so VisitLevel drops them by position.
__attribute__((noinline)) const void* CallerAddressOfLevel(const void* frame, int level) noexcept {
    TLevelSearch search{reinterpret_cast<std::uintptr_t>(frame), level};
    if (level >= 0) WalkUnwoundFrames(&VisitLevel, &search);
    asm volatile("" ::: "memory");
    return reinterpret_cast<const void*>(search.Found);
}

#else

const void* CallerAddressOfLevel(const void* frame, int level) noexcept {
    const auto sp = reinterpret_cast<std::uintptr_t>(CurrentStackPointer());
    const auto top = reinterpret_cast<std::uintptr_t>(CurrentStackTop());
    auto f = reinterpret_cast<std::uintptr_t>(frame);
    for (int i = 0; i <= level; ++i) {
        // Tested anew at each link, because f comes from stack memory after the first pass. Both
        // 4-byte slots must fit below the top, and f > top is ruled out first so that top - f
        // cannot wrap.
        if (f <= sp || f > top || top - f < 8) return nullptr;
        const auto* slots = reinterpret_cast<const std::uintptr_t*>(f);
        if (i == level) return reinterpret_cast<const void*>(slots[1]);
        // Slot 0 holds the caller's saved EBP. For level 1 the first pass moves there and the
        // second returns that frame's slots[1].
        f = slots[0];
    }
    // Reached only for a negative level.
    return nullptr;
}

__attribute__((noinline)) const void* CallerAddressOfLevel(int level) noexcept {
    // Starts from this routine's own frame, so level 0 reads this call's return address.
    const void* found = CallerAddressOfLevel(__builtin_frame_address(0), level);
    asm volatile("" ::: "memory");  // not a tail call: this frame stays on the chain
    return found;
}

#endif

}  // namespace tolvane::errorreport
