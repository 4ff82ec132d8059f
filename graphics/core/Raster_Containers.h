// Containers of the graphics library: a map keyed by object address, a
// growable rectangle list, a list of classes searchable by name and the
// copying of published properties.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Raster.h"

namespace tolvane::raster {

using tolvane::EListError;

using PPData = void**;

struct TPointerBucketItem {
    void* Item = nullptr;
    void* Data = nullptr;
};
struct TPointerBucket {
    // Only the first Count entries of Items are in use, so a scan has to stop here and not at
    // Items.size().
    std::int32_t Count = 0;
    std::vector<TPointerBucketItem> Items;  // may be longer than Count
};

// A hash table from address to data pointer, with the buckets picked by BucketOf. Deleting the
// copy operations also suppresses the implicit moves, so a map is handed around by reference or
// pointer.
class TPointerMap {
public:
    TPointerMap() = default;
    TPointerMap(const TPointerMap&) = delete;
    TPointerMap& operator=(const TPointerMap&) = delete;
    virtual ~TPointerMap();

    PPData Add(void* newItem, void* newData, bool& isNew);
    PPData Add(void* newItem);
    PPData Add(void* newItem, bool& isNew);
    PPData Add(void* newItem, void* newData);
    void* Remove(void* item);
    void Clear();
    bool Contains(void* item) const;
    bool Find(void* item, PPData& data);
    void* DataOf(void* item) const;
    std::int32_t Count() const { return FCount; }

    // Bits 8 to 15 of the address choose the bucket, so addresses that differ only in their low 8
    // bits share one. For example, 0x12345 shifted right by 8 is 0x123, and its low byte 0x23
    // gives bucket 35.
    static std::int32_t BucketOf(const void* item) {
        return static_cast<std::int32_t>((reinterpret_cast<std::uintptr_t>(item) >> 8) & 255);
    }

protected:
    friend class TPointerMapIterator;
    virtual void* DeleteEntry(std::int32_t bucketIndex, std::int32_t itemIndex);
    bool Locate(const void* item, std::int32_t& bucketIndex, std::int32_t& itemIndex) const;

    // The length has to match the mask in BucketOf, whose results run from 0 to 255.
    TPointerBucket FBuckets[256];
    std::int32_t FCount = 0;
};

// Holds a plain pointer to the map, so the map has to outlive the iterator. Until Next is first
// called both indices are -1 and Item() and Data() return null.
class TPointerMapIterator {
public:
    explicit TPointerMapIterator(const TPointerMap& src) : FSrcPointerMap(&src) {}
    bool Next();
    void* Item() const { return FItem; }
    void* Data() const { return FData; }

private:
    const TPointerMap* FSrcPointerMap;
    void* FItem = nullptr;
    void* FData = nullptr;
    std::int32_t FCurBucketIndex = -1;
    std::int32_t FCurItemIndex = -1;
};

class TRectList {
public:
    TRectList() = default;
    TRectList(const TRectList&) = delete;
    TRectList& operator=(const TRectList&) = delete;
    virtual ~TRectList();

    std::int32_t Add(const TRect& rect);
    void Insert(std::int32_t index, const TRect& rect);
    void Delete(std::int32_t index);
    void Exchange(std::int32_t index1, std::int32_t index2);
    void Move(std::int32_t curIndex, std::int32_t newIndex);
    std::int32_t IndexOf(const TRect& rect) const;
    std::int32_t Remove(const TRect& rect);
    TRect* RectItem(std::int32_t index);
    // The index is not checked here; callers keep it within 0 to Count() - 1.
    const TRect& operator[](std::int32_t index) const { return FList[index]; }
    virtual void Clear();

    std::int32_t Count() const { return FCount; }
    void SetRectCount(std::int32_t value);
    std::int32_t Capacity() const { return FCapacity; }
    void SetRectCapacity(std::int32_t value);

protected:
    virtual void GrowRectList();

private:
    // Owns the array. A unique_ptr does not know the array's length, which is why FCapacity is
    // kept beside it.
    std::unique_ptr<TRect[]> FList;
    std::int32_t FCount = 0;
    std::int32_t FCapacity = 0;
};

// A class reference: its name and whatever the registry keeps beside it.
struct TClassRef {
    // A view only: the characters of the name have to outlive the class reference.
    std::string_view Name;
};

class TClassList {
public:
    std::int32_t Add(const TClassRef* cls);
    void Insert(std::int32_t index, const TClassRef* cls);
    std::int32_t Remove(const TClassRef* cls);
    const TClassRef* Extract(const TClassRef* cls);
    std::int32_t IndexOf(const TClassRef* cls) const;
    // First and Last return null for an empty list, whereas operator[] needs an index from 0 to
    // Count() - 1.
    const TClassRef* First() const { return FItems.empty() ? nullptr : FItems.front(); }
    const TClassRef* Last() const { return FItems.empty() ? nullptr : FItems.back(); }
    const TClassRef* Find(std::string_view className) const;
    void GetClassNames(std::vector<std::string>& strings) const;
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    const TClassRef* operator[](std::int32_t i) const { return FItems[i]; }

private:
    // The list does not own the class references; destroying it leaves them alone, and they have
    // to outlive their entries.
    std::vector<const TClassRef*> FItems;
};

// Published properties of an object, in declaration order.
using TPropertyValue = std::variant<std::int32_t, float, std::string>;
class IPublishedProperties;
// Get and Set are plain function pointers that are handed the object, so an entry carries no
// instance state.
struct TPublishedProperty {
    std::string_view Name;
    TPropertyValue (*Get)(const IPublishedProperties* object);
    void (*Set)(IPublishedProperties* object, const TPropertyValue& value);
};
class IPublishedProperties {
public:
    virtual std::vector<TPublishedProperty> PublishedProperties() const = 0;

protected:
    // Protected and not virtual: an object cannot be deleted through this interface, only through
    // its own type.
    ~IPublishedProperties() = default;
};

// Copies every published property of Source to the same-named property of
// Dest (properties Dest does not have are skipped).
void CopyPublishedProperties(const IPublishedProperties& source, IPublishedProperties& dest);

}  // namespace tolvane::raster
