/*
 * Keeps an ordered list of layers, tells the owning control through events what has to be
 * repainted, and sends mouse input to one layer at a time. A layer joins or leaves through
 * SetLayerCollection, which calls the collection's InsertItem or RemoveItem; these keep the list
 * and the layer's back pointer in step. A change to a layer passes through its Changed and Update
 * to the collection's DoUpdateLayer or DoUpdateArea, which raise the events. BeginUpdate and
 * EndUpdate nest, and the outermost pair raises OnChanging and OnChange. A mouse press can make a
 * layer the listener, which then receives the mouse calls until its last button is released.
 */
#include "Raster_Layers.h"

#include <algorithm>

#include "Raster_Containers.h"

namespace tolvane::raster {

namespace {
std::int32_t gScreenCursor = crDefault;

TLayerStates ButtonState(TMouseButton button) {
    switch (button) {
    case mbRight: return lsMouseRight;
    case mbMiddle: return lsMouseMiddle;
    default: return lsMouseLeft;
    }
}

TCustomLayer* CreateCustomLayer(TLayerCollection* collection) {
    // The collection owns the layer from here on.
    return new TCustomLayer(collection);
}
}  // namespace

void (*ScreenCursorChanged)(std::int32_t cursor) = nullptr;

std::int32_t ScreenCursor() { return gScreenCursor; }

// The callback runs on each call, even when the cursor value stays the same.
void SetScreenCursor(std::int32_t cursor) {
    gScreenCursor = cursor;
    if (ScreenCursorChanged) ScreenCursorChanged(cursor);
}

// ---- TCustomLayer ----

const TLayerClass TCustomLayer::Class = {"TCustomLayer", CreateCustomLayer};

// Options are written after joining and straight to the field, so a list handler that runs during
// the join sees a layer without LOB_VISIBLE, and setting the bit raises no update.
TCustomLayer::TCustomLayer(TLayerCollection* collection) {
    SetLayerCollection(collection);
    FLayerOptions = LOB_VISIBLE;
}

TCustomLayer::~TCustomLayer() {
    // Does nothing if FreeLayer has already run it. By this point the derived parts of the object
    // are gone, which is why FreeLayer calls it before deletion.
    BeforeDestruction();
    if (FFreeNotifies) {
        for (std::int32_t i = static_cast<std::int32_t>(FFreeNotifies->size()) - 1; i >= 0; --i) {
            // A Notification override may call RemoveNotification on this layer, which shortens
            // the list or resets it, so both the pointer and the index are checked again on each
            // pass.
            if (!FFreeNotifies || i >= static_cast<std::int32_t>(FFreeNotifies->size())) break;
            (*FFreeNotifies)[i]->Notification(this);
        }
        FFreeNotifies.reset();
    }
    // An exception leaving a destructor would end the program.
    try {
        SetLayerCollection(nullptr);
    } catch (...) {
        // A notification handler that fails while the layer goes away is ignored.
    }
}

void TCustomLayer::BeforeDestruction() {
    if (FBeforeDestructionDone) return;
    // Set before the handler runs, so a nested call or a handler that throws cannot lead to a
    // second OnDestroy.
    FBeforeDestructionDone = true;
    if (OnDestroy) OnDestroy(this);
}

// Reaching this version is always an error: a layer class that can be copied has to override it,
// or TLayerCollection::Assign fails on its first layer of that class.
void TCustomLayer::Assign(const TCustomLayer& source) {
    throw Exception("Cannot assign a " + std::string(source.ClassName()) + " to a " + std::string(ClassName()));
}

// The list is created on first use and ignores duplicates. It holds plain pointers, so a
// registered layer that is freed first has to be taken out with RemoveNotification.
void TCustomLayer::AddNotification(TCustomLayer* layer) {
    if (!FFreeNotifies) FFreeNotifies = std::make_unique<std::vector<TCustomLayer*>>();
    if (std::find(FFreeNotifies->begin(), FFreeNotifies->end(), layer) == FFreeNotifies->end())
        FFreeNotifies->push_back(layer);
}

void TCustomLayer::RemoveNotification(TCustomLayer* layer) {
    if (!FFreeNotifies) return;
    auto it = std::find(FFreeNotifies->begin(), FFreeNotifies->end(), layer);
    if (it != FFreeNotifies->end()) FFreeNotifies->erase(it);
    if (FFreeNotifies->empty()) FFreeNotifies.reset();
}

void TCustomLayer::Changed() {
    // The layer's own update count is tested here, not the collection's. A layer outside a
    // collection, or one with LOB_NO_UPDATE, stays silent.
    if (FUpdateCount > 0 || !FLayerCollection || (FLayerOptions & LOB_NO_UPDATE)) return;
    Update();
    if (Visible())
        FLayerCollection->Changed();
    else if (FLayerOptions & LOB_GDI_OVERLAY)
        FLayerCollection->GDIUpdate();
    TNotifiablePersistent::Changed();
}

void TCustomLayer::Changed(const TRect& rect) {
    if (FUpdateCount > 0 || !FLayerCollection || (FLayerOptions & LOB_NO_UPDATE)) return;
    Update(rect);
    if (Visible())
        FLayerCollection->Changed();
    else if (FLayerOptions & LOB_GDI_OVERLAY)
        FLayerCollection->GDIUpdate();
    TNotifiablePersistent::Changed();
}

void TCustomLayer::Update() {
    // A hidden layer gets through only with LOB_FORCE_UPDATE, which SetVisible sets briefly while
    // hiding.
    if (FLayerCollection && (Visible() || (FLayerOptions & LOB_FORCE_UPDATE))) FLayerCollection->DoUpdateLayer(this);
}

void TCustomLayer::Update(const TRect& rect) {
    if (FLayerCollection) FLayerCollection->DoUpdateArea(rect);
}

bool TCustomLayer::HitTest(std::int32_t x, std::int32_t y) {
    bool passed = DoHitTest(x, y);
    // The handler receives the result by reference and can turn a hit into a miss or the reverse.
    if (OnHitTest) OnHitTest(this, x, y, passed);
    return passed;
}

void TCustomLayer::SetAsMouseListener() {
    if (FLayerCollection) FLayerCollection->SetMouseListener(this);
    SetScreenCursor(FCursor);
}

void TCustomLayer::PaintLayer(TCustomBitmap32* buffer) {
    Paint(buffer);
    if (OnPaint) OnPaint(this, buffer);
}

std::int32_t TCustomLayer::Index() const { return FLayerCollection ? FLayerCollection->IndexOf(this) : -1; }

void TCustomLayer::SetIndex(std::int32_t value) {
    if (!FLayerCollection) return;
    const std::int32_t current = Index();
    if (value == current) return;
    // Clamping lets BringToFront pass Count: with 4 layers, SetIndex(4) becomes 3, the top
    // position.
    value = std::clamp(value, 0, FLayerCollection->Count() - 1);
    if (value == current) return;
    const bool visible = Visible();
    TLayerCollection* collection = FLayerCollection;
    // Moving a visible layer alters the picture, so the move is bracketed to raise OnChanging and
    // OnChange; a hidden layer moves without either.
    if (visible) collection->BeginUpdate();
    collection->MoveItem(current, value);
    if (visible) collection->EndUpdate();
}

void TCustomLayer::BringToFront() {
    if (FLayerCollection) SetIndex(FLayerCollection->Count());
}

void TCustomLayer::SendToBack() { SetIndex(0); }

// FLayerCollection is not assigned here, because RemoveItem and InsertItem do that. The listener
// is dropped first so that the old collection keeps no pointer to a layer it no longer holds.
void TCustomLayer::SetLayerCollection(TLayerCollection* value) {
    if (value == FLayerCollection) return;
    if (FLayerCollection) {
        if (FLayerCollection->MouseListener() == this) FLayerCollection->SetMouseListener(nullptr);
        FLayerCollection->RemoveItem(this);
    }
    if (value) value->InsertItem(this);
}

void TCustomLayer::SetLayerOptions(std::uint32_t value) {
    // Changing is raised while the old options still apply, and Changed below then works with the
    // new ones.
    if (Visible() && FLayerCollection && FUpdateCount == 0 && !(FLayerOptions & LOB_NO_UPDATE))
        FLayerCollection->Changing();
    FLayerOptions = value;
    Changed();
}

void TCustomLayer::ForceUpdate(bool force) {
    if (force)
        FLayerOptions |= LOB_FORCE_UPDATE;
    else
        FLayerOptions &= ~LOB_FORCE_UPDATE;
}

void TCustomLayer::SetVisible(bool value) {
    if (value) {
        SetLayerOptions(FLayerOptions | LOB_VISIBLE);
    } else {
        // The force bit must be set before the new options are computed, so that it is part of the
        // value passed on. Without it, Update would see an invisible layer and never report the
        // area it uncovers.
        ForceUpdate(true);
        SetLayerOptions(FLayerOptions & ~LOB_VISIBLE);
        ForceUpdate(false);
    }
}

void TCustomLayer::SetMouseEvents(bool value) {
    SetLayerOptions(value ? (FLayerOptions | LOB_MOUSE_EVENTS) : (FLayerOptions & ~LOB_MOUSE_EVENTS));
}

void TCustomLayer::SetCursor(std::int32_t value) {
    if (value == FCursor) return;
    FCursor = value;
    // The screen cursor follows at once only while this layer is the listener; otherwise the next
    // MouseMove on it applies the new value.
    if (FLayerCollection && FLayerCollection->MouseListener() == this) SetScreenCursor(value);
}

void TCustomLayer::MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    if (OnMouseDown) OnMouseDown(this, button, shift, x, y);
}

