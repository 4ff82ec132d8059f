// The calling thread's frames read from the unwind tables of 64-bit code
// (GCC's x86-64 frames do not chain RBP): for each frame up from the
// caller, where its return address is stored and the address itself. The
// 64-bit forms of CallerAddressOfLevel and of the frame tracers walk with
// it; 32-bit code follows its saved frame pointers instead.
#pragma once

#include <cstdint>

namespace tolvane::errorreport {

#if defined(__x86_64__)
// Visit(Data, Position, ReturnAddress) for each frame, the first being the
// return address of this call itself, up to the stack top or until Visit
// answers False. Stops at a frame outside the thread's stack or one that
// does not rise.
using TUnwoundFrameVisit = bool (*)(void* data, std::uintptr_t position, std::uintptr_t returnAddress);
void WalkUnwoundFrames(TUnwoundFrameVisit visit, void* data) noexcept;
// The unwind-table entry (RUNTIME_FUNCTION) of the routine holding Address
// and its image's base, as RtlLookupFunctionEntry gives them; nil for code
// without one (a leaf routine). Addresses in the module that holds this
// code are searched in its own table: the system's look-up finds the
// module under the loader's lock first, which costs more than the unwinding
// of the frame itself.
const void* FunctionEntryOf(std::uintptr_t address, std::uintptr_t& imageBase) noexcept;
#endif

}  // namespace tolvane::errorreport
