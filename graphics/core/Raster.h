// The 32-bit bitmap and the class chain that carries it: reference-counted
// persistents, change notification, the per-object lock, a two-dimensional
// size, the backend base class and the sampler base classes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Exception.h"
#include "Streams.h"
#include "Raster_Blend.h"
#include "Raster_LowLevel.h"
#include "Raster_Math.h"

namespace tolvane::raster {

// ---- value types ----

struct TRect {
    // Right and Bottom are exclusive for pixel areas, so a bitmap's full area is (0, 0, width,
    // height) and Right - Left is its width. RectsEqual compares the raw bytes, so a new member
    // must not introduce padding.
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
    friend bool operator==(const TRect&, const TRect&) = default;
};
struct TFixedPoint {
    // Coordinates with 16 fractional bits: 65536 stands for 1.0.
    TFixed X = 0, Y = 0;
    friend bool operator==(const TFixedPoint&, const TFixedPoint&) = default;
};
struct TFixedRect {
    // Same side order as TRect, which FixedRectToRect and SetClipRect rely on when they fill one
    // from the other by position.
    TFixed Left = 0, Top = 0, Right = 0, Bottom = 0;
    TFixedPoint TopLeft() const { return {Left, Top}; }
    TFixedPoint BottomRight() const { return {Right, Bottom}; }
    friend bool operator==(const TFixedRect&, const TFixedRect&) = default;
};
struct TFloatPoint {
    float X = 0, Y = 0;
};
struct TFloatRect {
    // Can hold infinite sides, which TCustomSampler uses to say that a sampler has no limits.
    float Left = 0, Top = 0, Right = 0, Bottom = 0;
    TFloatPoint TopLeft() const { return {Left, Top}; }
    TFloatPoint BottomRight() const { return {Right, Bottom}; }
};
using TArrayOfInteger = std::vector<std::int32_t>;

// The bitmap only stores this value and reports its change; its fill methods choose between
// blending and merging by TCombineMode instead.
enum TDrawMode { dmOpaque, dmBlend, dmCustom, dmTransparent };

// Travels as the info argument of OnAreaChanged and tells the listener how to read the rectangle.
// With AREA_RECT it is an ordinary area.
constexpr std::uint32_t AREA_RECT = 0x80000000u;
// A separate bit from AREA_RECT, so a listener can test for either one.
constexpr std::uint32_t AREA_LINE = 0x40000000u;

struct TGUID {
    // The fields add up to 16 bytes without padding.
    std::uint32_t D1;
    std::uint16_t D2, D3;
    std::uint8_t D4[8];
    friend bool operator==(const TGUID&, const TGUID&) = default;
};

// Answers of QueryInterface (the COM values S_OK and E_NOINTERFACE).
constexpr std::int32_t QI_OK = 0;
// The constant does not fit a positive 32-bit signed integer, hence the cast; the stored value is
// -2147467262. Compare against QI_OK rather than testing for non-zero.
constexpr std::int32_t QI_NOINTERFACE = static_cast<std::int32_t>(0x80004002u);

// The failures of the bitmap and its backends, with fixed English messages:
// the runtime's exception classes.
using Exception = tolvane::Exception;
using EAssertionFailed = tolvane::EAssertionFailed;
// Bitmap files and stored form data are read and written through the
// runtime's streams.
using tolvane::EFOpenError;
using tolvane::EReadError;
using tolvane::EStreamError;
using tolvane::EWriteError;
using tolvane::TFileMode;
using tolvane::TFileStream;
using tolvane::TMemoryStream;
using tolvane::TSeekOrigin;
using tolvane::TStream;
using tolvane::fmCreate;
using tolvane::fmOpenRead;
using tolvane::soBeginning;
using tolvane::soCurrent;
using tolvane::soEnd;

class TPersistent {
public:
    // Virtual because counted objects delete themselves through a base class pointer; it also
    // makes the dynamic_cast in SetSizeFrom possible.
    virtual ~TPersistent() = default;
    // An override should return text that outlives the call, such as a literal, since only a view
    // is handed out. Resamplers are compared by this name in SetResamplerClassName.
    virtual std::string_view ClassName() const { return "TPersistent"; }
};

using TNotifyEvent = std::function<void(TPersistent* sender)>;
using TAreaChangedEvent = std::function<void(TPersistent* sender, const TRect& area, std::uint32_t info)>;
using TPixelCombineEvent = std::function<void(TColor32 f, TColor32& b, TColor32 m)>;

class IInterface {
public:
    virtual std::int32_t QueryInterface(const TGUID& iid, void** obj) = 0;
    virtual std::int32_t _AddRef() = 0;
    virtual std::int32_t _Release() = 0;

protected:
    // Protected and not virtual, so nobody can delete an object through an interface pointer;
    // _Release is the way to give it up.
    ~IInterface() = default;
};

// Holds one reference to an interface of a counted object.
template <class I>
class TInterfacePtr {
public:
    TInterfacePtr() = default;
    // Copying is ruled out because two holders of a single reference would release it twice.
    TInterfacePtr(const TInterfacePtr&) = delete;
    TInterfacePtr& operator=(const TInterfacePtr&) = delete;
    ~TInterfacePtr() { Reset(); }
    void Reset() {
        // The pointer is cleared afterwards, so a second Reset or the destructor does not release
        // again.
        if (p_) p_->_Release();
        p_ = nullptr;
    }
    // Meant as the obj argument of QueryInterface, which stores a pointer whose reference is
    // already counted; nothing is added here. The old reference is released first, since the call
    // overwrites the pointer.
    void** Out() {
        Reset();
        return reinterpret_cast<void**>(&p_);
    }
    I* operator->() const { return p_; }
    I* Get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    I* p_ = nullptr;
};

// ---- class chain ----

class TPlainInterfacedPersistent : public TPersistent, public IInterface {
public:
    std::int32_t QueryInterface(const TGUID& iid, void** obj) override;
    std::int32_t _AddRef() override;
    std::int32_t _Release() override;
    // A snapshot that another thread may change at once; it is fit for diagnostics, not for
    // deciding about lifetime.
    std::int32_t RefCount() const { return FRefCount.load(); }

protected:
    // Answers from the class's own interfaces; an override adds its own.
    virtual bool GetInterface(const TGUID& iid, void** obj);
    // False by default, which turns counting off. Backends set it in their constructor, while a
    // bitmap stays under its creator's control unless a derived class changes this.
    bool FRefCounted = false;
    // Atomic so that references can be taken and dropped on different threads without the object's
    // lock.
    std::atomic<std::int32_t> FRefCount{0};
};

class TNotifiablePersistent : public TPlainInterfacedPersistent {
public:
    // Sends OnChange unless an update block is open. Overrides add their own reporting or pass the
    // call on to another object.
    virtual void Changed();
    // Blocks nest: the counter must return to zero before OnChange is sent again.
    virtual void BeginUpdate();
    virtual void EndUpdate();
    std::int32_t UpdateCount() const { return FUpdateCount; }
    TNotifyEvent OnChange;

protected:
    // A plain integer, unlike the lock count, so threads sharing an object need Lock around update
    // blocks.
    std::int32_t FUpdateCount = 0;
};

class TThreadPersistent : public TNotifiablePersistent {
public:
    // Changing the size or reporting a change does not lock by itself; callers that share the
    // object between threads bracket such work with Lock and Unlock.
    void Lock();
    void Unlock();
    std::int32_t LockCount() const { return FLockCount.load(); }

protected:
    // Atomic so LockCount can be read without holding the mutex.
    std::atomic<std::int32_t> FLockCount{0};
    // Recursive, because code that already holds the lock may reach another Lock on the same
    // object through an event handler or a nested call.
    std::recursive_mutex FLock;
};

class TCustomMap : public TThreadPersistent {
public:
    std::int32_t Width() const { return FWidth; }
    std::int32_t Height() const { return FHeight; }
    // Both single-side setters go through SetSize with the other side unchanged, so an override of
    // SetSize sees them as well.
    virtual void SetHeight(std::int32_t value);
    virtual void SetWidth(std::int32_t value);
    virtual void Delete();
    virtual bool Empty() const;
    // Returns true only if the size changed. Negative values count as 0.
    virtual bool SetSize(std::int32_t newWidth, std::int32_t newHeight);
    // From a map its size, from nil 0 x 0; anything else raises.
    bool SetSizeFrom(const TPersistent* source);
    TNotifyEvent OnResize;

protected:
    // The step to override for a map with storage. It must write the two references itself, as
    // SetSize does not assign the fields.
    virtual void ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth, std::int32_t newHeight);
    virtual void Resized();
    std::int32_t FHeight = 0;
    std::int32_t FWidth = 0;
};