void TCustomLayer::MouseMove(TShiftState shift, std::int32_t x, std::int32_t y) {
    SetScreenCursor(FCursor);
    if (OnMouseMove) OnMouseMove(this, shift, x, y);
}

void TCustomLayer::MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    SetScreenCursor(crDefault);
    if (OnMouseUp) OnMouseUp(this, button, shift, x, y);
}

// ---- TLayerCollection ----

TLayerCollection::TLayerCollection(TPersistent* owner) : FOwner(owner) {}

TLayerCollection::~TLayerCollection() {
    // Starting at 1 keeps the nested BeginUpdate and EndUpdate calls from reaching zero, so they
    // raise no OnChanging or OnChange during destruction. OnListNotify still fires.
    FUpdateCount = 1;
    try {
        Clear();
    } catch (...) {
        // Handlers that fail while the collection goes away are ignored.
    }
}

void TLayerCollection::FreeLayer(TCustomLayer* layer) {
    if (!layer) return;
    layer->BeforeDestruction();
    // Deletes the layer at scope end; its destructor takes it out of the collection, which is what
    // lets the loops over FItems.back() finish.
    std::unique_ptr<TCustomLayer> owned(layer);
}

TCustomLayer* TLayerCollection::Add(const TLayerClass& layerClass) {
    // Constructing the layer already appends it through InsertItem, with its own lnLayerAdded
    // notification.
    TCustomLayer* layer = layerClass.Create(this);
    const std::int32_t last = Count() - 1;
    MoveItem(IndexOf(layer), last);
    Notify(lnLayerAdded, layer, last);
    return layer;
}

