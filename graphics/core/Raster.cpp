/*
 * Implements a 32-bit bitmap whose pixels live in an exchangeable, reference-counted backend, plus
 * the notification, locking, sampling and rectangle code around it. A resize goes from SetSize
 * through ChangeSize into the backend, which replaces its surface and fires OnChange; the bitmap
 * then reloads its cached pixel pointer and resets its clip rectangle before its own listeners are
 * told. Clip rectangle, wrap procedures and blend procedure are derived state, so they must change
 * through their setters. Drawing methods write through the cached pointer and report the touched
 * area, and measuring mode makes several of them report without painting.
 */
#include "Raster.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "Raster_Backends_Generic.h"

namespace tolvane::raster {

// ---- TPlainInterfacedPersistent ----

bool TPlainInterfacedPersistent::GetInterface(const TGUID&, void**) { return false; }

// A hit takes a reference on the caller's behalf, so each QI_OK must be paired with one _Release.
// A miss nulls *obj, so obj must point to writable storage either way.
std::int32_t TPlainInterfacedPersistent::QueryInterface(const TGUID& iid, void** obj) {
    if (GetInterface(iid, obj)) {
        _AddRef();
        return QI_OK;
    }
    *obj = nullptr;
    return QI_NOINTERFACE;
}

std::int32_t TPlainInterfacedPersistent::_AddRef() {
    // Objects that are not counted answer -1 and are never deleted by _Release; ordinary C++
    // ownership applies to them.
    if (!FRefCounted) return -1;
    return ++FRefCount;
}

std::int32_t TPlainInterfacedPersistent::_Release() {
    if (!FRefCounted) return -1;
    // The result is kept in a local because the counter no longer exists after "delete this".
    // Dropping from 1 to 0 deletes the object and still returns 0.
    const std::int32_t count = --FRefCount;
    if (count == 0) delete this;
    return count;
}

// ---- TNotifiablePersistent, TThreadPersistent ----

void TNotifiablePersistent::Changed() {
    // A change reported while the update count is above zero is dropped, not queued.
    if (FUpdateCount == 0 && OnChange) OnChange(this);
}

void TNotifiablePersistent::BeginUpdate() { ++FUpdateCount; }

void TNotifiablePersistent::EndUpdate() {
    // Checking before the decrement keeps the counter from going negative. No notification is sent
    // on reaching zero, so a caller that changed something inside the block calls Changed
    // afterwards, as SetBackend does.
    if (FUpdateCount <= 0) throw EAssertionFailed("Unpaired TThreadPersistent.EndUpdate (raster)");
    --FUpdateCount;
}

void TThreadPersistent::Lock() {
    // Counted before waiting for the mutex, so LockCount includes threads that are still blocked
    // here.
    ++FLockCount;
    FLock.lock();
}

void TThreadPersistent::Unlock() {
    FLock.unlock();
    --FLockCount;
}

// ---- TCustomMap ----

void TCustomMap::SetHeight(std::int32_t value) { SetSize(FWidth, value); }
void TCustomMap::SetWidth(std::int32_t value) { SetSize(value, FHeight); }
void TCustomMap::Delete() { SetSize(0, 0); }
bool TCustomMap::Empty() const { return FWidth == 0 || FHeight == 0; }

// Works on references to the size fields so that an override can decide when they are written; the
// bitmap passes them on to its backend.
void TCustomMap::ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth,
                            std::int32_t newHeight) {
    width = newWidth;
    height = newHeight;
}

void TCustomMap::Resized() {
    if (OnResize) OnResize(this);
}

bool TCustomMap::SetSize(std::int32_t newWidth, std::int32_t newHeight) {
    if (newWidth < 0) newWidth = 0;
    if (newHeight < 0) newHeight = 0;
    // Sizes are compared after negative values were raised to 0, so SetSize(-5, 0) on a 0 x 0 map
    // returns false and notifies nobody.
    if (newWidth == FWidth && newHeight == FHeight) return false;
    // The new storage and size must be in place before the two notifications, since listeners may
    // read both.
    ChangeSize(FWidth, FHeight, newWidth, newHeight);
    Changed();
    Resized();
    return true;
}

bool TCustomMap::SetSizeFrom(const TPersistent* source) {
    if (!source) return SetSize(0, 0);
    if (auto* map = dynamic_cast<const TCustomMap*>(source)) return SetSize(map->Width(), map->Height());
    throw Exception("Can't set size from '" + std::string(source->ClassName()) + "'");
}

