#include "ELowLevelOSFrame.h"

#include <cstddef>

namespace {

using tolvane::errorreport::TOSFrameHandler;

// GCC's own codes for C++ throws and unwinding on x86-64 (0x20474343 "GCC"
// and its unwind and forced-unwind variants).
bool IsCppCode(DWORD code) { return (code & 0x00FFFFFFu) == 0x00474343u && (code >> 24) <= 0x22; }

EXCEPTION_DISPOSITION Ask(TOSFrameHandler handler, void* data, EXCEPTION_RECORD* record, CONTEXT* context) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (IsCppCode(record->ExceptionCode)) return ExceptionContinueSearch;
    return handler(record, context, data);
}

}  // namespace

#if defined(__x86_64__)

// The x86-64 wrapper: its unwind data names the handler; the frame's address
// (RSP after the prologue) holds Data at offset 32 and Handler at offset 40.
// RBP links the frame into the chain of frame pointers that the stack
// tracers follow.
extern "C" void TolvaneOSFrameCall(tolvane::errorreport::TOSFrameProc proc, void* data, TOSFrameHandler handler);

extern "C" EXCEPTION_DISPOSITION TolvaneOSFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                       CONTEXT* context, void*) {
    char* const frame = static_cast<char*>(establisherFrame);
    return Ask(*reinterpret_cast<TOSFrameHandler*>(frame + 40), *reinterpret_cast<void**>(frame + 32), record,
               context);
}

asm(R"(
    .text
    .globl  TolvaneOSFrameCall
    .def    TolvaneOSFrameCall; .scl 2; .type 32; .endef
    .seh_proc TolvaneOSFrameCall
TolvaneOSFrameCall:
    pushq   %rbp
    .seh_pushreg %rbp
    subq    $48, %rsp
    .seh_stackalloc 48
    leaq    48(%rsp), %rbp
    .seh_setframe %rbp, 48
    .seh_endprologue
    .seh_handler TolvaneOSFrameHandler, @except
    movq    %rdx, 32(%rsp)
    movq    %r8, 40(%rsp)
    movq    %rcx, %rax
    movq    %rdx, %rcx
    callq   *%rax
    nop
    addq    $48, %rsp
    popq    %rbp
    ret
    .seh_endproc
)");

void tolvane::errorreport::CallInOSFrame(TOSFrameProc proc, void* data, TOSFrameHandler handler) {
    TolvaneOSFrameCall(proc, data, handler);
}

#elif defined(__i386__)

// The i686 wrapper: a registration record on the stack, linked at FS:[0] for
// the call. C++ exceptions unwind by DWARF tables here and never pass the
// record; the destructor unlinks it also when one leaves the call.
namespace {

struct TRegistration {
    TRegistration* Previous;
    void* Handler;
    TOSFrameHandler Ask;
    void* Data;
};
// The system's part of the record: the next record, then the handler.
static_assert(offsetof(TRegistration, Previous) == 0 && offsetof(TRegistration, Handler) == 4);

extern "C" EXCEPTION_DISPOSITION __cdecl TolvaneOSFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                               CONTEXT* context, void*) {
    const auto* registration = static_cast<TRegistration*>(establisherFrame);
    return Ask(registration->Ask, registration->Data, record, context);
}

class TLinkedRegistration {
public:
    TLinkedRegistration(TOSFrameHandler handler, void* data) {
        record_.Handler = reinterpret_cast<void*>(&TolvaneOSFrameHandler);
        record_.Ask = handler;
        record_.Data = data;
        asm volatile("movl %%fs:0, %0" : "=r"(record_.Previous));
        asm volatile("movl %0, %%fs:0" : : "r"(&record_) : "memory");
    }
    ~TLinkedRegistration() { asm volatile("movl %0, %%fs:0" : : "r"(record_.Previous) : "memory"); }
    TLinkedRegistration(const TLinkedRegistration&) = delete;
    TLinkedRegistration& operator=(const TLinkedRegistration&) = delete;

private:
    TRegistration record_;
};

}  // namespace

__attribute__((noinline)) void tolvane::errorreport::CallInOSFrame(TOSFrameProc proc, void* data,
                                                                   TOSFrameHandler handler) {
    TLinkedRegistration linked(handler, data);
    proc(data);
    asm volatile("" ::: "memory");  // the call stays inside the linked record's lifetime
}

#else
#error "the exception frame is written for x86 and x86-64"
#endif
