#include "EClassesNameValues.h"

#include <algorithm>
#include <unordered_map>

#include "EConfig.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// First-level weight of a character: blanks and symbols in the system's
// order, then digits, then letters without case; other characters after.
// Hyphen and apostrophe have none (0).
int PrimaryWeight(char16_t c) noexcept {
    static constexpr char kSymbols[] = " !\"#$%&()*,./:;?@[\\]^_`{|}~+<=>";
    if (c == u'-' || c == u'\'') return 0;
    for (int i = 0; kSymbols[i]; ++i)
        if (c == static_cast<char16_t>(kSymbols[i])) return 1 + i;
    if (c >= u'0' && c <= u'9') return 100 + (c - u'0');
    if (c >= u'a' && c <= u'z') return 200 + (c - u'a');
    if (c >= u'A' && c <= u'Z') return 200 + (c - u'A');
    if (c < 0x20 || c == 0x7F) return 1;  // control characters sort with the blanks
    return 300 + c;
}

struct TIgnored {
    std::size_t Position;  // first-level characters before it
    int Weight;            // apostrophe 1, hyphen 2
};

void Ignored(std::u16string_view s, std::vector<TIgnored>& out) {
    std::size_t position = 0;
    for (char16_t c : s) {
        if (c == u'\'' || c == u'-')
            out.push_back({position, c == u'-' ? 2 : 1});
        else
            ++position;
    }
}

}  // namespace

int CompareListText(std::u16string_view a, std::u16string_view b) noexcept {
    std::size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && PrimaryWeight(a[i]) == 0) ++i;
        while (j < b.size() && PrimaryWeight(b[j]) == 0) ++j;
        if (i == a.size() || j == b.size()) break;
        const int wa = PrimaryWeight(a[i]), wb = PrimaryWeight(b[j]);
        if (wa != wb) return wa < wb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    // Equal at the first level: the hyphens and apostrophes decide. An
    // earlier one weighs more; at the same place a hyphen more than an
    // apostrophe; more of them weigh more.
    try {
        std::vector<TIgnored> ia, ib;
        Ignored(a, ia);
        Ignored(b, ib);
        for (std::size_t k = 0; k < std::min(ia.size(), ib.size()); ++k) {
            if (ia[k].Position != ib[k].Position) return ia[k].Position < ib[k].Position ? 1 : -1;
            if (ia[k].Weight != ib[k].Weight) return ia[k].Weight < ib[k].Weight ? -1 : 1;
        }
        if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
    } catch (...) {
    }
    return 0;
}

// ---- TNameValues ----

std::uint32_t TNameValues::Hash(std::u16string_view name) noexcept {
    // Two steps per character (low byte, then high byte) folded into one:
    // h * 65599^2 + low * 65599 + high, all modulo 2^32.
    constexpr std::uint32_t kPrime = 65599u;
    constexpr std::uint32_t kPrime2 = kPrime * kPrime;
    constexpr std::uint32_t kPrime4 = kPrime2 * kPrime2;
    constexpr std::uint32_t kPrime6 = kPrime4 * kPrime2;
    constexpr std::uint32_t kPrime8 = kPrime4 * kPrime4;
    auto step = [](char16_t c) { return static_cast<std::uint32_t>(c & 0xFF) * kPrime + (c >> 8); };
    std::uint32_t h = 0;
    std::size_t i = 0;
    // Four characters a round keep the multiplications on h apart (the
    // characters' own products do not wait for h).
    for (; i + 3 < name.size(); i += 4)
        h = h * kPrime8 +
            ((step(name[i]) * kPrime6 + step(name[i + 1]) * kPrime4) + (step(name[i + 2]) * kPrime2 + step(name[i + 3])));
    for (; i < name.size(); ++i) h = h * kPrime2 + step(name[i]);
    return h;
}

std::int32_t TNameValues::BinarySearch(std::uint32_t key) const noexcept {
    std::int32_t l = 0, h = Count() - 1;
    std::int32_t m = (l + h) / 2;
    while (l <= h) {
        const std::uint32_t v = FHashes[static_cast<std::size_t>(m)];
        if (v < key) {
            l = m + 1;
        } else if (v > key) {
            h = m - 1;
        } else {
            h = m;
            l = m + 1;
        }
        m = (l + h) / 2;
    }
    return h;
}