// ---- TCustomBackend ----

TCustomBackend::TCustomBackend() {
    // A backend starts with a count of 1. That reference passes to the bitmap in SetBackend and is
    // given back in DetachBackend.
    FRefCounted = true;
    FRefCount = 1;
}

// Stores the owner but does not attach yet: during this constructor a virtual call would reach the
// empty AllocateSurface below, not the one of the derived class. The derived constructor finishes
// the job with AttachToOwner.
TCustomBackend::TCustomBackend(TCustomBitmap32* owner) : TCustomBackend() { FOwner = owner; }

void TCustomBackend::AttachToOwner() {
    if (FOwner) FOwner->SetBackend(this);
}

TCustomBackend::~TCustomBackend() {
    // The most derived destructor has released its surface already; what
    // is left here is the owner-less bookkeeping.
    FBits = nullptr;
}

void TCustomBackend::NotifyChanging() {
    if (OnChanging) OnChanging(this);
}

void TCustomBackend::AllocateSurface(std::int32_t, std::int32_t, bool) {}
void TCustomBackend::ReleaseSurface() {}
bool TCustomBackend::Empty() const { return false; }

// The width and height references are usually the owner's own size fields. They are 0 while no
// surface exists, so a failing AllocateSurface leaves a consistent 0 x 0 bitmap instead of a size
// without pixels.
void TCustomBackend::ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth,
                                std::int32_t newHeight, bool clearBuffer) {
    try {
        NotifyChanging();
        ReleaseSurface();
        width = 0;
        height = 0;
        // A size such as 5 x 0 is recorded as given, but gets no surface.
        if (newWidth > 0 && newHeight > 0) AllocateSurface(newWidth, newHeight, clearBuffer);
        width = newWidth;
        height = newHeight;
    } catch (...) {
        // Listeners are told on failure too, because the old surface is already gone and the owner
        // must drop its cached pointer to it.
        Changed();
        throw;
    }
    Changed();
}

void TCustomBackend::Clear() {
    if (FOwner) {
        ChangeSize(FOwner->FWidth, FOwner->FHeight, 0, 0, false);
    } else {
        // Without an owner there are no size fields to update, so throwaway variables take their
        // place.
        std::int32_t w = 0, h = 0;
        ChangeSize(w, h, 0, 0, false);
    }
}

void TCustomBackend::Assign(TCustomBackend* source) {
    if (!source || !FOwner) return;
    TCustomBitmap32* sourceOwner = source->FOwner;
    // The size is copied before ChangeSize runs. When SetBackend swaps backends, both have the
    // same owner, and ChangeSize zeroes the very fields read here.
    const std::int32_t w = sourceOwner ? sourceOwner->Width() : 0;
    const std::int32_t h = sourceOwner ? sourceOwner->Height() : 0;
    ChangeSize(FOwner->FWidth, FOwner->FHeight, w, h, false);
    if (!source->Empty() && source->FBits && FBits)
        CopyDwords(source->FBits, FBits, static_cast<std::int32_t>(PixelBufferBytes(w, h) / 4));
}