class TCustomBitmap32;
class TCustomResampler;

// Storage of a bitmap's pixels. Counted: a new backend holds one reference,
// which belongs to the bitmap it is attached to.
class TCustomBackend : public TThreadPersistent {
public:
    TCustomBackend();
    // Attaches itself to the owner (copying its current pixels) when given.
    explicit TCustomBackend(TCustomBitmap32* owner);
    ~TCustomBackend() override;
    std::string_view ClassName() const override { return "TCustomBackend"; }

    TColor32* Bits() const { return FBits; }
    TCustomBitmap32* Owner() const { return FOwner; }
    // Fires before the old surface is released, the last moment at which its pixels can still be
    // read.
    TNotifyEvent OnChanging;

    virtual void Clear();
    // The base class answers false, and Assign copies pixels only from a source that is not empty.
    virtual bool Empty() const;
    // Releases the old pixels and allocates new ones on the given size fields.
    virtual void ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth,
                            std::int32_t newHeight, bool clearBuffer);
    // Copies size and pixels of another backend into this one.
    virtual void Assign(TCustomBackend* source);

protected:
    // The bitmap sets FOwner and takes over the event handlers when it attaches or detaches a
    // backend.
    friend class TCustomBitmap32;
    // Call at the end of every constructor of a backend that attaches itself.
    void AttachToOwner();
    virtual void NotifyChanging();
    // Expected to set FBits. The base version does nothing, so a backend with real storage
    // overrides this and ReleaseSurface together.
    virtual void AllocateSurface(std::int32_t newWidth, std::int32_t newHeight, bool clearBuffer);
    virtual void ReleaseSurface();

    // The bitmap keeps its own copy of this pointer and refreshes it on OnChange, so code that
    // replaces the surface must call Changed.
    TColor32* FBits = nullptr;
    // Does not keep the bitmap alive. DetachBackend sets it to null, so a backend kept by another
    // holder can outlast its bitmap.
    TCustomBitmap32* FOwner = nullptr;
};

