// The decisions of the exception hooks that need no operating system (unit
// EExceptionHook): which exception codes pass straight to the unhandled path,
// which are floating-point faults, with which code a thread or the process
// ends, which run-time errors start panic mode, whether an address belongs to
// the modules the facility reports for, the runtime routine table of the
// module's data block, the C++ runtime's throw routines in an image's
// symbol table, the cut of the raise and hook frames from a call stack, and
// which of the system's guard frames would end a fault of a callback without
// a word.
// The Win32 hooks (EExceptionHookWin) act on these answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

class TEmberBaseStackList;

// The runtime's own code for a language exception, and the range of codes
// that the runtime's language exceptions use.
inline constexpr std::uint32_t kLanguageException = 0x0EEDFADE;
inline constexpr std::uint32_t kLanguageExceptionLast = 0x0EEDFAE5;
// The exit code when no exception code is known.
inline constexpr std::uint32_t kUnknownExitCode = 0x8007001F;

// The floating-point fault codes (0xC000008D to 0xC0000093).
bool IsFloatingPointCode(std::uint32_t code) noexcept;
// The codes that pass straight to the unhandled path when pass-through of
// unexpected exceptions is on.
bool IsUnexpectedCode(std::uint32_t code) noexcept;
bool IsLanguageExceptionCode(std::uint32_t code) noexcept;
// The codes the C++ unwinder raises for a throw and its unwinding (the C
// runtime continues them when nothing catches; they are no faults).
bool IsUnwinderCode(std::uint32_t code) noexcept;

// The C++ runtime's routines that a throw passes between the throwing code
// and the system's raise: the unwinder's entry points ("_Unwind_" names),
// the C++ library's throw, rethrow and rethrow_exception, and our throw
// wrapper. Names as the symbol table of a 64-bit image holds them (a 32-bit
// image's have one more leading underscore).
bool IsCppThrowRoutineName(std::string_view name) noexcept;
// The start addresses (relative to the image's base) of those routines,
// from the COFF symbol table of a PE image file's bytes, sorted; empty for
// a file without a symbol table. Every offset and count is checked against
// the file: a malformed file gives fewer addresses, never a read past it.
std::vector<std::uint32_t> CppThrowRoutineStarts(std::span<const std::uint8_t> file);

// The exit code of a thread or process that an unhandled OS exception ends:
// the record's code, or kUnknownExitCode without a record.
std::uint32_t UnhandledExitCode(const std::uint32_t* recordCode) noexcept;

// The runtime's error kinds that a run-time error code stands for: out of
// memory (1), invalid pointer (2), stack overflow (14); 0 for the others.
int RuntimeErrorKind(int runErrorCode) noexcept;
// Whether a run-time error of that code turns panic mode on.
bool RunErrorStartsPanic(int runErrorCode) noexcept;

// The module filter: which exception addresses the facility reports.
struct TModuleFilter {
    bool ByModuleType = false;  // the address's module must be the program or a package
    bool CaptureOnlyModule = false;
    std::uintptr_t ModuleBase = 0;  // this module's base address ...
    std::uintptr_t CodeEnd = 0;     // ... and the end of its code (not included)
};
enum class TAddressModuleType : std::uint8_t { None, Program, Package, Library };
struct TModuleFilterQuery {
    bool DebuggerNotice = false;  // a thread-naming or debug-output exception
    bool HasAddress = false;
    std::uintptr_t Address = 0;
    TAddressModuleType ModuleType = TAddressModuleType::None;  // of the address's module
};
bool ModuleFilterAccepts(const TModuleFilter& filter, const TModuleFilterQuery& query) noexcept;

// The address the module filter is asked with: for a language exception the
// raise address in the first parameter, else the record's address.
std::uintptr_t FilterAddress(std::uint32_t code, std::uintptr_t exceptionAddress, std::uint32_t parameterCount,
                             std::uintptr_t firstParameter) noexcept;

// The runtime routine table of the module's data block: the offset that
// routine Id has (to be added to the module's base address plus 4096), or
// nullopt when the block has no such routine or is not a data block (short,
// unknown signature or version, a table past its end).
std::optional<std::uint32_t> RoutineOffsetByID(std::span<const std::uint8_t> block, std::uint8_t id) noexcept;
inline constexpr std::uintptr_t kRoutineOffsetBias = 4096;

// Removes the runtime's raise frames and the frames of the hook named
// ProcName (and everything above Caller) from List; answers the new stack
// point. The names are those the call stacks show for our raise and for
// the hook's workers.
std::uintptr_t CutHandlerFrames(TEmberBaseStackList& list, std::uintptr_t caller, std::u16string_view procName,
                                std::uintptr_t stackPoint);

// Faults inside system callbacks. The system calls code that is not its own
// (a hook procedure, a timer's callback, a library's entry point) inside
// guard frames of its own that end every exception the callback lets out,
// without a word. A thread's guard frames are records on its stack, linked
// from the innermost on; the last one is the thread's start, whose handler
// hands an exception to the unhandled-exception filter.
struct TGuardFrame {
    std::uintptr_t Address = 0;  // of the record on the stack
    bool SystemHandler = false;  // its handler is code of a system library
};
// Whether the search for a handler would end at Chain[Index] in such a
// guard: the system's, not the thread's start, and with code that is not
// the system's standing below it on the stack (ForeignCode: the stack
// address of the innermost such frame; 0 for none). A system routine's guard
// over its own work (a probe of memory) has none below it.
bool IsCallbackGuard(std::span<const TGuardFrame> chain, std::size_t index, std::uintptr_t foreignCode) noexcept;
// Where code that is not the system's stands innermost, from the guard
// frames alone (where the stack is not unwound): the fault's own stack
// pointer when the faulting code is not the system's, else the first record
// whose handler is not the system's; 0 for neither.
std::uintptr_t ForeignCodeOfChain(std::span<const TGuardFrame> chain, bool faultInForeignCode,
                                  std::uintptr_t faultStack) noexcept;

}  // namespace tolvane::errorreport
