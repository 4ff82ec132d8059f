// The base of the repaint optimisers: an optimiser watches a control's back
// buffer and layers and fills the control's invalid-rectangle list with the
// areas that need repainting. Controls know optimisers only through this
// class; the concrete one is the micro-tiles optimiser.
#pragma once

#include <cstdint>
#include <vector>

#include "Raster.h"
#include "Raster_Containers.h"
#include "Raster_Layers.h"

namespace tolvane::raster {

class TCustomRepaintOptimizer {
public:
    TCustomRepaintOptimizer(TCustomBitmap32* buffer, TRectList* invalidRects);
    // Unregisters every registered collection.
    virtual ~TCustomRepaintOptimizer();
    TCustomRepaintOptimizer(const TCustomRepaintOptimizer&) = delete;
    TCustomRepaintOptimizer& operator=(const TCustomRepaintOptimizer&) = delete;

    bool Enabled() const { return GetEnabled(); }
    void SetEnabledValue(bool value) { SetEnabled(value); }

    virtual bool GetEnabled() const { return FEnabled; }
    virtual void SetEnabled(bool value) { FEnabled = value; }
    virtual void LayerListNotifyHandler(TLayerCollection* sender, TLayerListNotification action, TCustomLayer* layer,
                                        std::int32_t index) = 0;
    virtual void RegisterLayerCollection(TLayerCollection* layers);
    virtual void UnregisterLayerCollection(TLayerCollection* layers);
    virtual void BeginPaint() {}
    virtual void EndPaint() {}
    virtual void BeginPaintBuffer() {}
    virtual void EndPaintBuffer() {}
    virtual void Reset() = 0;
    virtual bool UpdatesAvailable() = 0;
    virtual void PerformOptimization() = 0;
    virtual void AreaUpdateHandler(TPersistent* sender, const TRect& area, std::uint32_t info) = 0;
    virtual void LayerUpdateHandler(TPersistent* sender, TCustomLayer* layer) = 0;
    virtual void BufferResizedHandler(std::int32_t newWidth, std::int32_t newHeight) = 0;

    TCustomBitmap32* Buffer() const { return FBuffer; }
    TRectList* InvalidRects() const { return FInvalidRects; }
    const std::vector<TLayerCollection*>& LayerCollections() const { return FLayerCollections; }

protected:
    bool FEnabled = false;
    std::vector<TLayerCollection*> FLayerCollections;
    TRectList* FInvalidRects;
    TCustomBitmap32* FBuffer;
};

}  // namespace tolvane::raster