std::size_t PixelBufferBytes(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return 0;
    // Four bytes per pixel: 20000 x 20000 gives 1,600,000,000 and passes, 30000 x 30000 gives
    // 3,600,000,000 and throws. Callers can therefore cast the pixel count to a signed 32-bit
    // integer.
    const std::int64_t bytes = std::int64_t(width) * std::int64_t(height) * 4;
    if (bytes > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    return static_cast<std::size_t>(bytes);
}

// ---- TCustomBitmap32 ----

TCustomBitmap32::TCustomBitmap32(TDeferBackend) {
    OuterColor = 0;
    FMasterAlpha = 255;
    PenColor = 0xFFFFFFFFu;
    StippleStep = 1.0f;
    FCombineMode = cmBlend;
    FBlendProc = *BlendIntoByMode[cmBlend];
    FWrapProcHorz = WrapProcFor(wmClamp);
    FWrapProcVert = WrapProcFor(wmClamp);
    // If no class of that name is registered yet, the bitmap simply starts without a resampler.
    if (const TResamplerClass* nearest = FindResamplerClass("TNearestResampler")) nearest->CreateFor(*this);
}

// The qualified call states that this class's own version runs; a derived class uses the deferring
// constructor and creates its backend itself.
TCustomBitmap32::TCustomBitmap32() : TCustomBitmap32(TDeferBackend{}) { TCustomBitmap32::CreateDefaultBackend(); }

TCustomBitmap32::~TCustomBitmap32() { Destroy(); }

void TCustomBitmap32::Destroy() {
    // Each destructor in the chain may call this; only the first call does the work.
    if (FDestroyed) return;
    FDestroyed = true;
    // This update block is never closed, so OnChange stays silent for the rest of the object's
    // life. OnResize does not look at the counter and can still fire.
    BeginUpdate();
    Lock();
    try {
        // Must precede DetachBackend, because ChangeSize uses FBackend without a null check. A
        // bitmap that never got a backend is already 0 x 0, so SetSize returns before reaching it.
        SetSize(0, 0);
        FResampler.reset();
        DetachBackend();
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
}

void TCustomBitmap32::CreateDefaultBackend() {
    // The backend attaches itself and holds the bitmap's one reference.
    new TMemoryBackend(this);
}

void TCustomBitmap32::SetBackend(TCustomBackend* backend) {
    if (!backend || backend == FBackend) return;
    BeginUpdate();
    // The owner has to be set first: Assign does nothing without one, and it resizes through the
    // owner's size fields.
    backend->FOwner = this;
    if (FBackend) {
        backend->Assign(FBackend);
        DetachBackend();
    }
    FBackend = backend;
    // The handlers are connected after the pixel copy, so the copy itself does not call back into
    // the bitmap.
    backend->OnChange = [this](TPersistent*) { HandleBackendChange(); };
    backend->OnChanging = [this](TPersistent*) { HandleBackendChanging(); };
    EndUpdate();
    // Makes HandleBackendChange load the new pixel pointer. It has to come before the bitmap's own
    // Changed, whose listeners may already read pixels.
    FBackend->Changed();
    Changed();
}

void TCustomBitmap32::DetachBackend() {
    if (!FBackend) return;
    // The links are cut before the reference is dropped, since another holder may keep the backend
    // alive and its handlers capture this bitmap. FBits is not touched here; SetBackend refreshes
    // it afterwards.
    TCustomBackend* backend = FBackend;
    FBackend = nullptr;
    backend->FOwner = nullptr;
    backend->OnChange = nullptr;
    backend->OnChanging = nullptr;
    backend->_Release();
}

TCustomBackend* TCustomBitmap32::ReleaseBackend() {
    // Despite the name the backend stays attached. The caller gets an additional reference and
    // must _Release it; without a backend the result is null.
    if (FBackend) FBackend->_AddRef();
    return FBackend;
}

void TCustomBitmap32::HandleBackendChanging() {}

void TCustomBitmap32::HandleBackendChange() {
    FBits = FBackend ? FBackend->Bits() : nullptr;
    // The old clip rectangle may lie outside the new size, so every backend change discards a clip
    // set earlier.
    ResetClipRect();
}

std::int32_t TCustomBitmap32::QueryInterface(const TGUID& iid, void** obj) {
    // The backend is asked first, so a reference obtained this way usually counts on the backend
    // and not on the bitmap.
    if (FBackend && FBackend->QueryInterface(iid, obj) == QI_OK) return QI_OK;
    return TCustomMap::QueryInterface(iid, obj);
}

void TCustomBitmap32::ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth,
                                 std::int32_t newHeight) {
    FBackend->ChangeSize(width, height, newWidth, newHeight, true);
}

bool TCustomBitmap32::Empty() const { return (FBackend && FBackend->Empty()) || TCustomMap::Empty(); }

void TCustomBitmap32::Changed() { Changed(BoundsRect(), AREA_RECT); }

void TCustomBitmap32::Changed(const TRect& area, std::uint32_t info) {
    // While measuring, the area callback fires even inside an update block and OnChange stays
    // silent, so a trial run collects areas without looking like a real change.
    if ((FUpdateCount == 0 || FMeasuringMode) && OnAreaChanged) OnAreaChanged(this, area, info);
    if (!FMeasuringMode) TNotifiablePersistent::Changed();
}

void TCustomBitmap32::PropertyChanged() { TNotifiablePersistent::Changed(); }

void TCustomBitmap32::BeginMeasuring(TAreaChangedEvent callback) {
    FMeasuringMode = true;
    // There is room for one saved handler, so measuring blocks must not be nested.
    FOldOnAreaChanged = std::move(OnAreaChanged);
    OnAreaChanged = std::move(callback);
}

void TCustomBitmap32::EndMeasuring() {
    FMeasuringMode = false;
    OnAreaChanged = std::move(FOldOnAreaChanged);
    FOldOnAreaChanged = nullptr;
}

void TCustomBitmap32::SetDrawMode(TDrawMode value) {
    if (value == FDrawMode) return;
    FDrawMode = value;
    Changed();
}

void TCustomBitmap32::SetCombineMode(TCombineMode value) {
    if (value == FCombineMode) return;
    FCombineMode = value;
    // The blend procedure is cached per mode; assigning FCombineMode alone would leave the old one
    // in use.
    FBlendProc = *BlendIntoByMode[value];
    Changed();
}

void TCustomBitmap32::ChooseWrapProcs() {
    // Wrap procedures take an inclusive upper bound, hence the -1: a clip from 0 to 64 wraps
    // within 0..63. The choice depends on mode and range, so it is repeated whenever either
    // changes.
    FWrapProcHorz = OptimalWrapProcFor(FWrapMode, FClipRect.Left, FClipRect.Right - 1);
    FWrapProcVert = OptimalWrapProcFor(FWrapMode, FClipRect.Top, FClipRect.Bottom - 1);
}

void TCustomBitmap32::SetWrapMode(TWrapMode value) {
    if (value == FWrapMode) return;
    FWrapMode = value;
    ChooseWrapProcs();
    Changed();
}

void TCustomBitmap32::SetMasterAlpha(std::uint32_t value) {
    if (value == FMasterAlpha) return;
    FMasterAlpha = value;
    Changed();
}

void TCustomBitmap32::SetResampler(TCustomResampler* resampler) {
    if (!resampler || resampler == FResampler.get()) return;
    // Takes ownership and deletes the previous resampler, so pointers obtained from Resampler()
    // become invalid. Null was rejected above and cannot be used to remove one.
    FResampler.reset(resampler);
    Changed();
}

std::string TCustomBitmap32::ResamplerClassName() const {
    return FResampler ? std::string(FResampler->ClassName()) : std::string();
}

void TCustomBitmap32::SetResamplerClassName(std::string_view name) {
    if (name.empty() || (FResampler && FResampler->ClassName() == name)) return;
    // The new instance installs itself on the bitmap, so the returned pointer is not needed. An
    // unknown name keeps the current resampler.
    if (const TResamplerClass* cls = FindResamplerClass(name)) cls->CreateFor(*this);
}

void TCustomBitmap32::SetClipRect(const TRect& value) {
    // On a 100 x 50 bitmap, (10, -5, 120, 20) becomes (10, 0, 100, 20). A rectangle fully outside
    // becomes all zero, and the clipped drawing methods then paint nothing.
    IntersectRects(FClipRect, value, BoundsRect());
    FFixedClipRect = {IntToFixed(FClipRect.Left), IntToFixed(FClipRect.Top), IntToFixed(FClipRect.Right),
                      IntToFixed(FClipRect.Bottom)};
    auto shift8 = [](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << 8); };
    // Same rectangle with 8 fractional bits: an edge at 10 is stored as 2560.
    F256ClipRect = {shift8(FClipRect.Left), shift8(FClipRect.Top), shift8(FClipRect.Right), shift8(FClipRect.Bottom)};
    FClipping = !RectsEqual(FClipRect, BoundsRect());
    ChooseWrapProcs();
}

