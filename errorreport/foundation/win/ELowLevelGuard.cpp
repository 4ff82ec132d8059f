// The low-level exception guard (see the header). The guarded call is a
// small routine per architecture that saves the callee-saved registers in
// the guard record and calls the procedure; the resume routine loads them
// back and returns 0 from the guarded call as if the procedure had
// returned. The vectored handler sends a faulting thread there.
#include "ELowLevelGuard.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "TlsSlot.h"

namespace tolvane::errorreport {
namespace {

#if defined(__x86_64__)
// One guarded call's recovery state, which lives in GuardedCall's stack frame. The assembly below
// addresses the fields by fixed offsets, so a change of layout must be made there too; the
// assertions catch a field that moves. Xmm starts at 88, which is no multiple of 16, hence the
// unaligned moves.
struct TGuardRecord {
    TGuardRecord* Previous;
    std::uint64_t Saved[9];  // rbx rbp rdi rsi r12 r13 r14 r15, rsp at entry
    std::uint32_t MxCsr;
    std::uint16_t FpuControl;
    std::uint16_t Unused;
    std::uint8_t Xmm[10][16];  // xmm6..xmm15
    std::uint32_t Code;
};
static_assert(offsetof(TGuardRecord, Saved) == 8 && offsetof(TGuardRecord, MxCsr) == 80 &&
              offsetof(TGuardRecord, FpuControl) == 84 && offsetof(TGuardRecord, Xmm) == 88 &&
              offsetof(TGuardRecord, Code) == 248);
// Index in Saved of the stack pointer at entry: 8 + 8 * 8 = 72, the offset the assembly uses.
constexpr int kSavedStack = 8;
#elif defined(__i386__)
// The 32-bit record, bound to its assembly by offsets in the same way. It keeps the head of the
// thread's exception handler chain in place of the xmm registers.
struct TGuardRecord {
    TGuardRecord* Previous;
    std::uint32_t Saved[5];  // ebx ebp edi esi, esp at entry
    std::uint32_t SehHead;   // FS:[0] at entry
    std::uint16_t FpuControl;
    std::uint16_t Unused;
    std::uint32_t Code;
};
static_assert(offsetof(TGuardRecord, Saved) == 4 && offsetof(TGuardRecord, SehHead) == 24 &&
              offsetof(TGuardRecord, FpuControl) == 28 && offsetof(TGuardRecord, Code) == 32);
// Index in Saved of the stack pointer at entry: 4 + 4 * 4 = 20 in the assembly.
constexpr int kSavedStack = 4;
#else
#error "the guard is written for x86 and x86-64"
#endif

}  // namespace
}  // namespace tolvane::errorreport

// Record: the TGuardRecord of the call.
extern "C" int TolvaneGuardCall(tolvane::errorreport::TGuardedProc proc, void* data, void* record);
// Entered through a changed thread context, not by a call: it expects the record in rcx (ecx in
// 32-bit) and returns to the caller of TolvaneGuardCall.
extern "C" void TolvaneGuardResume();

