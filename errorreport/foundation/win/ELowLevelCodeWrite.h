// Code services of the low-level services (unit ELowLevel) on the own
// process: instruction lengths, the size of a routine up to its return,
// import stubs, writing over code (jumps and calls included) and
// page-aligned buffers inside memory-manager blocks (the code hooks keep
// their trampolines in memory of their own). Used by the code hooks, the
// stack tracers and the exception manager. They never raise; the writers
// report through the thread's last error.
#pragma once

#include <cstddef>

namespace tolvane::errorreport {

// The length of the instruction at P in this process's mode (the 32-bit
// class-table decoder, or the long-mode decoder); False when it cannot be
// decoded or read.
bool InstructionLength(const void* p, int& length) noexcept;
// The offset just past the first return within MaxLen bytes from P (0 for
// MaxLen 0, 1 when none is found or the code cannot be read).
int CodeSizeToReturn(const void* p, int maxLen) noexcept;
// The target of an import jump stub at P, or P.
const void* ResolveImportStub(const void* p) noexcept;

// Copies Count bytes over code at Dest: made writable for the copy, its
// protection restored and the instruction cache flushed afterwards. Last
// error 0 and True on success; ERROR_INVALID_PARAMETER when Dest is not
// committed memory, VirtualProtect's error, or ERROR_NOACCESS when Source
// could not be read (the protection is restored all the same).
bool WriteCodeBytes(void* dest, const void* source, std::size_t count) noexcept;
// Writes E8 (IsCall) or E9 and the 32-bit displacement Target - (At + 5) at
// At through WriteCodeBytes. A 64-bit target beyond +-2 GB of At is refused
// with ERROR_INVALID_PARAMETER and nothing written.
bool WriteRelativeJump(void* at, const void* target, bool isCall) noexcept;

// A zero-filled buffer of at least Size bytes that starts on a page
// boundary, inside a block of the memory manager (Size rounded up to pages,
// plus two pages) that the caller frees with FreeMem(Block). Nil and nil
// for Size 0.
void* AllocPageAligned(std::size_t size, void*& block) noexcept;

}  // namespace tolvane::errorreport
