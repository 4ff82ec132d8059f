// Layers drawn over an image control's bitmap: the ordered collection that
// the image owns, the layer base class with its options word, its update
// notifications and its mouse routing with one mouse-listener layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Raster.h"

namespace tolvane::raster {

class TCanvas;

// ---- mouse and cursor, shared with the window controls ----

enum TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = std::uint32_t;
constexpr TShiftState ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32, ssDouble = 64;

constexpr std::int32_t crDefault = 0, crArrow = -2, crCross = -3, crIBeam = -4, crSizeNS = -7, crSizeWE = -9,
                       crHandPoint = -21;
// The application-wide cursor; crDefault lets every control show its own.
std::int32_t ScreenCursor();
void SetScreenCursor(std::int32_t cursor);
// Called when the screen cursor is set (the window side shows it at once).
extern void (*ScreenCursorChanged)(std::int32_t cursor);

// ---- layers ----

constexpr std::uint32_t LOB_VISIBLE = 0x80000000u;
constexpr std::uint32_t LOB_GDI_OVERLAY = 0x40000000u;
constexpr std::uint32_t LOB_MOUSE_EVENTS = 0x20000000u;
constexpr std::uint32_t LOB_NO_UPDATE = 0x10000000u;
constexpr std::uint32_t LOB_NO_CAPTURE = 0x08000000u;
constexpr std::uint32_t LOB_INVALID = 0x04000000u;
constexpr std::uint32_t LOB_FORCE_UPDATE = 0x02000000u;

using TLayerStates = std::uint32_t;
constexpr TLayerStates lsMouseLeft = 1, lsMouseRight = 2, lsMouseMiddle = 4;

enum TLayerListNotification { lnLayerAdded, lnLayerInserted, lnLayerDeleted, lnCleared };

class TCustomLayer;
class TLayerCollection;

// A layer class: its name and how to make one in a collection.
struct TLayerClass {
    std::string_view Name;
    TCustomLayer* (*Create)(TLayerCollection* collection);
};

using TLayerListNotifyEvent =
    std::function<void(TLayerCollection* sender, TLayerListNotification action, TCustomLayer* layer, std::int32_t index)>;
using TLayerUpdateEvent = std::function<void(TPersistent* sender, TCustomLayer* layer)>;
using TGetScaleEvent = std::function<void(TPersistent* sender, float& scaleX, float& scaleY)>;
using TGetShiftEvent = std::function<void(TPersistent* sender, float& shiftX, float& shiftY)>;
using THitTestEvent = std::function<void(TPersistent* sender, std::int32_t x, std::int32_t y, bool& passed)>;
using TLayerMouseEvent =
    std::function<void(TPersistent* sender, TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y)>;
using TLayerMouseMoveEvent = std::function<void(TPersistent* sender, TShiftState shift, std::int32_t x, std::int32_t y)>;
using TPaintLayerEvent = std::function<void(TPersistent* sender, TCustomBitmap32* buffer)>;

class TCustomLayer : public TNotifiablePersistent {
public:
    // Joins the collection (when given), visible.
    explicit TCustomLayer(TLayerCollection* collection);
    // Notifies the free-notify list and leaves the collection.
    ~TCustomLayer() override;
    TCustomLayer(const TCustomLayer&) = delete;
    TCustomLayer& operator=(const TCustomLayer&) = delete;
    std::string_view ClassName() const override { return "TCustomLayer"; }
    static const TLayerClass Class;
    virtual const TLayerClass& LayerClass() const { return Class; }
    // Takes the settings of another layer; the base has none to take.
    virtual void Assign(const TCustomLayer& source);

    // Runs OnDestroy once; the collection calls it before freeing a layer.
    void BeforeDestruction();

    using TNotifiablePersistent::Changed;
    void Changed() override;
    void Changed(const TRect& rect);
    void Update();
    void Update(const TRect& rect);

    bool HitTest(std::int32_t x, std::int32_t y);
    void SetAsMouseListener();
    void AddNotification(TCustomLayer* layer);
    void RemoveNotification(TCustomLayer* layer);
    // Paint, then OnPaint.
    void PaintLayer(TCustomBitmap32* buffer);

    std::int32_t Index() const;
    virtual void SetIndex(std::int32_t value);
    void BringToFront();
    void SendToBack();
    TLayerCollection* LayerCollection() const { return FLayerCollection; }
    virtual void SetLayerCollection(TLayerCollection* value);
    std::uint32_t LayerOptions() const { return FLayerOptions; }
    virtual void SetLayerOptions(std::uint32_t value);
    TLayerStates LayerStates() const { return FLayerStates; }
    bool Visible() const { return (FLayerOptions & LOB_VISIBLE) != 0; }
    void SetVisible(bool value);
    bool MouseEvents() const { return (FLayerOptions & LOB_MOUSE_EVENTS) != 0; }
    void SetMouseEvents(bool value);
    std::int32_t Cursor() const { return FCursor; }
    virtual void SetCursor(std::int32_t value);
    std::int32_t Tag = 0;