// Bytes of a pixel buffer, computed in 64 bits; a size whose byte count a
// 32-bit signed count cannot hold is refused with std::bad_alloc.
std::size_t PixelBufferBytes(std::int32_t width, std::int32_t height);

class TCustomBitmap32 : public TCustomMap {
public:
    TCustomBitmap32();
    ~TCustomBitmap32() override;
    // Not copyable, since a member-wise copy would share one backend reference and one pixel
    // pointer between two bitmaps.
    TCustomBitmap32(const TCustomBitmap32&) = delete;
    TCustomBitmap32& operator=(const TCustomBitmap32&) = delete;
    std::string_view ClassName() const override { return "TCustomBitmap32"; }

    using TCustomMap::SetSize;
    bool Empty() const override;
    // Computed from the current size on each call, so after a resize it already describes the new
    // area.
    TRect BoundsRect() const { return {0, 0, FWidth, FHeight}; }

    // Backend.
    TCustomBackend* Backend() const { return FBackend; }
    // Takes over the reference that a new backend is born with and copies the existing pixels into
    // it. Null and the current backend are ignored.
    virtual void SetBackend(TCustomBackend* backend);
    TCustomBackend* ReleaseBackend();
    std::int32_t QueryInterface(const TGUID& iid, void** obj) override;