void TCustomBitmap32::ResetClipRect() { SetClipRect(BoundsRect()); }

TColor32 TCustomBitmap32::PixelS(std::int32_t x, std::int32_t y) const {
    if (x >= FClipRect.Left && x < FClipRect.Right && y >= FClipRect.Top && y < FClipRect.Bottom)
        return Pixel(x, y);
    return OuterColor;
}

void TCustomBitmap32::SetPixelS(std::int32_t x, std::int32_t y, TColor32 value) {
    if (x >= FClipRect.Left && x < FClipRect.Right && y >= FClipRect.Top && y < FClipRect.Bottom)
        SetPixel(x, y, value);
}

TColor32 TCustomBitmap32::PixelWrapped(std::int32_t x, std::int32_t y) const {
    // An empty clip rectangle has no pixel to wrap into: transparent black.
    if (RectIsEmpty(FClipRect)) return 0;
    return FBits[FWrapProcHorz(x, FClipRect.Left, FClipRect.Right - 1) +
                 FWrapProcVert(y, FClipRect.Top, FClipRect.Bottom - 1) * FWidth];
}

void TCustomBitmap32::SetPixelT(std::int32_t x, std::int32_t y, TColor32 value) {
    // Blends without any bounds check. The MMX state is cleared after each pixel here, while
    // FillRectT clears it once after its loop.
    FBlendProc(value, *PixelPtr(x, y));
    ClearMmxState();
}

