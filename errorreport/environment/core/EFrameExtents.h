// The extents of a module's routines from its call-frame data (.eh_frame,
// which GCC's 32-bit Windows modules load with the image): each frame
// description gives a routine's first byte and length. The export-table
// source reads them where an image has no function table; the caller hands
// over the section's loaded bytes, so the reader itself touches no memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "EFrameRecords.h"

namespace tolvane::errorreport {

// A routine's bytes [Begin, End), relative to the image.
struct TRoutineExtent {
    std::uint32_t Begin = 0, End = 0;
};

// The extents the section's frame descriptions give, sorted by Begin;
// descriptions of no length or outside the image are left out (the linker
// leaves those of discarded routines). The section ends at a zero length
// or at its last byte. Damaged data (a record beyond the section, a
// description whose common entry is not one, a pointer encoding or an
// augmentation that cannot be read) gives no extents at all.
std::vector<TRoutineExtent> ReadFrameExtents(const TFrameSection& section);

}  // namespace tolvane::errorreport