    // Change notification.
    using TNotifiablePersistent::Changed;
    // Reports the whole bitmap as one changed area, then sends OnChange by way of the overload
    // below.
    void Changed() override;
    virtual void Changed(const TRect& area, std::uint32_t info = AREA_RECT);
    // Sends only OnChange, for changes that touch no pixels and therefore have no area.
    virtual void PropertyChanged();
    // Swaps in the callback until EndMeasuring restores the previous handler. Calls must be
    // paired.
    void BeginMeasuring(TAreaChangedEvent callback);
    void EndMeasuring();
    bool MeasuringMode() const { return FMeasuringMode; }
    TAreaChangedEvent OnAreaChanged;
    TPixelCombineEvent OnPixelCombine;

    // Drawing-mode properties.
    TDrawMode DrawMode() const { return FDrawMode; }
    void SetDrawMode(TDrawMode value);
    TCombineMode CombineMode() const { return FCombineMode; }
    void SetCombineMode(TCombineMode value);
    TWrapMode WrapMode() const { return FWrapMode; }
    void SetWrapMode(TWrapMode value);
    std::uint32_t MasterAlpha() const { return FMasterAlpha; }
    // Stored as given, without limiting it to 0..255; a change is reported like a pixel change.
    void SetMasterAlpha(std::uint32_t value);
    TColor32 OuterColor = 0;
    TColor32 PenColor = 0xFFFFFFFFu;
    float StippleCounter = 0;
    float StippleStep = 1.0f;

    // Resampler (owned).
    TCustomResampler* Resampler() const { return FResampler.get(); }
    // Passes ownership to the bitmap, so the caller must not delete the object afterwards.
    void SetResampler(TCustomResampler* resampler);
    std::string ResamplerClassName() const;
    // An empty or unregistered name is silently ignored.
    void SetResamplerClassName(std::string_view name);

    // Clip rectangle.
    const TRect& ClipRect() const { return FClipRect; }
    // The stored rectangle is cut to the bitmap, so a later ClipRect may differ from the one
    // passed in.
    void SetClipRect(const TRect& value);
    void ResetClipRect();
    bool Clipping() const { return FClipping; }
    const TFixedRect& FixedClipRect() const { return FFixedClipRect; }
    const TRect& ClipRect256() const { return F256ClipRect; }

    // Pixels.
    TColor32* Bits() const { return FBits; }
    // Rows follow each other without gaps: in a bitmap 10 wide, (3, 2) is element 23. There is no
    // bounds check; an x of 10 would silently hit the next row.
    TColor32 Pixel(std::int32_t x, std::int32_t y) const { return FBits[x + y * FWidth]; }
    void SetPixel(std::int32_t x, std::int32_t y, TColor32 value) { FBits[x + y * FWidth] = value; }
    // Reading outside the clip rectangle, not just outside the bitmap, yields OuterColor.
    TColor32 PixelS(std::int32_t x, std::int32_t y) const;
    void SetPixelS(std::int32_t x, std::int32_t y, TColor32 value);
    // Pure pointer arithmetic; a position just past the row is valid only as an end marker, and
    // the bitmap must have pixels.
    TColor32* PixelPtr(std::int32_t x, std::int32_t y) const { return FBits + x + y * FWidth; }
    TColor32* RowPtr(std::int32_t y) const { return FBits + y * FWidth; }
    // Wraps into the clip rectangle, so a clip makes its own content repeat, not the whole
    // bitmap's.
    TColor32 PixelWrapped(std::int32_t x, std::int32_t y) const;
    void SetPixelT(std::int32_t x, std::int32_t y, TColor32 value);
    void SetPixelT(TColor32*& ptr, TColor32 value);
    void SetPixelTS(std::int32_t x, std::int32_t y, TColor32 value);
    TBlendMem* BlendProc() const { return FBlendProc; }
    TWrapProcEx WrapProcHorz() const { return FWrapProcHorz; }
    TWrapProcEx WrapProcVert() const { return FWrapProcVert; }

