/*
 * Keeps the list of layer collections an optimiser watches and routes their list notices to it.
 * Registering hooks a collection's OnListNotify to LayerListNotifyHandler, unregistering clears
 * the hook and drops the entry, and the destructor unregisters what is left.
 */
#include "Raster_RepaintOpt.h"

#include <algorithm>

namespace tolvane::raster {

TCustomRepaintOptimizer::TCustomRepaintOptimizer(TCustomBitmap32* buffer, TRectList* invalidRects)
    : FInvalidRects(invalidRects), FBuffer(buffer) {}

TCustomRepaintOptimizer::~TCustomRepaintOptimizer() {
    // The base's own unregistering: a derived destructor has already undone its part.
    while (!FLayerCollections.empty()) TCustomRepaintOptimizer::UnregisterLayerCollection(FLayerCollections.back());
}

void TCustomRepaintOptimizer::RegisterLayerCollection(TLayerCollection* layers) {
    if (std::find(FLayerCollections.begin(), FLayerCollections.end(), layers) != FLayerCollections.end()) return;
    FLayerCollections.push_back(layers);
    // The callback holds a bare this, and the destructor writes to the registered collections, so
    // they have to outlive their registration.
    layers->OnListNotify = [this](TLayerCollection* sender, TLayerListNotification action, TCustomLayer* layer,
                                  std::int32_t index) { LayerListNotifyHandler(sender, action, layer, index); };
}

void TCustomRepaintOptimizer::UnregisterLayerCollection(TLayerCollection* layers) {
    layers->OnListNotify = nullptr;
    auto it = std::find(FLayerCollections.begin(), FLayerCollections.end(), layers);
    if (it != FLayerCollections.end()) FLayerCollections.erase(it);
}

}  // namespace tolvane::raster
