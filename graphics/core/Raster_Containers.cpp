/*
 * Implements a hash map keyed by pointer, a growable array of rectangles, a list of class
 * references and a copier that matches properties by name. In the map, insertion, removal and
 * lookup share one search that picks a bucket from the key and scans it, while the iterator walks
 * the buckets directly. The rectangle list owns its buffer and replaces it in a single method. Map
 * and rectangle list both hand out pointers into their own storage, which hold only until an
 * insertion, removal or capacity change moves the entries.
 */
#include "Raster_Containers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tolvane::raster {

// ---- TPointerMap ----

TPointerMap::~TPointerMap() { Clear(); }

// Sets bucketIndex even on a miss, and Add relies on that to know where the new entry goes.
// itemIndex is written only on a hit.
bool TPointerMap::Locate(const void* item, std::int32_t& bucketIndex, std::int32_t& itemIndex) const {
    bucketIndex = BucketOf(item);
    const TPointerBucket& b = FBuckets[bucketIndex];
    for (std::int32_t i = 0; i < b.Count; ++i)
        if (b.Items[i].Item == item) {
            itemIndex = i;
            return true;
        }
    return false;
}

// A key already present keeps its old data: newData is ignored, isNew becomes false and the caller
// gets the address of the existing data to change it there.
PPData TPointerMap::Add(void* newItem, void* newData, bool& isNew) {
    std::int32_t bi = 0, ii = 0;
    if (Locate(newItem, bi, ii)) {
        isNew = false;
        return &FBuckets[bi].Items[ii].Data;
    }
    TPointerBucket& b = FBuckets[bi];
    const std::int32_t length = static_cast<std::int32_t>(b.Items.size());
    if (b.Count == length) {
        // Items.size() is the bucket's capacity and Count its used part. From empty a bucket grows
        // to 4, 8, 12, 28, 44, 60, 76 and then by a quarter, to 95.
        const std::int32_t delta = length > 64 ? length / 4 : length > 8 ? 16 : 4;
        b.Items.resize(length + delta);
    }
    b.Items[b.Count] = {newItem, newData};
    PPData result = &b.Items[b.Count].Data;
    ++b.Count;
    ++FCount;
    isNew = true;
    return result;
}

PPData TPointerMap::Add(void* newItem) {
    bool isNew = false;
    return Add(newItem, nullptr, isNew);
}
PPData TPointerMap::Add(void* newItem, bool& isNew) { return Add(newItem, nullptr, isNew); }
PPData TPointerMap::Add(void* newItem, void* newData) {
    bool isNew = false;
    return Add(newItem, newData, isNew);
}

void* TPointerMap::Remove(void* item) {
    std::int32_t bi = 0, ii = 0;
    if (!Locate(item, bi, ii)) return nullptr;
    return DeleteEntry(bi, ii);
}

void* TPointerMap::DeleteEntry(std::int32_t bucketIndex, std::int32_t itemIndex) {
    TPointerBucket& b = FBuckets[bucketIndex];
    void* data = b.Items[itemIndex].Data;
    // Clear zeroes FCount before its loop, so its calls return here and leave Clear itself to
    // empty the bucket.
    if (FCount == 0) return data;
    --b.Count;
    if (b.Count == 0) {
        b.Items.clear();
        b.Items.shrink_to_fit();
    } else {
        // Count is already reduced, so Items[i + 1] reaches the former last entry and no further.
        // Closing the gap keeps the order of the rest.
        for (std::int32_t i = itemIndex; i < b.Count; ++i) b.Items[i] = b.Items[i + 1];
    }
    --FCount;
    return data;
}

void TPointerMap::Clear() {
    FCount = 0;
    for (std::int32_t bi = 0; bi < 256; ++bi) {
        TPointerBucket& b = FBuckets[bi];
        for (std::int32_t ii = b.Count - 1; ii >= 0; --ii) DeleteEntry(bi, ii);
        b.Count = 0;
        b.Items.clear();
        b.Items.shrink_to_fit();
    }
}