    // Clearing and filling (X2 and Y2 exclusive).
    void Clear();
    void Clear(TColor32 fillColor);
    void FillRect(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value);
    void FillRectS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value);
    void FillRectS(const TRect& rect, TColor32 value);
    void FillRectT(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value);
    void FillRectTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value);
    void FillRectTS(const TRect& rect, TColor32 value);
    void ResetAlpha();
    void ResetAlpha(std::uint8_t alphaValue);

    // Whole-pixel lines, frames and stipple patterns (Raster_Lines.cpp).
    void HorzLine(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value);
    void HorzLineS(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value);
    void HorzLineT(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value);
    void HorzLineTS(std::int32_t x1, std::int32_t y, std::int32_t x2, TColor32 value);
    void HorzLineTSP(std::int32_t x1, std::int32_t y, std::int32_t x2);
    void VertLine(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value);
    void VertLineS(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value);
    void VertLineT(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value);
    void VertLineTS(std::int32_t x, std::int32_t y1, std::int32_t y2, TColor32 value);
    void VertLineTSP(std::int32_t x, std::int32_t y1, std::int32_t y2);
    void Line(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value, bool l = false);
    void LineS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value, bool l = false);
    void LineT(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value, bool l = false);
    void LineTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value, bool l = false);
    void FrameRectS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value);
    void FrameRectS(const TRect& rect, TColor32 value);
    void FrameRectTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value);
    void FrameRectTS(const TRect& rect, TColor32 value);
    void FrameRectTSP(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
    void RaiseRectTS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, std::int32_t contrast);
    void RaiseRectTS(const TRect& rect, std::int32_t contrast);
    void SetStipple(const TArrayOfColor32& newStipple);
    void SetStipple(std::span<const TColor32> newStipple);
    void AdvanceStippleCounter(float lengthPixels);
    TColor32 GetStippleColor();
    void MoveTo(std::int32_t x, std::int32_t y);
    void LineToS(std::int32_t x, std::int32_t y);
    void LineToTS(std::int32_t x, std::int32_t y);

    // Sub-pixel and anti-aliased lines (Raster_LinesAA.cpp).
    void HorzLineX(TFixed x1, TFixed y, TFixed x2, TColor32 value);
    void HorzLineXS(TFixed x1, TFixed y, TFixed x2, TColor32 value);
    void VertLineX(TFixed x, TFixed y1, TFixed y2, TColor32 value);
    void VertLineXS(TFixed x, TFixed y1, TFixed y2, TColor32 value);
    void LineX(TFixed x1, TFixed y1, TFixed x2, TFixed y2, TColor32 value, bool l = false);
    void LineF(float x1, float y1, float x2, float y2, TColor32 value, bool l = false);
    void LineXS(TFixed x1, TFixed y1, TFixed x2, TFixed y2, TColor32 value, bool l = false);
    void LineFS(float x1, float y1, float x2, float y2, TColor32 value, bool l = false);
    void LineXP(TFixed x1, TFixed y1, TFixed x2, TFixed y2, bool l = false);
    void LineFP(float x1, float y1, float x2, float y2, bool l = false);
    void LineXSP(TFixed x1, TFixed y1, TFixed x2, TFixed y2, bool l = false);
    void LineFSP(float x1, float y1, float x2, float y2, bool l = false);
    void LineA(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value, bool l = false);
    void LineAS(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2, TColor32 value, bool l = false);
    void MoveToX(TFixed x, TFixed y);
    void MoveToF(float x, float y);
    void LineToXS(TFixed x, TFixed y);
    void LineToFS(float x, float y);
    void LineToXSP(TFixed x, TFixed y);
    void LineToFSP(float x, float y);
    void LineToAS(std::int32_t x, std::int32_t y);

    std::int32_t RasterX = 0, RasterY = 0;
    TFixed RasterXF = 0, RasterYF = 0;
    TArrayOfColor32 StipplePattern;

