// Call-site recognisers of the raw stack tracers (unit EStackTracing): is
// the value on a stack slot a return address, that is, does a CALL
// instruction end just before it, where does that CALL start and where does
// it go. They read code through a memory reader in its pointer width: the
// 32-bit patterns, or in long mode the same patterns with an optional REX
// byte, RIP-relative FF 15 slots and no far call. Called by the tracers and
// by the call-stack builder of the environment; they never raise.
#pragma once

#include <cstdint>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

// The start of the CALL that ends just before the return address R, or R
// itself when none is recognised or the 7 bytes before R are not executable.
std::uintptr_t GetCallInstructionStart(const TMemoryReader& memory, std::uintptr_t r) noexcept;

// The destination of the CALL at C: E8 rel32 (the target through an import
// stub, readable, not itself an E8) or FF 15 through a readable slot; 0 for
// any other form or anything unreadable.
std::uintptr_t GetCallTarget(const TMemoryReader& memory, std::uintptr_t c) noexcept;

// True when a CALL instruction ends at V, with its length. The 8 bytes
// before V must pass the reader's executable test (the executable-memory
// probe, or the page cache of TraceLeaksRaw). ReadFailed, when given, tells
// whether the answer False came from code that could not be read.
bool IsValidCallSite(const TMemoryReader& memory, std::uintptr_t v, int& callLength,
                     bool* readFailed = nullptr) noexcept;

}  // namespace tolvane::errorreport