bool TPointerMap::Contains(void* item) const {
    std::int32_t bi = 0, ii = 0;
    return Locate(item, bi, ii);
}

// Hands back the address of the stored data, so writing through it changes the map. On a miss data
// is left as it was.
bool TPointerMap::Find(void* item, PPData& data) {
    std::int32_t bi = 0, ii = 0;
    if (!Locate(item, bi, ii)) return false;
    data = &FBuckets[bi].Items[ii].Data;
    return true;
}

// Throws EListError for an absent key, so a stored null can be told from a missing entry, which
// the null result of Remove cannot do.
void* TPointerMap::DataOf(void* item) const {
    std::int32_t bi = 0, ii = 0;
    if (!Locate(item, bi, ii)) {
        char text[64];
        std::snprintf(text, sizeof text, "Eintrag nicht gefunden ($0%llX)",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(item)));
        throw EListError(text);
    }
    return FBuckets[bi].Items[ii].Data;
}

// ---- TPointerMapIterator ----

bool TPointerMapIterator::Next() {
    // Buckets are visited upwards but the entries in each downwards: a bucket of three yields 2,
    // 1, 0. Removing the entry just returned therefore shifts only entries already visited.
    if (FCurItemIndex > 0) {
        --FCurItemIndex;
    } else {
        FCurItemIndex = -1;
        while (FCurBucketIndex < 255) {
            ++FCurBucketIndex;
            if (FSrcPointerMap->FBuckets[FCurBucketIndex].Count > 0) {
                FCurItemIndex = FSrcPointerMap->FBuckets[FCurBucketIndex].Count - 1;
                break;
            }
        }
        // The bucket index stays at 255, so further calls also return false; FItem and FData keep
        // the last entry.
        if (FCurItemIndex < 0) return false;
    }
    const TPointerBucketItem& e = FSrcPointerMap->FBuckets[FCurBucketIndex].Items[FCurItemIndex];
    FItem = e.Item;
    FData = e.Data;
    return true;
}

// ---- TRectList ----

TRectList::~TRectList() {
    // The count must drop first, because SetRectCapacity refuses to go below it and would keep the
    // buffer.
    FCount = 0;
    SetRectCapacity(0);
}

void TRectList::GrowRectList() {
    // Starting from 0 the capacity runs 8, 16, 48, 80, 112, 144, then grows by a quarter to 180.
    const std::int32_t delta = FCapacity > 128 ? FCapacity / 4 : FCapacity > 8 ? 32 : 8;
    SetRectCapacity(FCapacity + delta);
}

// Reallocates to exactly value slots, or to FCount if value is smaller, so no rectangle in use is
// lost. Pointers from RectItem into the old buffer become invalid.
void TRectList::SetRectCapacity(std::int32_t value) {
    if (value == FCapacity) return;
    if (value < FCount) value = FCount;
    std::unique_ptr<TRect[]> list;
    if (value > 0) {
        list = std::make_unique<TRect[]>(value);
        std::copy(FList.get(), FList.get() + FCount, list.get());
    }
    FList = std::move(list);
    FCapacity = value;
}

void TRectList::SetRectCount(std::int32_t value) {
    if (value < 0) value = 0;
    if (value > FCapacity) SetRectCapacity(value);
    // Slots beyond the count may still hold deleted rectangles, so they are reset before they come
    // into use. Shrinking leaves the capacity alone.
    if (value > FCount) std::fill(FList.get() + FCount, FList.get() + value, TRect{});
    FCount = value;
}

std::int32_t TRectList::Add(const TRect& rect) {
    if (FCount == FCapacity) GrowRectList();
    FList[FCount] = rect;
    return FCount++;
}