protected:
    // Lets a backend pass the owner's size fields by reference to its ChangeSize.
    friend class TCustomBackend;
    // An empty tag whose only use is to select the constructor below.
    struct TDeferBackend {};
    // Everything of construction but the backend, which the most derived
    // class creates with its CreateDefaultBackend.
    explicit TCustomBitmap32(TDeferBackend);
    // Frees pixels, resampler and backend; run by the most derived destructor.
    void Destroy();

    // Hands the work to the backend and asks for a cleared buffer, so a resize does not keep the
    // old picture.
    void ChangeSize(std::int32_t& width, std::int32_t& height, std::int32_t newWidth,
                    std::int32_t newHeight) override;
    // Runs on each backend change. An override must still refresh FBits and the clip rectangle, or
    // drawing would use the released surface.
    virtual void HandleBackendChange();
    virtual void HandleBackendChanging();
    // A constructor cannot reach an override in a more derived class, which is why each class with
    // its own backend calls this from its own constructor.
    virtual void CreateDefaultBackend();
    virtual void DetachBackend();

    // A raw pointer that stands for one counted reference, given back in DetachBackend.
    TCustomBackend* FBackend = nullptr;
    TColor32* FBits = nullptr;
    // This and the next two fields hold one clip rectangle in whole pixels, 16-bit and 8-bit
    // fractions. SetClipRect writes them together; setting one alone would make drawing methods
    // disagree.
    TRect FClipRect;
    TFixedRect FFixedClipRect;
    TRect F256ClipRect;
    // True when the clip is smaller than the bitmap, which tells Clear that it may not fill the
    // whole buffer.
    bool FClipping = false;
    TDrawMode FDrawMode = dmOpaque;
    TCombineMode FCombineMode = cmBlend;
    TWrapMode FWrapMode = wmClamp;
    std::uint32_t FMasterAlpha = 255;
    // Keeps the regular handler while measuring is on.
    TAreaChangedEvent FOldOnAreaChanged;
    bool FMeasuringMode = false;
    // The type is only declared at this point, so the destructor has to be defined where
    // TCustomResampler is complete.
    std::unique_ptr<TCustomResampler> FResampler;
    TWrapProcEx FWrapProcHorz = nullptr;
    TWrapProcEx FWrapProcVert = nullptr;
    // Follows FCombineMode and is replaced together with it.
    TBlendMem* FBlendProc = nullptr;

private:
    void ChooseWrapProcs();
    bool FDestroyed = false;
};

// ---- samplers ----

class TCustomSampler : public TNotifiablePersistent {
public:
    std::string_view ClassName() const override { return "TCustomSampler"; }
    // A concrete sampler overrides at least one of the three.
    virtual TColor32 GetSampleInt(std::int32_t x, std::int32_t y);
    virtual TColor32 GetSampleFixed(TFixed x, TFixed y);
    virtual TColor32 GetSampleFloat(float x, float y);
    // Called before a run of samples to let a sampler cache what it needs, with FinalizeSampling
    // as its counterpart. Both are optional.
    virtual void PrepareSampling() {}
    virtual void FinalizeSampling() {}
    // False goes together with the infinite rectangle from GetSampleBounds; a sampler that
    // overrides one should override the other.
    virtual bool HasBounds() const { return false; }
    virtual TFloatRect GetSampleBounds() const;
};