void TNameValues::Add(std::u16string name, std::u16string value) {
    const std::uint32_t hash = Hash(name);
    const std::int32_t at = BinarySearch(hash) + 1;
    if (FBucketStarts.empty()) FBucketStarts.resize(kBuckets + 1);
    FList.insert(FList.begin() + at, TNameValuePair{hash, std::move(name), std::move(value)});
    FHashes.insert(FHashes.begin() + at, hash);
    MoveBucketStarts(hash, 1);
}

void TNameValues::Delete(std::int32_t index) {
    if (index < 0 || index >= Count()) throw EListError(u"List index out of bounds (" + Format(u"%d", index) + u")");
    const std::uint32_t hash = FHashes[static_cast<std::size_t>(index)];
    FList.erase(FList.begin() + index);
    FHashes.erase(FHashes.begin() + index);
    MoveBucketStarts(hash, -1);
}

void TNameValues::MoveBucketStarts(std::uint32_t hash, std::int32_t by) noexcept {
    // Every bucket after the hash's own starts one pair later (or earlier).
    for (std::size_t b = (hash >> (32 - kBucketBits)) + 1; b <= kBuckets; ++b)
        FBucketStarts[b] += static_cast<std::uint32_t>(by);
}

TNameValuePair& TNameValues::GetItem(std::int32_t index) {
    if (index < 0 || index >= Count()) throw EListError(u"List index out of bounds (" + Format(u"%d", index) + u")");
    return FList[static_cast<std::size_t>(index)];
}

const TNameValuePair& TNameValues::GetItem(std::int32_t index) const {
    return const_cast<TNameValues*>(this)->GetItem(index);
}

// ---- TNameValueStorage ----

void TNameValueStorage::EndUpdate() {
    const std::int32_t before = FUpdateCount--;
    if (before == 1 && FChanged) Changed();
}

void TNameValueStorage::Changed() {
    if (FChanged && FUpdateCount == 0) {
        FChanged = false;
        if (OnUpdate) OnUpdate(this);
    }
}

std::int32_t TNameValueStorage::IndexOfName(std::u16string_view name) const noexcept {
    // The first pair with the name's hash (what the binary search and the
    // walk back find), then the walk forward among equal hashes.
    const std::uint32_t key = TNameValues::Hash(name);
    const auto& hashes = FData.Hashes();
    const auto& items = FData.Items();
    const std::size_t count = hashes.size();
    for (std::size_t i = static_cast<std::size_t>(FData.FirstAtOrAbove(key)); i < count && hashes[i] == key; ++i)
        if (items[i].Name == name) return static_cast<std::int32_t>(i);
    return -1;
}

std::u16string TNameValueStorage::GetValueByName(std::u16string_view name) const {
    const std::int32_t i = IndexOfName(name);
    return i < 0 ? std::u16string() : FData.GetItem(i).Value;
}

void TNameValueStorage::SetValue(std::u16string_view name, std::u16string_view value) {
    std::int32_t i = IndexOfName(name);
    if (i < 0) {
        FData.Add(std::u16string(name), std::u16string(value));
    } else {
        // Every pair of that name (a loaded text may hold a name twice), so
        // that a later save cannot emit a stale twin.
        const std::uint32_t key = FData.GetItem(i).NameHash;
        for (; i < FData.Count() && FData.GetItem(i).NameHash == key; ++i)
            if (FData.GetItem(i).Name == name) FData.GetItem(i).Value = value;
    }
    FChanged = true;
}

void TNameValueStorage::SetValueAndNotify(std::u16string_view name, std::u16string_view value) {
    SetValue(name, value);
    Changed();
}

// Every twin of the name goes with it (an assigned string list may hold a
// name twice): a twin left behind would be found by the next look-up, so a
// deleted option would come back with its older value in reads and saves.
void TNameValueStorage::Delete(std::int32_t index) {
    const std::u16string name = FData.GetItem(index).Name;
    FData.Delete(index);
    for (std::int32_t i; (i = IndexOfName(name)) >= 0;) FData.Delete(i);
    FChanged = true;
    Changed();
}

