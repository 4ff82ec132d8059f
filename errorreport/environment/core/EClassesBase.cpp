/*
 * Gives the library's reference-counted objects a checked life: TCheckedLifeTime holds one atomic
 * count and a debug name, and both object bases pass their references and frees through it. The
 * count starts at 1, AfterConstruction takes it to 0, references move it up and down, and
 * BeforeDestruction marks it -1, so construction must be ended before a free can succeed. Beside
 * that, formatters cache their lines until Changed, and the function list owns its records. The
 * list of live names exists only between EClassesStart and EClassesStop.
 */
#include "EClassesBase.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "EEncoding.h"
#include "EInfoFormat.h"
#include "EPChars.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

void RaiseAssignError(const TObject* source, const TObject& dest) {
    const std::string from = source ? std::string(source->ClassName()) : std::string("nil");
    throw EConvertError("Cannot assign a " + from + " to a " + std::string(dest.ClassName()));
}

void TCheckedLifeTime::SetName(std::u16string_view text) noexcept {
    FName = TDebugName{};
    std::string ansi;
    try {
        ansi = TextToAnsi(text);
    } catch (...) {
        ansi.clear();
    }
    // Cuts at 99 bytes, not characters. View goes by Length alone, so no terminating zero is kept.
    FName.Length = static_cast<std::uint8_t>(std::min(ansi.size(), TDebugName::kMaxLength));
    std::memcpy(FName.Chars, ansi.data(), FName.Length);
}

void TCheckedLifeTime::SetDefaultName(const void* object, std::string_view className) noexcept {
    try {
        SetName(u"[$" + PointerToHex(reinterpret_cast<std::uintptr_t>(object)) + u"] " + Utf8ToUtf16(className));
    } catch (...) {
        FName = TDebugName{};
    }
}

std::int32_t TCheckedLifeTime::RefCount() const noexcept { return std::max(FRefCount.load(), 0); }

static std::u16string NameText(const TDebugName& name) { return Utf8ToUtf16(name.View()); }

void TCheckedLifeTime::BeforeDestruction() {
    // A free must find exactly 0 here. A count of 1 means either a held reference or an object
    // whose AfterConstruction has not run, and the message reports both alike.
    const std::int32_t count = FRefCount.load();
    if (count < 0)
        throw ECheckedInterfacedObjectDoubleFreeError(
            Format(u"Attempt to double-free already deleted object %s", NameText(FName)));
    if (count != 0)
        throw ECheckedInterfacedObjectDeleteError(
            Format(u"Attempt to free object %s while holding active interface reference to it; reference counter: %d",
                   NameText(FName), count));
    FRefCount.store(-1);
}

std::int32_t TCheckedLifeTime::AddRef() {
    std::int32_t count = FRefCount.load();
    // A failed exchange loads the current count, so the negative test runs again before each
    // attempt and a destroyed object cannot be raised from -1 to 0.
    do {
        if (count < 0)
            throw ECheckedInterfacedObjectUseDeletedError(
                Format(u"Attempt to use already deleted object %s", NameText(FName)));
    } while (!FRefCount.compare_exchange_weak(count, count + 1));
    return count + 1;
}

// ---- TInterfacedPersistent ----

void TInterfacedPersistent::Assign(const TObject* source) {
    if (auto* persistent = dynamic_cast<const TInterfacedPersistent*>(source)) {
        persistent->AssignTo(*this);
        return;
    }
    RaiseAssignError(source, *this);
}

void TInterfacedPersistent::AssignTo(TObject& dest) const { RaiseAssignError(this, dest); }

void CallAssignTo(const TInterfacedPersistent& source, TObject& dest) { source.AssignTo(dest); }

std::int32_t TInterfacedPersistent::QueryInterface(const TGUID& iid, void** obj) {
    if (iid == IID_IInterface) {
        // The reference handed out belongs to the caller, who must end it with _Release.
        _AddRef();
        *obj = static_cast<IInterface*>(this);
        return 0;
    }
    *obj = nullptr;
    return kE_NOINTERFACE;
}

std::int32_t TInterfacedPersistent::_Release() {
    // The count is kept in a local because the object is gone after Free. An owner from
    // CreateObject holds no reference, so one _AddRef and _Release pair on its object goes 0, 1, 0
    // and destroys it.
    const std::int32_t count = FLife.Release();
    if (count == 0) Free(this);
    return count;
}

void TInterfacedPersistent::AfterConstruction() {
    if (!FNamed) FLife.SetDefaultName(this, ClassName());
    FLife.AfterConstruction();
}

void TInterfacedPersistent::BeforeDestruction() { FLife.BeforeDestruction(); }

void TInterfacedPersistent::Free(TInterfacedPersistent* object) {
    if (!object) return;
    object->BeforeDestruction();
    delete object;
}

// ---- TCheckedInterfacedObject ----

std::int32_t TCheckedInterfacedObject::QueryInterface(const TGUID& iid, void** obj) {
    if (iid == IID_IInterface) {
        _AddRef();
        *obj = static_cast<IInterface*>(this);
        return 0;
    }
    *obj = nullptr;
    return kE_NOINTERFACE;
}

std::int32_t TCheckedInterfacedObject::_Release() {
    const std::int32_t count = FLife.Release();
    if (count == 0) Free(this);
    return count;
}

void TCheckedInterfacedObject::AfterConstruction() {
    FLife.SetDefaultName(this, ClassName());
    FLife.AfterConstruction();
}

void TCheckedInterfacedObject::Free(TCheckedInterfacedObject* object) {
    if (!object) return;
    object->BeforeDestruction();
    delete object;
}

// ---- the unit's list of live checked objects ----