// Only pamWrap makes a resampler unbounded, and only pamTransparentEdge enlarges its bounds; the
// other two report the clip rectangle as it is.
enum TPixelAccessMode { pamUnsafe, pamSafe, pamWrap, pamTransparentEdge };

class TCustomResampler : public TCustomSampler {
public:
    // Leaves FBitmap null. The methods here accept that: Changed does nothing and the sample
    // bounds are all zero.
    TCustomResampler() = default;
    // Installs itself as the bitmap's resampler; the bitmap owns it then.
    explicit TCustomResampler(TCustomBitmap32* bitmap);
    std::string_view ClassName() const override { return "TCustomResampler"; }

    TCustomBitmap32* Bitmap() const { return FBitmap; }
    using TCustomSampler::Changed;
    // Forwards to the bitmap rather than firing this object's own OnChange, so listeners should
    // register on the bitmap.
    void Changed() override;
    TPixelAccessMode PixelAccessMode() const { return FPixelAccessMode; }
    void SetPixelAccessMode(TPixelAccessMode value);
    void PrepareSampling() override;
    bool HasBounds() const override;
    TFloatRect GetSampleBounds() const override;
    // Public entry to the protected GetWidth, which a derived class overrides to give its filter
    // width.
    float Width() const { return GetWidth(); }
    // Copies the published settings to another resampler.
    virtual void AssignTo(TCustomResampler& dst) const;
    virtual void Resample(TCustomBitmap32& dst, const TRect& dstRect, const TRect& dstClip, TCustomBitmap32& src,
                          const TRect& srcRect, TDrawMode combineOp, const TPixelCombineEvent& combineCallBack) = 0;

protected:
    virtual float GetWidth() const { return 0; }
    // Not owned; the ownership runs the other way, from bitmap to resampler.
    TCustomBitmap32* FBitmap = nullptr;
    // The clip as of the last PrepareSampling, not a live view.
    TRect FClipRect;
    TPixelAccessMode FPixelAccessMode = pamSafe;
};

// The registered resampler classes, looked up by class name.
struct TResamplerClass {
    // Matched exactly, including case. It should equal the ClassName of the created object, or
    // SetResamplerClassName will not recognise an installed one and builds it again.
    std::string Name;
    // Creates an instance installed on the bitmap and returns it.
    TCustomResampler* (*CreateFor)(TCustomBitmap32& bitmap);
};
void RegisterResampler(const TResamplerClass& cls);
const TResamplerClass* FindResamplerClass(std::string_view name);
void ClearResamplerClasses();

// ---- helpers ----

// Looks up an operating-system colour by index; 0 until a platform sets it.
extern std::uint32_t (*SystemColorLookup)(std::int32_t index);
TColor32 ToColor32(std::int32_t color);
TRect RectFromCoords(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b);
TFixedRect FixedRectFromCoords(TFixed l, TFixed t, TFixed r, TFixed b);
// The top 16 bits of the argument are shifted out, so only -32768..32767 survives: 3 becomes
// 196608, but 65536 becomes 0.
constexpr TFixed IntToFixed(std::int32_t i) { return static_cast<TFixed>(static_cast<std::uint32_t>(i) << 16); }
TRect FixedRectToRect(const TFixedRect& r, int mode);
// Returns false and a zeroed dst for disjoint input.
bool IntersectRects(TRect& dst, const TRect& a, const TRect& b);
bool RectsEqual(const TRect& a, const TRect& b);
// Plain addition without the range limits of WidenArea, so sides plus offset must fit in 32 bits.
TRect ShiftRect(const TRect& r, std::int32_t dx, std::int32_t dy);
// Moves the sides of an area apart by d each, whichever way it is oriented;
// a side stops at the end of the coordinate range.
TRect WidenArea(TRect r, std::int32_t d);
bool RectIsEmpty(const TRect& r);

}  // namespace tolvane::raster
