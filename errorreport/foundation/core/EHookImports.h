// Import-table walk of the code hooks (unit EHook): finds, in a loaded
// module's image, the import address slot through which the module calls a
// routine of a named library. Platform-free over a memory reader: the image
// is read only through probed reads, every walk is bounded by the image's
// size, so a malformed or hostile header gives an answer, never a fault.
#pragma once

#include <cstdint>
#include <string_view>

#include "ELowLevelMemory.h"

namespace tolvane::errorreport {

enum class TImportSlotSearch : std::uint8_t {
    BadFormat,  // no "MZ" with an NT-header offset, no "PE\0\0" of the reader's width, or no imports
    NotFound,   // no descriptor of that library has a slot holding the routine
    Found,
};

// Whether an import descriptor's library name (its raw bytes, without the
// terminating zero) is the library looked for.
using TImportNameMatch = bool (*)(std::string_view name, const void* context);

// Looks in the image at Module (PE32 for 4-byte readers, PE32+ for 8-byte
// ones) for the import descriptors, 20 bytes each up to one with a zero
// name, whose library name Match accepts, and answers in Slot the address
// of the first slot of their import address tables (up to a zero slot)
// that holds Procedure.
TImportSlotSearch FindImportSlotIn(const TMemoryReader& memory, std::uintptr_t module, std::uintptr_t procedure,
                                   TImportNameMatch match, const void* context, std::uintptr_t& slot) noexcept;

}  // namespace tolvane::errorreport
