#include "ELowLevelSafeExec.h"

#include <windows.h>

#include "ELowLevelOSFrame.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

// Set while a fault is being reported on this thread: a fault inside the
// error hook is not reported again.
constinit TTlsSlot gReporting;

// GCC's own codes for C++ throws and unwinding on x86-64 (0x20474343 "GCC"
// and its unwind and forced-unwind variants): not failures of the step.
bool IsCppCode(DWORD code) { return (code & 0x00FFFFFFu) == 0x00474343u && (code >> 24) <= 0x22; }

EXCEPTION_DISPOSITION Handle(EXCEPTION_RECORD* record, CONTEXT* context, const TSafeExecFrame& frame) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (IsCppCode(record->ExceptionCode) || gReporting.Get()) return ExceptionContinueSearch;
    gReporting.Set(reinterpret_cast<void*>(1));
    try {
        ReportFailedStep(frame, OSException(record, context));
    } catch (...) {
        // The fault goes on whatever the hook raised.
    }
    gReporting.Set(nullptr);
    return ExceptionContinueSearch;
}

}  // namespace

}  // namespace tolvane::errorreport

#if defined(__x86_64__)

// The x86-64 wrapper: its unwind data names the handler; the frame's address
// (RSP after the prologue) holds the TSafeExecFrame pointer at offset 32.
extern "C" void TolvaneSafeExecCall(tolvane::TUnitProc proc, const tolvane::errorreport::TSafeExecFrame* frame);

extern "C" EXCEPTION_DISPOSITION TolvaneSafeExecHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                        CONTEXT* context, void*) {
    const auto* frame = *reinterpret_cast<const tolvane::errorreport::TSafeExecFrame* const*>(
        static_cast<char*>(establisherFrame) + 32);
    return tolvane::errorreport::Handle(record, context, *frame);
}

asm(R"(
    .text
    .globl  TolvaneSafeExecCall
    .def    TolvaneSafeExecCall; .scl 2; .type 32; .endef
    .seh_proc TolvaneSafeExecCall
TolvaneSafeExecCall:
    subq    $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler TolvaneSafeExecHandler, @except
    movq    %rdx, 32(%rsp)
    callq   *%rcx
    nop
    addq    $40, %rsp
    ret
    .seh_endproc
)");

void tolvane::errorreport::SafeExecGuardedCall(const TSafeExecFrame& frame) { TolvaneSafeExecCall(frame.Proc, &frame); }

#elif defined(__i386__)

// The i686 wrapper: a registration record on the stack, linked at FS:[0] for
// the call. C++ exceptions unwind by DWARF tables here and never pass the
// record; the link's destructor unlinks it also when one leaves the step.
namespace {

struct TRegistration {
    TRegistration* Previous;
    void* Handler;
    const tolvane::errorreport::TSafeExecFrame* Frame;
};

extern "C" EXCEPTION_DISPOSITION __cdecl TolvaneSafeExecHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                                CONTEXT* context, void*) {
    return tolvane::errorreport::Handle(record, context, *static_cast<TRegistration*>(establisherFrame)->Frame);
}

}  // namespace

__attribute__((noinline)) void tolvane::errorreport::SafeExecGuardedCall(const TSafeExecFrame& frame) {
    TRegistration record{nullptr, reinterpret_cast<void*>(&TolvaneSafeExecHandler), &frame};
    const TFS0Link linked(record);
    frame.Proc();
    asm volatile("" ::: "memory");  // the call stays inside the linked record's lifetime
}

#else
#error "SafeExec's frame is written for x86 and x86-64"
#endif