void TCustomBitmap32::SetPixelT(TColor32*& ptr, TColor32 value) {
    FBlendProc(value, *ptr);
    // Advancing the caller's pointer lets repeated calls walk along a row.
    ++ptr;
    ClearMmxState();
}

void TCustomBitmap32::SetPixelTS(std::int32_t x, std::int32_t y, TColor32 value) {
    if (x >= FClipRect.Left && x < FClipRect.Right && y >= FClipRect.Top && y < FClipRect.Bottom)
        SetPixelT(x, y, value);
}

void TCustomBitmap32::Clear() { Clear(0xFF000000u); }

void TCustomBitmap32::Clear(TColor32 fillColor) {
    if (Empty()) return;
    if (!FMeasuringMode) {
        // With a clip set, pixels outside it keep their colour; otherwise the rows are contiguous
        // and one fill covers the buffer.
        if (FClipping)
            FillRect(FClipRect.Left, FClipRect.Top, FClipRect.Right, FClipRect.Bottom, fillColor);
        else
            FillDwords(FBits, static_cast<std::int32_t>(PixelBufferBytes(FWidth, FHeight) / 4), fillColor);
    }
    Changed();
}

// Neither clips nor checks measuring mode, so the corners must already lie inside the bitmap.
// FillRectS does both before calling it.
void TCustomBitmap32::FillRect(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value) {
    if (FBits)
        for (std::int32_t y = y1; y < y2; ++y) FillDwords(PixelPtr(x1, y), x2 - x1, value);
    Changed(RectFromCoords(x1, y1, x2, y2), AREA_RECT);
}

void TCustomBitmap32::FillRectS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value) {
    if (!FMeasuringMode && x2 > x1 && y2 > y1 && x1 < FClipRect.Right && y1 < FClipRect.Bottom &&
        x2 > FClipRect.Left && y2 > FClipRect.Top) {
        // With a clip of (0, 0, 100, 100), the request (-10, 20, 30, 200) is cut to (0, 20, 30,
        // 100).
        if (x1 < FClipRect.Left) x1 = FClipRect.Left;
        if (y1 < FClipRect.Top) y1 = FClipRect.Top;
        if (x2 > FClipRect.Right) x2 = FClipRect.Right;
        if (y2 > FClipRect.Bottom) y2 = FClipRect.Bottom;
        FillRect(x1, y1, x2, y2, value);
    }
    // Also reached when nothing was painted; the area is then the one requested, not a clipped
    // one.
    Changed(RectFromCoords(x1, y1, x2, y2), AREA_RECT);
}

void TCustomBitmap32::FillRectS(const TRect& rect, TColor32 value) {
    if (FMeasuringMode)
        Changed(rect, AREA_RECT);
    else
        FillRectS(rect.Left, rect.Top, rect.Right, rect.Bottom, value);
}

void TCustomBitmap32::FillRectT(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value) {
    const std::uint32_t a = value >> 24;
    // Opaque colours take the plain fill, and fully transparent ones return without a
    // notification.
    if (a == 255) {
        FillRect(x1, y1, x2, y2, value);
        return;
    }
    if (a == 0) return;
    try {
        for (std::int32_t y = y1; y < y2; ++y) {
            TColor32* p = PixelPtr(x1, y);
            for (std::int32_t x = x1; x < x2; ++x, ++p) {
                if (FCombineMode == cmBlend)
                    MixPixelInto(value, *p, a);
                else
                    MergePixelInto(value, *p);
            }
        }
    } catch (...) {
        // Rows painted before the exception stay changed, so the area is reported before
        // rethrowing.
        ClearMmxState();
        Changed(RectFromCoords(x1, y1, x2, y2), AREA_RECT);
        throw;
    }
    ClearMmxState();
    Changed(RectFromCoords(x1, y1, x2, y2), AREA_RECT);
}