#if defined(__x86_64__)
// The 40 bytes are the 32-byte home area the callee may use plus 8 that align the stack to 16 at
// the call. The saved stack pointer is the one at entry, pointing at the return address, so the
// resume routine's ret leaves TolvaneGuardCall with 0 where a normal return gives 1. fnclex comes
// before the control word is loaded, as a pending x87 exception could otherwise be raised again
// once unmasked.
asm(R"(
    .text
    .globl  TolvaneGuardCall
    .def    TolvaneGuardCall; .scl 2; .type 32; .endef
    .seh_proc TolvaneGuardCall
TolvaneGuardCall:
    subq    $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq    %rbx, 8(%r8)
    movq    %rbp, 16(%r8)
    movq    %rdi, 24(%r8)
    movq    %rsi, 32(%r8)
    movq    %r12, 40(%r8)
    movq    %r13, 48(%r8)
    movq    %r14, 56(%r8)
    movq    %r15, 64(%r8)
    leaq    40(%rsp), %rax
    movq    %rax, 72(%r8)
    stmxcsr 80(%r8)
    fnstcw  84(%r8)
    movdqu  %xmm6, 88(%r8)
    movdqu  %xmm7, 104(%r8)
    movdqu  %xmm8, 120(%r8)
    movdqu  %xmm9, 136(%r8)
    movdqu  %xmm10, 152(%r8)
    movdqu  %xmm11, 168(%r8)
    movdqu  %xmm12, 184(%r8)
    movdqu  %xmm13, 200(%r8)
    movdqu  %xmm14, 216(%r8)
    movdqu  %xmm15, 232(%r8)
    movq    %rcx, %rax
    movq    %rdx, %rcx
    callq   *%rax
    movl    $1, %eax
    addq    $40, %rsp
    ret
    .seh_endproc

    .globl  TolvaneGuardResume
    .def    TolvaneGuardResume; .scl 2; .type 32; .endef
TolvaneGuardResume:
    movq    8(%rcx), %rbx
    movq    16(%rcx), %rbp
    movq    24(%rcx), %rdi
    movq    32(%rcx), %rsi
    movq    40(%rcx), %r12
    movq    48(%rcx), %r13
    movq    56(%rcx), %r14
    movq    64(%rcx), %r15
    fnclex
    ldmxcsr 80(%rcx)
    fldcw   84(%rcx)
    movdqu  88(%rcx), %xmm6
    movdqu  104(%rcx), %xmm7
    movdqu  120(%rcx), %xmm8
    movdqu  136(%rcx), %xmm9
    movdqu  152(%rcx), %xmm10
    movdqu  168(%rcx), %xmm11
    movdqu  184(%rcx), %xmm12
    movdqu  200(%rcx), %xmm13
    movdqu  216(%rcx), %xmm14
    movdqu  232(%rcx), %xmm15
    movq    72(%rcx), %rsp
    xorl    %eax, %eax
    ret
)");
#else
// Arguments are on the stack here: procedure, data, record. The resume routine also puts back
// FS:[0], since the abandoned procedure may have linked handlers in stack frames that no longer
// exist, and clears the direction flag, which compiled code expects to be clear.
asm(R"(
    .text
    .globl  _TolvaneGuardCall
    .def    _TolvaneGuardCall; .scl 2; .type 32; .endef
_TolvaneGuardCall:
    movl    12(%esp), %eax
    movl    %ebx, 4(%eax)
    movl    %ebp, 8(%eax)
    movl    %edi, 12(%eax)
    movl    %esi, 16(%eax)
    movl    %esp, 20(%eax)
    movl    %fs:0, %ecx
    movl    %ecx, 24(%eax)
    fnstcw  28(%eax)
    movl    4(%esp), %ecx
    pushl   8(%esp)
    call    *%ecx
    addl    $4, %esp
    movl    $1, %eax
    ret

    .globl  _TolvaneGuardResume
    .def    _TolvaneGuardResume; .scl 2; .type 32; .endef
_TolvaneGuardResume:
    movl    4(%ecx), %ebx
    movl    8(%ecx), %ebp
    movl    12(%ecx), %edi
    movl    16(%ecx), %esi
    movl    24(%ecx), %eax
    movl    %eax, %fs:0
    fnclex
    fldcw   28(%ecx)
    movl    20(%ecx), %esp
    cld
    xorl    %eax, %eax
    ret
)");
#endif

