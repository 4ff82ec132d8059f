// Code readers of the low-level services (unit ELowLevel) over a memory
// reader: the length of the instruction at an address, the size of code up
// to its first return, and the target of an import jump stub, in the
// reader's pointer width (the 32-bit decoder and FF 25 abs32 stubs, or the
// long-mode decoder and RIP-relative stubs). The Windows binding calls them
// on the own process; the stack tracers and the code hooks use them.
#pragma once

#include <cstdint>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

// The length of the instruction at Address (at most 15 bytes are read);
// False, with Length 1, when it cannot be decoded or read.
bool InstructionLengthAt(const TMemoryReader& memory, std::uintptr_t address, int& length) noexcept;

// Decodes from Address on, within the first MaxLen bytes, up to the first
// instruction whose opcode (after its prefixes) is a return (C2, C3, CA, CB,
// CF) and answers the offset just past it. An undecodable byte counts as
// one. 0 for MaxLen 0; 1 when no return lies within MaxLen bytes or the code
// cannot be read.
int CodeSizeToReturnIn(const TMemoryReader& memory, std::uintptr_t address, int maxLen) noexcept;

// The target of an import stub at Address: an executable indirect jump
// (FF 25 through a 32-bit absolute slot; in long mode FF 25 or 48 FF 25
// through a RIP-relative slot; either after the pad of a system library's
// forwarder, 8B FF 55 8B EC 5D or 48 8D A4 24 00 00 00 00) whose slot is
// readable and points to executable code. Address itself for anything else.
std::uintptr_t ResolveImportStubIn(const TMemoryReader& memory, std::uintptr_t address) noexcept;

}  // namespace tolvane::errorreport