    // Called by the collection's mouse routing.
    virtual void MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y);
    virtual void MouseMove(TShiftState shift, std::int32_t x, std::int32_t y);
    virtual void MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y);
    virtual void Notification(TCustomLayer* freed) { (void)freed; }
    virtual void Paint(TCustomBitmap32* buffer) { (void)buffer; }
    virtual void PaintGDI(TCanvas* canvas) { (void)canvas; }

    THitTestEvent OnHitTest;
    TLayerMouseEvent OnMouseDown, OnMouseUp;
    TLayerMouseMoveEvent OnMouseMove;
    TPaintLayerEvent OnPaint;
    TNotifyEvent OnDestroy;

protected:
    friend class TLayerCollection;
    friend class TMicroTilesRepaintOptimizer;  // keeps the invalid mark
    virtual bool DoHitTest(std::int32_t x, std::int32_t y) {
        (void)x;
        (void)y;
        return true;
    }
    void ForceUpdate(bool force);

    std::int32_t FCursor = crDefault;
    std::unique_ptr<std::vector<TCustomLayer*>> FFreeNotifies;
    TLayerCollection* FLayerCollection = nullptr;
    TLayerStates FLayerStates = 0;
    std::uint32_t FLayerOptions = 0;

private:
    bool FBeforeDestructionDone = false;
};

// The layers of one image, in paint order (the last on top). The collection
// owns its layers: freeing a layer or the collection frees them.
class TLayerCollection : public TPersistent {
public:
    explicit TLayerCollection(TPersistent* owner);
    ~TLayerCollection() override;
    TLayerCollection(const TLayerCollection&) = delete;
    TLayerCollection& operator=(const TLayerCollection&) = delete;
    std::string_view ClassName() const override { return "TLayerCollection"; }

    TCustomLayer* Add(const TLayerClass& layerClass);
    template <class L>
    L* Add() {
        return static_cast<L*>(Add(L::Class));
    }
    TCustomLayer* Insert(std::int32_t index, const TLayerClass& layerClass);
    void Delete(std::int32_t index);
    void Clear();
    // Frees a layer of this collection.
    static void FreeLayer(TCustomLayer* layer);
    // Replaces the layers by copies of those of another collection.
    void Assign(const TLayerCollection& source);

    void BeginUpdate();
    void EndUpdate();
    std::int32_t UpdateCount() const { return FUpdateCount; }

    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    // Raises EListError outside 0..Count-1.
    TCustomLayer* Items(std::int32_t index) const;
    std::int32_t IndexOf(const TCustomLayer* layer) const;
    TPersistent* Owner() const { return FOwner; }
    bool MouseEvents() const { return FMouseEvents; }
    void SetMouseEvents(bool value);
    TCustomLayer* MouseListener() const { return FMouseListener; }
    void SetMouseListener(TCustomLayer* value);

    void GetViewportScale(float& scaleX, float& scaleY);
    void GetViewportShift(float& shiftX, float& shiftY);
    TFloatPoint LocalToViewport(TFloatPoint p, bool scaled);
    TFloatPoint ViewportToLocal(TFloatPoint p, bool scaled);

    // The topmost layer sharing a bit with the mask whose hit test passes.
    TCustomLayer* FindLayerAtPos(std::int32_t x, std::int32_t y, std::uint32_t optionsMask);
    // Mouse routing; each returns the layer it found (or nullptr).
    TCustomLayer* MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y);
    TCustomLayer* MouseMove(TShiftState shift, std::int32_t x, std::int32_t y);
    TCustomLayer* MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y);

    TNotifyEvent OnChanging, OnChange, OnGDIUpdate;
    TLayerListNotifyEvent OnListNotify;
    TLayerUpdateEvent OnLayerUpdated;
    TAreaChangedEvent OnAreaUpdated;
    TGetScaleEvent OnGetViewportScale;
    TGetShiftEvent OnGetViewportShift;
    // The owner control's cursor, shown where no layer is under the mouse.
    std::function<std::int32_t()> OnGetOwnerCursor;

protected:
    friend class TCustomLayer;
    void InsertItem(TCustomLayer* layer);
    void RemoveItem(TCustomLayer* layer);
    void Notify(TLayerListNotification action, TCustomLayer* layer, std::int32_t index);
    void Changed();
    void Changing();
    void GDIUpdate();
    void DoUpdateLayer(TCustomLayer* layer);
    void DoUpdateArea(const TRect& rect);
    void MoveItem(std::int32_t curIndex, std::int32_t newIndex);

private:
    std::vector<TCustomLayer*> FItems;
    bool FMouseEvents = true;
    TCustomLayer* FMouseListener = nullptr;
    std::int32_t FUpdateCount = 0;
    TPersistent* FOwner;
};

}  // namespace tolvane::raster
