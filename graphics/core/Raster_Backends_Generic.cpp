#include "Raster_Backends_Generic.h"

namespace tolvane::raster {

TMemoryBackend::TMemoryBackend(TCustomBitmap32* owner) : TCustomBackend(owner) { AttachToOwner(); }

TMemoryBackend::~TMemoryBackend() {
    try {
        Clear();
    } catch (...) {
        // Releasing memory does not fail; a notification handler that throws
        // while the backend goes away is ignored.
    }
}

void TMemoryBackend::AllocateSurface(std::int32_t newWidth, std::int32_t newHeight, bool clearBuffer) {
    const std::size_t count = PixelBufferBytes(newWidth, newHeight) / 4;
    FMemory = std::make_unique_for_overwrite<TColor32[]>(count);
    FBits = FMemory.get();
    if (clearBuffer) FillDwords(FBits, static_cast<std::int32_t>(count), 0xFF000000u);
}

void TMemoryBackend::ReleaseSurface() {
    FMemory.reset();
    FBits = nullptr;
}

}  // namespace tolvane::raster