namespace tolvane::errorreport {
namespace {

// The calling thread's innermost guard record.
constinit TTlsSlot gActive;
// The handle of the vectored handler; non-null is what counts as installed.
constinit std::atomic<void*> gHandler{nullptr};

// Codes not listed, such as breakpoints, stack overflow and thrown language exceptions, go on to
// the other handlers even during a guarded call.
bool IsHardwareFault(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_GUARD_PAGE:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_FLT_UNDERFLOW:
            return true;
        default:
            return false;
    }
}

// Nothing is unwound: the handler only rewrites the context, and the thread continues in the
// resume routine. The procedure's frames are dropped without running destructors. With nested
// guards only the innermost call ends, as the slot holds its record.
LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
    // Every exception of the process passes here first: the slot is read
    // straight from the thread's block.
    auto* record = static_cast<TGuardRecord*>(gActive.GetFast());
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    if (record == nullptr || !IsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    record->Code = code;
    CONTEXT& context = *info->ContextRecord;
#if defined(__x86_64__)
    context.Rip = reinterpret_cast<DWORD64>(&TolvaneGuardResume);
    context.Rcx = reinterpret_cast<DWORD64>(record);
    // Moves the thread back to the guard's entry stack at once. The record lies above that
    // address, in GuardedCall's frame, so it stays intact while the resume routine reads it.
    context.Rsp = record->Saved[kSavedStack];
#else
    context.Eip = reinterpret_cast<DWORD>(&TolvaneGuardResume);
    context.Ecx = reinterpret_cast<DWORD>(record);
    context.Esp = record->Saved[kSavedStack];
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

struct TCopy {
    const void* Source;
    void* Dest;
    std::size_t Size;
};

// A fault on either side, reading Source or writing Dest, ends the copy; the bytes moved before it
// stay in Dest.
void CopyBytes(void* data) noexcept {
    const TCopy& copy = *static_cast<const TCopy*>(data);
    std::memcpy(copy.Dest, copy.Source, copy.Size);
}

}  // namespace

// False with code 0 means that Proc never ran, because the guard is not installed or the slot
// could not be set. After an access violation the answer is False with 0xC0000005.
bool GuardedCall(TGuardedProc proc, void* data, std::uint32_t* faultCode) noexcept {
    if (faultCode) *faultCode = 0;
    if (!IsGuardInstalled()) return false;
    TGuardRecord record{};
    record.Previous = static_cast<TGuardRecord*>(gActive.Get());
    // The record must be linked before the call, or the handler would not find it or would resume
    // at an outer guard.
    if (!gActive.Set(&record)) return false;
    const int completed = TolvaneGuardCall(proc, data, &record);
    // Reached after a normal return and after a fault alike. The outermost call puts null back,
    // which ends IsGuardActive for the thread.
    gActive.Set(record.Previous);
    if (faultCode) *faultCode = record.Code;
    return completed != 0;
}

bool IsGuardActive() noexcept { return gActive.Get() != nullptr; }

bool IsGuardInstalled() noexcept { return gHandler.load(std::memory_order_acquire) != nullptr; }

bool GuardedCopy(const void* source, void* dest, std::size_t size) noexcept {
    if (size == 0) return true;
    if (IsGuardInstalled()) {
        TCopy copy{source, dest, size};
        return GuardedCall(&CopyBytes, &copy);
    }
    // ReadProcessMemory may change the last error, so it is kept and put back; the guarded path
    // above makes no such call for the copy itself.
    const DWORD error = GetLastError();
    SIZE_T done = 0;
    const bool ok = ReadProcessMemory(GetCurrentProcess(), source, dest, size, &done) && done == size;
    SetLastError(error);
    return ok;
}

void InstallLowLevelGuard() noexcept {
    if (IsGuardInstalled()) return;
    // The 1 puts the handler at the front of the vectored handlers.
    void* handler = AddVectoredExceptionHandler(1, &GuardHandler);
    void* expected = nullptr;
    // If two threads install at once, the one that loses the exchange removes its own handler, so
    // a single one stays registered.
    if (handler && !gHandler.compare_exchange_strong(expected, handler)) RemoveVectoredExceptionHandler(handler);
}

void RemoveLowLevelGuard() noexcept {
    // The exchange hands the handle to one caller only, so a repeated call does nothing. From then
    // on GuardedCall refuses to run and GuardedCopy uses ReadProcessMemory.
    if (void* handler = gHandler.exchange(nullptr)) RemoveVectoredExceptionHandler(handler);
}

}  // namespace tolvane::errorreport