namespace {
// Both pointers are empty until EClassesStart and after EClassesStop; adding and removing names
// then does nothing.
struct TLiveObjects {
    std::unique_ptr<std::recursive_mutex> Lock;
    std::unique_ptr<std::vector<std::string>> Names;
};
TLiveObjects& LiveObjects() {
    static TLiveObjects live;
    return live;
}
}  // namespace

void EClassesStart() {
    auto& live = LiveObjects();
    live.Lock = std::make_unique<std::recursive_mutex>();
    live.Names = std::make_unique<std::vector<std::string>>();
}

void EClassesStop() {
    auto& live = LiveObjects();
    if (live.Lock) {
        // Waits for a thread that holds the lock to leave before the mutex is destroyed.
        live.Lock->lock();
        live.Lock->unlock();
        live.Lock.reset();
    }
    if (live.Names && !live.Names->empty()) {
        std::string names;
        for (const auto& name : *live.Names) names += name + "\r\n";
        // The list is dropped before the throw, so a stop that fails has still cleared both
        // pointers.
        live.Names.reset();
        if (names.size() > 512) names = names.substr(0, 512) + "...";
        throw EEmberLogGeneralError(u"Unable to remove these objects:" + AnsiToText(names));
    }
    live.Names.reset();
}

void AddLiveCheckedObject(const TDebugName& name) {
    auto& live = LiveObjects();
    if (!live.Lock || !live.Names) return;
    std::lock_guard guard(*live.Lock);
    live.Names->emplace_back(name.View());
}

void RemoveLiveCheckedObject(const TDebugName& name) {
    auto& live = LiveObjects();
    if (!live.Lock || !live.Names) return;
    std::lock_guard guard(*live.Lock);
    auto it = std::find(live.Names->begin(), live.Names->end(), name.View());
    if (it != live.Names->end()) live.Names->erase(it);
}

// ---- TBaseFormatter ----

void TBaseFormatter::Assign(const TObject* source) {
    // Other sources go to the base, which asks the source's AssignTo; when that raises, Changed is
    // not reached and the cached lines stay.
    if (source && !dynamic_cast<const TBaseFormatter*>(source) && !source->ClassInfo().InheritsFrom("TEmberModuleOptions"))
        TInterfacedPersistent::Assign(source);
    Changed();
}

void TBaseFormatter::Changed() {
    FModified = true;
    FCalculated = false;
    FStr.reset();
}

std::u16string TBaseFormatter::Text() {
    TStringListLowLevel& lines = GetAsStrings();
    std::u16string text;
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        text += lines.Get(i).view();
        text += u"\r\n";
    }
    return text;
}

TStringListLowLevel& TBaseFormatter::RebuildLines(std::u16string_view header, std::int32_t itemCount,
                                                  std::u16string_view footer) {
    if (!FStr) {
        FStr = std::make_unique<TStringListLowLevel>();
        FModified = true;
    }
    if (FModified) {
        // Calculate and GetItemText must not call Changed, which would drop the list being filled.
        // Header, item count and footer are arguments, so they were worked out before Calculate
        // runs.
        Calculate();
        FStr->Clear();
        if (!header.empty()) FStr->Add(header);
        std::u16string line;
        for (std::int32_t i = 0; i < itemCount; ++i) {
            line.clear();
            GetItemText(i, line);
            FStr->Add(line);
        }
        if (!footer.empty()) FStr->Add(footer);
        // Cleared last: if Calculate or GetItemText throws, the next call rebuilds from the start.
        FModified = false;
    }
    return *FStr;
}

// ---- TEmberFunctionsList ----

void TEmberFunctionsList::Add(TEmberFunctionInfo info) {
    // The unique_ptr owns the record until the list has taken the pointer, so a throwing Add does
    // not leak it.
    auto record = std::make_unique<TEmberFunctionInfo>(std::move(info));
    TListLowLevel::Add(record.get());
    record.release();
}

void TEmberFunctionsList::Delete(std::int32_t index) {
    delete GetItem(index);
    TListLowLevel::Delete(index);
}

void TEmberFunctionsList::Clear() {
    // Goes through Delete because that frees each record; the destructor relies on this as well.
    for (std::int32_t n = Count(); n > 0; --n) Delete(0);
    TListLowLevel::Clear();
}

// ---- 8-bit strings ----

std::size_t AnsiPosA(std::string_view subStr, std::string_view s) {
    if (subStr.empty()) return 0;
    const auto at = s.find(subStr);
    // One-based, with 0 for not found: "b" in "abc" is found at 1 and gives 2.
    return at == std::string_view::npos ? 0 : at + 1;
}

std::string AnsiQuotedStrA(std::string_view s, char quote) {
    std::string out(1, quote);
    for (char c : s) {
        out += c;
        if (c == quote) out += c;
    }
    out += quote;
    return out;
}

int CompareStrA(std::string_view s1, std::string_view s2) noexcept {
    const std::size_t n = std::min(s1.size(), s2.size());
    // Bytes compare as unsigned, so 0xE9 sorts after z even where char is signed. With an equal
    // start the lengths decide: "ab" against "abcd" gives -2.
    for (std::size_t i = 0; i < n; ++i)
        if (s1[i] != s2[i]) return static_cast<unsigned char>(s1[i]) - static_cast<unsigned char>(s2[i]);
    return static_cast<int>(s1.size()) - static_cast<int>(s2.size());
}

int AnsiTextCompare(std::string_view s1, std::string_view s2) {
    return CompareTextLocale(AnsiToText(s1), AnsiToText(s2));
}

int AnsiStrCompare(std::string_view s1, std::string_view s2) { return CompareStrLocale(AnsiToText(s1), AnsiToText(s2)); }

}  // namespace tolvane::errorreport
