// Micro tiles: changed areas recorded on a grid of 32 x 32-pixel tiles, each
// tile remembering the one sub-rectangle of it that is dirty, and turned back
// into a short list of rectangles; and the repaint optimiser built on them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Raster.h"
#include "Raster_Containers.h"
#include "Raster_Layers.h"
#include "Raster_RepaintOpt.h"
#include "Raster_System.h"

namespace tolvane::raster {

// Left in bits 24-31, Top 16-23, Right 8-15, Bottom 0-7 (Right and Bottom
// exclusive), tile-local pixels 0..32. 0 is a clean tile.
using TMicroTile = std::uint32_t;
constexpr TMicroTile FullMicroTile = 0x00002020u;
constexpr std::int32_t MICROTILE_SHIFT = 5;
constexpr std::int32_t MICROTILE_SIZE = 32;

constexpr TMicroTile MakeMicroTile(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b) {
    return (l << 24) | (t << 16) | (r << 8) | b;
}
constexpr std::uint32_t MicroTileLeft(TMicroTile m) { return m >> 24; }
constexpr std::uint32_t MicroTileTop(TMicroTile m) { return (m >> 16) & 0xFF; }
constexpr std::uint32_t MicroTileRight(TMicroTile m) { return (m >> 8) & 0xFF; }
constexpr std::uint32_t MicroTileBottom(TMicroTile m) { return m & 0xFF; }
constexpr bool MicroTileCoversNothing(TMicroTile m) {
    return MicroTileLeft(m) == MicroTileRight(m) || MicroTileTop(m) == MicroTileBottom(m);
}

struct TMicroTiles {
    TRect BoundsRect;
    std::int32_t Columns = 0;
    std::int32_t Rows = 0;
    // Tile indices (inclusive) of the tiles that may be non-zero; empty is
    // (Columns, Rows, 0, 0). Every tile outside it is 0.
    TRect BoundsUsedTiles;
    std::int32_t Count = 0;  // tile slots: (Columns + 1) * (Rows + 1)
    std::vector<TMicroTile> Tiles;  // row-major, a row is Columns long
};

void ResizeMicroTiles(TMicroTiles& tiles, const TRect& rect);
void ResetMicroTiles(TMicroTiles& tiles, TMicroTile value = 0);
void ResetUsedMicroTiles(TMicroTiles& tiles, TMicroTile value = 0);
void DuplicateMicroTiles(TMicroTiles& dst, const TMicroTiles& src);
void MarkRectTiles(TMicroTiles& tiles, TRect rect, bool roundToWholeTiles = false);
void MarkLineTiles(TMicroTiles& tiles, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2,
                   std::int32_t lineWidth, bool roundToWholeTiles = false);
void JoinMicroTiles(TMicroTiles& dst, const TMicroTiles& src, bool roundToWholeTiles = false);
std::int32_t TilesToRects(const TMicroTiles& tiles, TRectList* dstRects, const TRect& clip, bool countOnly = false,
                          bool roundToWholeTiles = false);
std::int32_t TilesToRects(const TMicroTiles& tiles, TRectList* dstRects, bool countOnly = false,
                          bool roundToWholeTiles = false);

// Bound by the unit's registry.
using TUniteMicroTileProc = void(TMicroTile& d, TMicroTile s);
using TUniteMicroTilesProc = void(TMicroTile* d, const TMicroTile* s, std::int32_t count);
extern TUniteMicroTileProc* UniteMicroTile;
extern TUniteMicroTilesProc* UniteMicroTiles;
void UniteMicroTile_Pas(TMicroTile& d, TMicroTile s);
void UniteMicroTiles_Pas(TMicroTile* d, const TMicroTile* s, std::int32_t count);
#if defined(RASTER_HAS_MMX_FORMS)
// Byte minimum and maximum on MMX registers; both end with the MMX state
// cleared, as the micro tiles' callers do floating-point work in between.
RASTER_EMMX void UniteMicroTile_EMMX(TMicroTile& d, TMicroTile s);
RASTER_EMMX void UniteMicroTiles_EMMX(TMicroTile* d, const TMicroTile* s, std::int32_t count);
#endif

// Layer -> its tiles; the map owns the tile records.
class TMicroTilesMap : public TPointerMap {
public:
    ~TMicroTilesMap() override;
    // The entry of a layer, made (zero, without storage) when new.
    TMicroTiles* Entry(void* layer);
    TMicroTiles* Find(void* layer);

protected:
    void* DeleteEntry(std::int32_t bucketIndex, std::int32_t itemIndex) override;
};

class TMicroTilesRepaintOptimizer : public TCustomRepaintOptimizer {
public:
    TMicroTilesRepaintOptimizer(TCustomBitmap32* buffer, TRectList* invalidRects);
    ~TMicroTilesRepaintOptimizer() override;