void TCustomBitmap32::FillRectTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value) {
    if (!FMeasuringMode && x2 > x1 && y2 > y1 && x1 < FClipRect.Right && y1 < FClipRect.Bottom &&
        x2 > FClipRect.Left && y2 > FClipRect.Top) {
        if (x1 < FClipRect.Left) x1 = FClipRect.Left;
        if (y1 < FClipRect.Top) y1 = FClipRect.Top;
        if (x2 > FClipRect.Right) x2 = FClipRect.Right;
        if (y2 > FClipRect.Bottom) y2 = FClipRect.Bottom;
        FillRectT(x1, y1, x2, y2, value);
    }
    Changed(RectFromCoords(x1, y1, x2, y2), AREA_RECT);
}

void TCustomBitmap32::FillRectTS(const TRect& rect, TColor32 value) {
    if (FMeasuringMode)
        Changed(rect, AREA_RECT);
    else
        FillRectTS(rect.Left, rect.Top, rect.Right, rect.Bottom, value);
}

void TCustomBitmap32::ResetAlpha() { ResetAlpha(255); }

void TCustomBitmap32::ResetAlpha(std::uint8_t alphaValue) {
    if (!FMeasuringMode && FBits) {
        const std::int32_t count = static_cast<std::int32_t>(PixelBufferBytes(FWidth, FHeight) / 4);
        const TColor32 alpha = TColor32(alphaValue) << 24;
        // Replaces the top byte only and ignores the clip: 0x80123456 with alpha 255 becomes
        // 0xFF123456.
        for (std::int32_t i = 0; i < count; ++i) FBits[i] = (FBits[i] & 0x00FFFFFFu) | alpha;
    }
    Changed();
}

// ---- samplers ----

TColor32 TCustomSampler::GetSampleInt(std::int32_t x, std::int32_t y) {
    return GetSampleFixed(IntToFixed(x), IntToFixed(y));
}

TColor32 TCustomSampler::GetSampleFixed(TFixed x, TFixed y) {
    // The fixed and float versions forward to each other, so a sampler must override one of them
    // or a call to either never ends. The integer version builds on the fixed one.
    return GetSampleFloat(static_cast<float>(x) / 65536.0f, static_cast<float>(y) / 65536.0f);
}

TColor32 TCustomSampler::GetSampleFloat(float x, float y) {
    return GetSampleFixed(static_cast<TFixed>(std::lrint(x * 65536.0f)), static_cast<TFixed>(std::lrint(y * 65536.0f)));
}

TFloatRect TCustomSampler::GetSampleBounds() const {
    const float inf = std::numeric_limits<float>::infinity();
    return {-inf, -inf, inf, inf};
}

TCustomResampler::TCustomResampler(TCustomBitmap32* bitmap) : FBitmap(bitmap) {
    // Hands ownership to the bitmap, so an object built this way must come from new.
    if (bitmap) bitmap->SetResampler(this);
}

void TCustomResampler::Changed() {
    if (FBitmap) FBitmap->Changed();
}

void TCustomResampler::SetPixelAccessMode(TPixelAccessMode value) {
    if (value == FPixelAccessMode) return;
    FPixelAccessMode = value;
    Changed();
}

void TCustomResampler::PrepareSampling() {
    // Takes a copy; a clip changed later is not seen until the next PrepareSampling.
    if (FBitmap) FClipRect = FBitmap->ClipRect();
}

bool TCustomResampler::HasBounds() const { return FPixelAccessMode != pamWrap; }

TFloatRect TCustomResampler::GetSampleBounds() const {
    TRect r = FBitmap ? FBitmap->ClipRect() : TRect{};
    TFloatRect f{float(r.Left), float(r.Top), float(r.Right), float(r.Bottom)};
    // Leaves one pixel around the clip for the fading edge: (0, 0, 10, 10) becomes (-1, -1, 11,
    // 11).
    if (FPixelAccessMode == pamTransparentEdge) {
        f.Left -= 1;
        f.Top -= 1;
        f.Right += 1;
        f.Bottom += 1;
    }
    return f;
}

void TCustomResampler::AssignTo(TCustomResampler& dst) const { dst.SetPixelAccessMode(FPixelAccessMode); }

namespace {
std::vector<TResamplerClass>& ResamplerClasses() {
    // Created on first use, so registration also works from other static initialisers.
    static std::vector<TResamplerClass> classes;
    return classes;
}
}  // namespace