TCustomLayer* TLayerCollection::Insert(std::int32_t index, const TLayerClass& layerClass) {
    BeginUpdate();
    TCustomLayer* layer = nullptr;
    try {
        layer = Add(layerClass);
        // The layer is appended first and then moved, so an index past the end leaves it on top.
        // The notification below carries the index as requested, not the clamped one.
        MoveItem(IndexOf(layer), std::clamp(index, 0, Count() - 1));
        Notify(lnLayerInserted, layer, index);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
    return layer;
}

void TLayerCollection::Delete(std::int32_t index) { FreeLayer(Items(index)); }

void TLayerCollection::Clear() {
    BeginUpdate();
    try {
        while (!FItems.empty()) FreeLayer(FItems.back());
        Notify(lnCleared, nullptr, 0);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TLayerCollection::Assign(const TLayerCollection& source) {
    // Without this test, self-assignment would free the very layers it is about to copy.
    if (&source == this) return;
    BeginUpdate();
    try {
        while (!FItems.empty()) FreeLayer(FItems.back());
        // Each copy is created by the source layer's own class, in the same order. If one fails,
        // the old layers are already gone and the copies made so far remain.
        for (TCustomLayer* src : source.FItems) Add(src->LayerClass())->Assign(*src);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TLayerCollection::BeginUpdate() {
    if (FUpdateCount == 0) Changing();
    ++FUpdateCount;
}

void TLayerCollection::EndUpdate() {
    // Nested pairs stay quiet: with a count of 2, the first call leaves 1 and raises nothing, and
    // the second reaches 0 and raises OnChange.
    --FUpdateCount;
    if (FUpdateCount == 0) Changed();
    if (FUpdateCount < 0) throw EAssertionFailed("Unpaired EndUpdate (Raster_Layers)");
}

TCustomLayer* TLayerCollection::Items(std::int32_t index) const {
    if (index < 0 || index >= Count())
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    return FItems[static_cast<std::size_t>(index)];
}

std::int32_t TLayerCollection::IndexOf(const TCustomLayer* layer) const {
    auto it = std::find(FItems.begin(), FItems.end(), layer);
    return it == FItems.end() ? -1 : static_cast<std::int32_t>(it - FItems.begin());
}

void TLayerCollection::SetMouseEvents(bool value) {
    FMouseEvents = value;
    // The listener is dropped whether events are switched on or off, so no capture outlives the
    // switch.
    SetMouseListener(nullptr);
}

void TLayerCollection::SetMouseListener(TCustomLayer* value) {
    if (value == FMouseListener) return;
    // The old listener loses its button bits, since it may no longer receive the matching MouseUp.
    if (FMouseListener) FMouseListener->FLayerStates &= ~(lsMouseLeft | lsMouseRight | lsMouseMiddle);
    FMouseListener = value;
}

void TLayerCollection::GetViewportScale(float& scaleX, float& scaleY) {
    // A handler must set both values, because the conversions below pass in uninitialised
    // variables. The same holds for the shift.
    if (OnGetViewportScale) {
        OnGetViewportScale(this, scaleX, scaleY);
    } else {
        scaleX = 1;
        scaleY = 1;
    }
}

void TLayerCollection::GetViewportShift(float& shiftX, float& shiftY) {
    if (OnGetViewportShift) {
        OnGetViewportShift(this, shiftX, shiftY);
    } else {
        shiftX = 0;
        shiftY = 0;
    }
}

TFloatPoint TLayerCollection::LocalToViewport(TFloatPoint p, bool scaled) {
    if (!scaled) return p;
    float sx, sy, dx, dy;
    GetViewportScale(sx, sy);
    GetViewportShift(dx, dy);
    // With scale 2 and shift 10, local 5 becomes 5 * 2 + 10 = 20, and ViewportToLocal returns (20
    // - 10) / 2 = 5. The way back needs a scale other than zero.
    return {p.X * sx + dx, p.Y * sy + dy};
}

TFloatPoint TLayerCollection::ViewportToLocal(TFloatPoint p, bool scaled) {
    if (!scaled) return p;
    float sx, sy, dx, dy;
    GetViewportScale(sx, sy);
    GetViewportShift(dx, dy);
    return {(p.X - dx) / sx, (p.Y - dy) / sy};
}

TCustomLayer* TLayerCollection::FindLayerAtPos(std::int32_t x, std::int32_t y, std::uint32_t optionsMask) {
    for (std::int32_t i = Count() - 1; i >= 0; --i) {
        TCustomLayer* layer = FItems[static_cast<std::size_t>(i)];
        if ((layer->FLayerOptions & optionsMask) && layer->HitTest(x, y)) return layer;
    }
    return nullptr;
}

TCustomLayer* TLayerCollection::MouseDown(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    TCustomLayer* result = FMouseListener ? FMouseListener : FindLayerAtPos(x, y, LOB_MOUSE_EVENTS);
    // A layer with LOB_NO_CAPTURE does not become the listener, so it is returned to the caller
    // without its MouseDown being called here.
    if (result != FMouseListener && (!result || !(result->FLayerOptions & LOB_NO_CAPTURE))) SetMouseListener(result);
    if (FMouseListener) {
        FMouseListener->FLayerStates |= ButtonState(button);
        FMouseListener->MouseDown(button, shift, x, y);
    }
    return result;
}

TCustomLayer* TLayerCollection::MouseMove(TShiftState shift, std::int32_t x, std::int32_t y) {
    TCustomLayer* result = FMouseListener ? FMouseListener : FindLayerAtPos(x, y, LOB_MOUSE_EVENTS);
    if (result)
        result->MouseMove(shift, x, y);
    else
        SetScreenCursor(OnGetOwnerCursor ? OnGetOwnerCursor() : crDefault);
    return result;
}

TCustomLayer* TLayerCollection::MouseUp(TMouseButton button, TShiftState shift, std::int32_t x, std::int32_t y) {
    TCustomLayer* result = FMouseListener ? FMouseListener : FindLayerAtPos(x, y, LOB_MOUSE_EVENTS);
    if (result) {
        result->FLayerStates &= ~ButtonState(button);
        result->MouseUp(button, shift, x, y);
    }
    // Capture lasts until the last button is up: with left and right held the state is 1 | 2 = 3,
    // releasing left leaves 2, and releasing right gives 0. The listener is read again because the
    // handler may have changed it.
    if (FMouseListener && !(FMouseListener->FLayerStates & (lsMouseLeft | lsMouseRight | lsMouseMiddle)))
        SetMouseListener(nullptr);
    return result;
}

void TLayerCollection::InsertItem(TCustomLayer* layer) {
    BeginUpdate();
    try {
        FItems.push_back(layer);
        // Set before the notification, so handlers see a layer that already belongs to the
        // collection.
        layer->FLayerCollection = this;
        Notify(lnLayerAdded, layer, Count() - 1);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TLayerCollection::RemoveItem(TCustomLayer* layer) {
    BeginUpdate();
    try {
        const std::int32_t index = IndexOf(layer);
        if (index >= 0) FItems.erase(FItems.begin() + index);
        layer->FLayerCollection = nullptr;
        // Handlers get the layer already detached, with the position it held before removal.
        Notify(lnLayerDeleted, layer, index);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

// The new index counts positions after the removal and must lie in 0..Count-1. Moving 1 to 3 in A
// B C D gives A C D, then A C D B. A negative current index, as IndexOf returns for an unknown
// layer, is ignored.
void TLayerCollection::MoveItem(std::int32_t curIndex, std::int32_t newIndex) {
    if (curIndex == newIndex || curIndex < 0) return;
    TCustomLayer* layer = FItems[static_cast<std::size_t>(curIndex)];
    FItems.erase(FItems.begin() + curIndex);
    FItems.insert(FItems.begin() + newIndex, layer);
}

void TLayerCollection::Notify(TLayerListNotification action, TCustomLayer* layer, std::int32_t index) {
    if (OnListNotify) OnListNotify(this, action, layer, index);
}

void TLayerCollection::Changed() {
    if (OnChange) OnChange(this);
}

void TLayerCollection::Changing() {
    if (OnChanging) OnChanging(this);
}

void TLayerCollection::GDIUpdate() {
    // During an update the event is dropped, not postponed; EndUpdate raises only OnChange.
    if (FUpdateCount == 0 && OnGDIUpdate) OnGDIUpdate(this);
}

void TLayerCollection::DoUpdateLayer(TCustomLayer* layer) {
    if (OnLayerUpdated) OnLayerUpdated(this, layer);
    Changed();
}

void TLayerCollection::DoUpdateArea(const TRect& rect) {
    if (OnAreaUpdated) OnAreaUpdated(this, rect, AREA_RECT);
    Changed();
}

}  // namespace tolvane::raster