    void SetEnabled(bool value) override;
    void LayerListNotifyHandler(TLayerCollection* sender, TLayerListNotification action, TCustomLayer* layer,
                                std::int32_t index) override;
    void RegisterLayerCollection(TLayerCollection* layers) override;
    void UnregisterLayerCollection(TLayerCollection* layers) override;
    void BeginPaintBuffer() override;
    void EndPaintBuffer() override;
    void Reset() override;
    bool UpdatesAvailable() override;
    void PerformOptimization() override;
    void AreaUpdateHandler(TPersistent* sender, const TRect& area, std::uint32_t info) override;
    void LayerUpdateHandler(TPersistent* sender, TCustomLayer* layer) override;
    void BufferResizedHandler(std::int32_t newWidth, std::int32_t newHeight) override;

    bool AdaptiveMode() const { return FAdaptiveMode; }
    void SetAdaptiveMode(bool value);
    std::int32_t PerformanceLevel() const { return FPerformanceLevel; }

    // Millisecond ticks of the adaptive checks (64-bit, so that they never
    // wrap); replaceable for tests.
    static std::int64_t (*TickSource)();

protected:
    void RestartAdaptation();
    void EnsureWorkingTiles();
    void SnapshotLayerTiles();
    void MeasureLayerTiles(TMicroTiles* tiles, TCustomLayer* layer);
    void MarkArea(TMicroTiles& tiles, const TRect& area, std::uint32_t info);
    void AdaptiveCheck();
    void AdaptiveUpdate();
    // The repaint time of the last buffer paint, in microseconds.
    virtual std::int64_t ElapsedMicroseconds() { return FPerfTimer.ReadValue(); }
    void HookCollection(TLayerCollection* layers);
    void UnhookCollection(TLayerCollection* layers);
    void FreeTiles();

    TRect FBufferBounds;
    TMicroTiles* FWorkMicroTiles = nullptr;
    TMicroTiles FTempTiles, FInvalidTiles, FForcedInvalidTiles;
    std::vector<TCustomLayer*> FInvalidLayers;
    TMicroTilesMap FOldInvalidTilesMap;
    bool FWorkingTilesValid = false;
    bool FOldInvalidTilesValid = false;
    bool FUseInvalidTiles = false;
    bool FAdaptiveMode = true;
    TPerfTimer FPerfTimer;
    std::int32_t FPerformanceLevel = 0;
    std::int64_t FElapsedTimeForLastRepaint = 0;
    std::int64_t FElapsedTimeForFullSceneRepaint = 0;
    bool FAdaptionFailed = false;
    bool FTimedCheck = false;
    std::int32_t FTimeDelta = 1000;
    std::int64_t FNextCheck = 0;
    std::int64_t FElapsedTimeOnLastPenalty = 0;
    std::int32_t FOldInvalidRectsCount = 0;
};

void Raster_MicroTiles_Start();
void Raster_MicroTiles_Stop();

}  // namespace tolvane::raster