void TRectList::Insert(std::int32_t index, const TRect& rect) {
    if (FCount == FCapacity) GrowRectList();
    // The ranges overlap and move up by one, so the copy must run from the end. An index equal to
    // FCount appends; the index is not checked.
    std::copy_backward(FList.get() + index, FList.get() + FCount, FList.get() + FCount + 1);
    FList[index] = rect;
    ++FCount;
}

void TRectList::Delete(std::int32_t index) {
    --FCount;
    // FCount is already the new count: deleting index 1 of 5 moves slots 2 to 4 down to 1 to 3.
    std::copy(FList.get() + index + 1, FList.get() + FCount + 1, FList.get() + index);
}

void TRectList::Exchange(std::int32_t index1, std::int32_t index2) { std::swap(FList[index1], FList[index2]); }

void TRectList::Move(std::int32_t curIndex, std::int32_t newIndex) {
    if (curIndex == newIndex) return;
    // A copy is needed because Delete overwrites the slot. newIndex counts after the removal:
    // moving 0 to 2 in A B C D gives B C A D. The freed slot means Insert never has to grow here.
    const TRect r = FList[curIndex];
    Delete(curIndex);
    Insert(newIndex, r);
}

std::int32_t TRectList::IndexOf(const TRect& rect) const {
    for (std::int32_t i = 0; i < FCount; ++i)
        if (FList[i] == rect) return i;
    return -1;
}

// Removes only the first equal rectangle and returns the index it had, or -1 if there was none.
std::int32_t TRectList::Remove(const TRect& rect) {
    const std::int32_t i = IndexOf(rect);
    if (i >= 0) Delete(i);
    return i;
}

TRect* TRectList::RectItem(std::int32_t index) {
    if (index < 0 || index >= FCount) return nullptr;
    return &FList[index];
}

void TRectList::Clear() {
    FCount = 0;
    // Leaves room for 10 rectangles instead of freeing the buffer; if the capacity is already 10,
    // the same buffer stays.
    SetRectCapacity(10);
}

// ---- TClassList ----

std::int32_t TClassList::Add(const TClassRef* cls) {
    FItems.push_back(cls);
    return Count() - 1;
}

void TClassList::Insert(std::int32_t index, const TClassRef* cls) { FItems.insert(FItems.begin() + index, cls); }

std::int32_t TClassList::IndexOf(const TClassRef* cls) const {
    auto it = std::find(FItems.begin(), FItems.end(), cls);
    return it == FItems.end() ? -1 : static_cast<std::int32_t>(it - FItems.begin());
}

std::int32_t TClassList::Remove(const TClassRef* cls) {
    const std::int32_t i = IndexOf(cls);
    if (i >= 0) FItems.erase(FItems.begin() + i);
    return i;
}

// Returns the class if it was listed and nullptr if not, where Remove reports the index. Both drop
// only the pointer, not the class it refers to.
const TClassRef* TClassList::Extract(const TClassRef* cls) {
    const std::int32_t i = IndexOf(cls);
    if (i < 0) return nullptr;
    FItems.erase(FItems.begin() + i);
    return cls;
}

// With duplicate names the earliest entry wins.
const TClassRef* TClassList::Find(std::string_view className) const {
    for (const TClassRef* c : FItems)
        if (c->Name == className) return c;
    return nullptr;
}

// Appends to strings without clearing what the caller already has in it.
void TClassList::GetClassNames(std::vector<std::string>& strings) const {
    for (const TClassRef* c : FItems) strings.emplace_back(c->Name);
}

// ---- published properties ----

void CopyPublishedProperties(const IPublishedProperties& source, IPublishedProperties& dest) {
    const auto destProps = dest.PublishedProperties();
    // Values are set in the source's order, and a source property with no namesake in dest is
    // skipped. Names alone decide the match, and the first one found is used.
    for (const TPublishedProperty& p : source.PublishedProperties()) {
        for (const TPublishedProperty& d : destProps)
            if (d.Name == p.Name) {
                d.Set(&dest, p.Get(&source));
                break;
            }
    }
}

}  // namespace tolvane::raster