void RegisterResampler(const TResamplerClass& cls) {
    // The first registration of a name wins; later ones are ignored.
    if (!FindResamplerClass(cls.Name)) ResamplerClasses().push_back(cls);
}

const TResamplerClass* FindResamplerClass(std::string_view name) {
    for (const auto& cls : ResamplerClasses())
        if (cls.Name == name) return &cls;
    return nullptr;
}

void ClearResamplerClasses() { ResamplerClasses().clear(); }

// ---- helpers ----

std::uint32_t (*SystemColorLookup)(std::int32_t index) = nullptr;

TColor32 ToColor32(std::int32_t color) {
    std::uint32_t c = static_cast<std::uint32_t>(color);
    // Negative values carry a system colour index in the low byte, so 0x80000005 asks for index 5.
    // Without a lookup function the result is opaque black.
    if (color < 0) c = SystemColorLookup ? SystemColorLookup(color & 0xFF) : 0;
    const std::uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
    // Red and blue trade places: 0x00FF8000 becomes 0xFF0080FF.
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

TRect RectFromCoords(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) { return {l, t, r, b}; }
TFixedRect FixedRectFromCoords(TFixed l, TFixed t, TFixed r, TFixed b) { return {l, t, r, b}; }

// Mode 1 rounds outwards, mode 2 inwards, others to nearest. Edges at 1.25 and 3.75 give 1 and 4
// in mode 1, but 2 and 3 in mode 2.
TRect FixedRectToRect(const TFixedRect& r, int mode) {
    auto floorF = [](TFixed v) { return FixedFloorToInt(v); };
    auto ceilF = [](TFixed v) { return FixedCeilToInt(v); };
    auto roundF = [](TFixed v) { return FixedRoundToInt(v); };
    switch (mode) {
        case 1: return {floorF(r.Left), floorF(r.Top), ceilF(r.Right), ceilF(r.Bottom)};
        case 2: {
            TRect out{ceilF(r.Left), ceilF(r.Top), floorF(r.Right), floorF(r.Bottom)};
            // Inward rounding can cross the sides: 1.25 to 1.75 gives left 2 and right 1, which is
            // made an empty span at 2.
            if (out.Right < out.Left) out.Right = out.Left;
            if (out.Bottom < out.Top) out.Bottom = out.Top;
            return out;
        }
        default: return {roundF(r.Left), roundF(r.Top), roundF(r.Right), roundF(r.Bottom)};
    }
}

bool IntersectRects(TRect& dst, const TRect& a, const TRect& b) {
    // Built in a local so that dst may be the same object as a or b.
    TRect r{a.Left > b.Left ? a.Left : b.Left, a.Top > b.Top ? a.Top : b.Top,
            a.Right < b.Right ? a.Right : b.Right, a.Bottom < b.Bottom ? a.Bottom : b.Bottom};
    // Touching rectangles count as a hit with zero extent: (0,0,10,10) and (10,0,20,10) give
    // (10,0,10,10) and true. Use RectIsEmpty to test for actual pixels.
    if (r.Right >= r.Left && r.Bottom >= r.Top) {
        dst = r;
        return true;
    }
    dst = TRect{};
    return false;
}

// A byte comparison is enough because the four 32-bit integers leave no padding.
bool RectsEqual(const TRect& a, const TRect& b) { return std::memcmp(&a, &b, sizeof(TRect)) == 0; }

TRect ShiftRect(const TRect& r, std::int32_t dx, std::int32_t dy) {
    return {r.Left + dx, r.Top + dy, r.Right + dx, r.Bottom + dy};
}

TRect WidenArea(TRect r, std::int32_t d) {
    // Sides at the ends of the coordinate range stay there.
    auto move = [](std::int32_t v, std::int64_t by) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t(v) + by, INT32_MIN, INT32_MAX));
    };
    // A reversed side pair needs the opposite sign to grow: (10, 5, 2, 9) widened by 1 becomes
    // (11, 4, 1, 10).
    const std::int64_t x = r.Left <= r.Right ? d : -std::int64_t(d);
    const std::int64_t y = r.Top <= r.Bottom ? d : -std::int64_t(d);
    return {move(r.Left, -x), move(r.Top, -y), move(r.Right, x), move(r.Bottom, y)};
}

// Reversed rectangles count as empty too.
bool RectIsEmpty(const TRect& r) { return !(r.Right > r.Left && r.Bottom > r.Top); }

}  // namespace tolvane::raster