void TNameValueStorage::DeleteName(std::u16string_view name) {
    const std::int32_t i = IndexOfName(name);
    if (i >= 0) Delete(i);
}

void TNameValueStorage::Clear() {
    FData.Clear();
    FChanged = true;
    Changed();
}

std::u16string TNameValueStorage::Text() const {
    std::vector<std::u16string> lines;
    lines.reserve(FData.Items().size());
    for (const auto& pair : FData.Items()) lines.push_back(pair.Name + u"=" + EscapeConfigValue(pair.Value));
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::u16string& a, const std::u16string& b) { return CompareListText(a, b) < 0; });
    std::u16string text;
    for (const auto& line : lines) {
        text += line;
        text += u"\r\n";
    }
    return text;
}

namespace {
// Calls Line for every line of Text (CR LF, CR or LF ends one).
template <class F>
void ForEachLine(std::u16string_view text, F&& line) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
        line(text.substr(start, end - start));
        if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
        start = end + 1;
    }
}
}  // namespace

void TNameValueStorage::SetText(std::u16string_view text) {
    TStorageUpdate update(*this);
    Clear();
    ForEachLine(text, [this](std::u16string_view line) {
        const auto eq = line.find(u'=');
        if (eq == std::u16string_view::npos) return;
        SetValueAndNotify(line.substr(0, eq), UnescapeConfigValue(line.substr(eq + 1)));
    });
}

void TNameValueStorage::Assign(const TObject* source) {
    TStorageUpdate update(*this);
    FChanged = true;
    if (!source) {
        Clear();
    } else if (auto* store = dynamic_cast<const TNameValueStorage*>(source)) {
        if (store == this) return;
        Clear();
        FData.Reserve(store->FData.Items().size());
        for (const auto& pair : store->FData.Items()) FData.Add(pair.Name, pair.Value);
        FChanged = true;
    } else if (auto* list = dynamic_cast<const TStringsLowLevel*>(source)) {
        auto& lines = const_cast<TStringsLowLevel&>(*list);
        Clear();
        FData.Reserve(static_cast<std::size_t>(lines.Count()) + 1);
        for (std::int32_t i = 0; i < lines.Count(); ++i) {
            const UnicodeString line = lines.Get(i);
            const std::u16string_view view = line;
            const auto eq = view.find(u'=');
            if (eq == std::u16string_view::npos) continue;
            FData.Add(std::u16string(view.substr(0, eq)), UnescapeConfigValue(view.substr(eq + 1)));
        }
        FChanged = true;
    } else {
        TInterfacedPersistent::Assign(source);
    }
}

void TNameValueStorage::AssignTo(TObject& dest) const {
    if (auto* store = dynamic_cast<TNameValueStorage*>(&dest)) {
        if (store == this) return;
        TStorageUpdate update(*store);
        store->Clear();
        store->FData.Reserve(FData.Items().size());
        for (const auto& pair : FData.Items()) store->FData.Add(pair.Name, pair.Value);
        store->FChanged = true;
    } else if (auto* list = dynamic_cast<TStringsLowLevel*>(&dest)) {
        // One line per name compared without case (ASCII letters folded):
        // a later pair replaces the line of an earlier one.
        std::vector<std::u16string> sorted;
        std::unordered_map<std::u16string, std::size_t> lineOf;
        for (const auto& pair : FData.Items()) {
            std::u16string folded = pair.Name;
            for (char16_t& c : folded)
                if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
            std::u16string line = pair.Name + u"=" + EscapeConfigValue(pair.Value);
            const auto [it, added] = lineOf.emplace(std::move(folded), sorted.size());
            if (added)
                sorted.push_back(std::move(line));
            else
                sorted[it->second] = std::move(line);
        }
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const std::u16string& a, const std::u16string& b) { return CompareListText(a, b) < 0; });
        list->BeginUpdate();
        list->Clear();
        for (const auto& line : sorted) list->Add(line);
        list->EndUpdate();
    } else {
        TInterfacedPersistent::AssignTo(dest);
    }
}

}  // namespace tolvane::errorreport
