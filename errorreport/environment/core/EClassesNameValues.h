// The name/value store of the module options (unit EClasses): every option
// of a module is one pair of text, kept in an array sorted by a hash of the
// name so that the option accessors find a key with one hash and a binary
// search. The store has a text form (one escaped name=value line per pair,
// sorted as the system's string lists sort), converts to and from string
// lists and other stores, and tells its owner once per batch of changes.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "EClassesBase.h"
#include "ELowLevelClasses.h"

namespace tolvane::errorreport {

// The order of the system's string lists for ASCII text, the same in both
// builds: CompareStringW of the user's default locale with NORM_IGNORECASE.
// Hyphen and apostrophe count only when all else is equal; blanks and
// symbols come before digits, digits before letters, letters without case.
// -1, 0 or 1.
int CompareListText(std::u16string_view a, std::u16string_view b) noexcept;

struct TNameValuePair {
    std::uint32_t NameHash = 0;
    std::u16string Name;
    std::u16string Value;
};

// The sorted pairs.
class TNameValues : public TObject {
    TOLVANE_CLASS(TNameValues, TObject)

public:
    // h := byte + h * 65599 over the UTF-16LE bytes of Name.
    static std::uint32_t Hash(std::u16string_view name) noexcept;
    // A pair with hash Key when there is one; else the last pair with a
    // smaller hash, -1 when none.
    std::int32_t BinarySearch(std::uint32_t key) const noexcept;
    // The first pair whose hash is Key or larger (Count() when none), found
    // in the bucket of the hash's top bits: a few compares, no search over
    // the whole array.
    std::int32_t FirstAtOrAbove(std::uint32_t key) const noexcept {
        if (FBucketStarts.empty()) return 0;
        const std::size_t bucket = key >> (32 - kBucketBits);
        std::uint32_t i = FBucketStarts[bucket];
        const std::uint32_t end = FBucketStarts[bucket + 1];
        while (i < end && FHashes[i] < key) ++i;
        return static_cast<std::int32_t>(i);
    }
    // Inserts after BinarySearch(hash); no look for an existing name.
    void Add(std::u16string name, std::u16string value);
    void Delete(std::int32_t index);
    void Clear() noexcept {
        FList.clear();
        FHashes.clear();
        FBucketStarts.clear();
    }
    void Reserve(std::size_t capacity) {
        FList.reserve(capacity);
        FHashes.reserve(capacity);
    }
    std::int32_t Count() const noexcept { return static_cast<std::int32_t>(FList.size()); }
    TNameValuePair& GetItem(std::int32_t index);
    const TNameValuePair& GetItem(std::int32_t index) const;
    // The pairs in array order (for the copying routines).
    const std::vector<TNameValuePair>& Items() const noexcept { return FList; }
    // The hashes in array order (the search reads these alone: they fit a
    // few cache lines where the pairs would not).
    const std::vector<std::uint32_t>& Hashes() const noexcept { return FHashes; }

private:
    // The hashes' top bits name a bucket; the buckets' starts (the number of
    // pairs in the buckets before each, one more entry for the end) change
    // with every insertion and deletion. Empty while the array was never
    // filled.
    static constexpr unsigned kBucketBits = 10;
    static constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
    void MoveBucketStarts(std::uint32_t hash, std::int32_t by) noexcept;

    std::vector<TNameValuePair> FList;
    std::vector<std::uint32_t> FHashes;
    std::vector<std::uint32_t> FBucketStarts;
};

class TNameValueStorage : public TInterfacedPersistent {
    TOLVANE_CLASS(TNameValueStorage, TInterfacedPersistent)

public:
    TNameValueStorage() = default;

    void BeginUpdate() noexcept { ++FUpdateCount; }
    void EndUpdate();
    // Notifies the owner when a change is pending and no update is open.
    void Changed();

    std::int32_t IndexOfName(std::u16string_view name) const noexcept;
    std::u16string GetValueByName(std::u16string_view name) const;
    const std::u16string& GetName(std::int32_t index) const { return FData.GetItem(index).Name; }
    const std::u16string& GetValue(std::int32_t index) const { return FData.GetItem(index).Value; }
    // Sets the value of every pair of that name, or adds one; no notification.
    void SetValue(std::u16string_view name, std::u16string_view value);
    void SetValueAndNotify(std::u16string_view name, std::u16string_view value);
    // Removes the pair at Index and every other pair of the same name.
    void Delete(std::int32_t index);
    // Removes every pair named Name (nothing when absent).
    void DeleteName(std::u16string_view name);
    void Clear();
    std::int32_t Count() const noexcept { return FData.Count(); }

    // One escaped name=value line per pair, sorted by CompareListText,
    // each ended by CR LF.
    std::u16string Text() const;
    // Clears and takes every line with "=" (a later line replaces an
    // earlier one); notifies once.
    void SetText(std::u16string_view text);

    // Nil (clear), a store (same order) or a string list (names given twice
    // stored twice); other sources raise the assignment error. Notifies once.
    void Assign(const TObject* source) override;

    TNotifyEvent OnUpdate;
    bool ChangePending() const noexcept { return FChanged; }
    void SetChangePending(bool value) noexcept { FChanged = value; }
    std::int32_t UpdateCount() const noexcept { return FUpdateCount; }
    const TNameValues& Data() const noexcept { return FData; }

protected:
    // A store (cleared and filled inside its own update, so its owner hears
    // of the copy once, after it) or a string list (one line per name,
    // compared without case; sorted).
    void AssignTo(TObject& dest) const override;

private:
    TNameValues FData;
    std::int32_t FUpdateCount = 0;
    bool FChanged = false;
};

// An update of a store, closed by the destructor.
class TStorageUpdate {
public:
    explicit TStorageUpdate(TNameValueStorage& storage)
        : FStorage(storage), FUncaught(std::uncaught_exceptions()) {
        FStorage.BeginUpdate();
    }
    // The closing notification may raise (a bad version in the store),
    // except while another exception is already on its way.
    ~TStorageUpdate() noexcept(false) {
        if (std::uncaught_exceptions() > FUncaught) {
            try {
                FStorage.EndUpdate();
            } catch (...) {
            }
        } else {
            FStorage.EndUpdate();
        }
    }
    TStorageUpdate(const TStorageUpdate&) = delete;
    TStorageUpdate& operator=(const TStorageUpdate&) = delete;

private:
    TNameValueStorage& FStorage;
    int FUncaught;
};

}  // namespace tolvane::errorreport
