// The backend that keeps a bitmap's pixels in plain heap memory.
#pragma once

#include <memory>

#include "Raster.h"

namespace tolvane::raster {

class TMemoryBackend : public TCustomBackend {
public:
    TMemoryBackend() = default;
    // Attaches itself to the owner, which then holds its reference.
    explicit TMemoryBackend(TCustomBitmap32* owner);
    ~TMemoryBackend() override;
    std::string_view ClassName() const override { return "TMemoryBackend"; }

protected:
    void AllocateSurface(std::int32_t newWidth, std::int32_t newHeight, bool clearBuffer) override;
    void ReleaseSurface() override;

private:
    std::unique_ptr<TColor32[]> FMemory;
};

}  // namespace tolvane::raster
