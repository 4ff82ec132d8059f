// Stack and debugger services of the low-level services (unit ELowLevel):
// where the caller is, its frame and stack pointers, the top of the calling
// thread's stack and the return addresses up the chain of calls; whether a
// debugger is attached. Used by the tracers, the leak filters and the
// exception manager to start a trace at their caller.
#pragma once

struct _EXCEPTION_REGISTRATION_RECORD;  // <windows.h>

namespace tolvane::errorreport {

bool DebuggerAttached() noexcept;
// One breakpoint instruction; call it only while a debugger is attached.
void BreakIntoDebugger() noexcept;

// The three routines below are written in assembly; their symbols carry the
// target's C prefix ("_" on 32-bit Windows) like any C function's.
#if defined(__i386__)
#define TOLVANE_STACK_SYMBOL(name) __asm__("_" name)
#else
#define TOLVANE_STACK_SYMBOL(name) __asm__(name)
#endif

// The caller's address just after its call of this routine.
const void* CurrentCodeAddress() noexcept TOLVANE_STACK_SYMBOL("TolvaneCurrentCodeAddress");
// The caller's frame pointer (EBP/RBP as the caller has it).
const void* CurrentFramePointer() noexcept TOLVANE_STACK_SYMBOL("TolvaneCurrentFramePointer");
// The caller's stack pointer before the call.
const void* CurrentStackPointer() noexcept TOLVANE_STACK_SYMBOL("TolvaneCurrentStackPointer");
// The highest address of the calling thread's stack (its stack base).
const void* CurrentStackTop() noexcept;
// The calling thread's committed stack: its current limit (the lowest
// committed address) and its base (the exclusive top).
void CurrentStackBounds(const void*& limit, const void*& base) noexcept;
// The head of the calling thread's chain of exception-registration records
// (frames on its stack whose handlers the system asks about an exception,
// innermost first); nil or all ones (-1) when it is empty.
::_EXCEPTION_REGISTRATION_RECORD* CurrentExceptionList() noexcept;

// A return address up the chain of calls: Level 0 is the return address of
// this call (an address in the caller), Level 1 the one of the caller's
// frame, and so on. 32-bit code follows the saved frame pointers, 64-bit code the unwind
// tables; only frames between the stack pointer and the stack top count; 0
// when the chain leaves them.
const void* CallerAddressOfLevel(int level) noexcept;
// The same from a frame: Level 0 is the return address of Frame (32-bit:
// [Frame + 4]; 64-bit: the first return address stored at or above Frame).
const void* CallerAddressOfLevel(const void* frame, int level) noexcept;

}  // namespace tolvane::errorreport
