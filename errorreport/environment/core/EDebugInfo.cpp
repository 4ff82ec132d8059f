/*
 * Turns a code address into a location record and its one-line text. A lookup goes from
 * FindLocationInfo to the list, which asks the host for the module, finds or makes that module's
 * source, lets it answer and then fills the gaps with CompleteLocationInfo. The list, the class
 * list and the host pointer are process-wide. Lookups hold the host's lock throughout, while the
 * write lock guards making and freeing the two lists. The free functions FindLocationInfo,
 * GetUnitInfo and FindInlineCallers turn exceptions from the lookup into "not found", so reporting
 * code can call them while handling an error.
 */
#include "EDebugInfo.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "ECallStackNames.h"
#include "ETools.h"
#include "ETypes.h"
#include "EUnmangling.h"
#include "HandlingOffScope.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Without an installed host: no modules, locks of its own.
class TPlainHost final : public IDebugInfoHost {
public:
    // A module of 0 makes SourceOfModule return nil, so lookups through this host end in the
    // address-only record.
    std::uintptr_t ModuleOfAddress(std::uintptr_t) override { return 0; }
    bool IsLoadedModule(std::uintptr_t) override { return false; }
    std::u16string ModuleFileName(std::uintptr_t) override { return {}; }
    bool ModuleType(std::uintptr_t, TModuleType&) override { return false; }
    void Lock() override { FLock.lock(); }
    void Unlock() override { FLock.unlock(); }
    void BeginWrite() override { FWrite.lock(); }
    void EndWrite() override { FWrite.unlock(); }
    void TagBlock(void*, const char*) override {}

private:
    // Recursive because the list nests its locks: GetLocationInfo holds the lock while
    // SourceOfModule takes it again, and a source's delete notice may take it once more in Remove.
    std::recursive_mutex FLock, FWrite;
};

TPlainHost gPlainHost;
// Borrowed, not owned: the installed host must live as long as it is set here. The two lists below
// are owned and end in the Free functions.
IDebugInfoHost* gHost = nullptr;
TELDebugInfoList* gList = nullptr;
TDebugInfoSourceClasses* gClasses = nullptr;

// The list's lock with reporting switched off for the calling thread from
// before it is taken until after it is left: the sources' decoders switch
// it off too, and switching takes the thread list's lock (the global
// critical section), which comes before this one in the order of the
// facility's locks; inside, they find it off already.
struct TListLock {
    TListLock() { DebugInfoHost().Lock(); }
    ~TListLock() { DebugInfoHost().Unlock(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;

private:
    // Declared first: made before the lock is taken, ended after it is left.
    environment::THandlingOffScope FHandlingOff;
};
struct TWriteLock {
    TWriteLock() { DebugInfoHost().BeginWrite(); }
    ~TWriteLock() { DebugInfoHost().EndWrite(); }
    TWriteLock(const TWriteLock&) = delete;
    TWriteLock& operator=(const TWriteLock&) = delete;
};

// The record carries its source as an untyped pointer. The cast back is valid only when the
// pointer was stored as a TELDebugInfoSource*, so a derived source must convert to the base before
// storing itself.
TELDebugInfoSource* SourceOf(const TELLocationInfo& info) {
    return static_cast<TELDebugInfoSource*>(const_cast<void*>(info.DebugInfo));
}

std::u16string Trimmed(std::u16string_view text) { return std::u16string(environment::TrimBlanks(text)); }

// Splits Name at its first "." into trimmed parts; False without a ".".
bool SplitAtDot(std::u16string& first, std::u16string& rest) {
    // Rest is input and output: "Unit1.TForm1.Click" leaves "Unit1" in first and "TForm1.Click" in
    // rest. First is taken before rest is overwritten, and Trimmed copies, so the view into the
    // old text is finished with by then.
    const std::size_t dot = rest.find(u'.');
    if (dot == std::u16string::npos) return false;
    first = Trimmed(std::u16string_view(rest).substr(0, dot));
    rest = Trimmed(std::u16string_view(rest).substr(dot + 1));
    return true;
}

// Relies on StripFileExt returning a leading part of the name; what remains after that length is
// the extension, dot included.
std::u16string FileExtension(std::u16string_view name) { return std::u16string(name.substr(StripFileExt(name).size())); }

bool IsSourceExtension(std::u16string_view ext) {
    static constexpr std::array<std::u16string_view, 5> kExtensions{u".pas", u".dpr", u".c", u".cpp", u".inc"};
    return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

void ClearToAddress(TELLocationInfo& info, std::uintptr_t addr) {
    info = TELLocationInfo{};
    info.Address = addr;
}

// Step 12 looks up a procedure start through the registry when no source
// is set; a start without a source of its own must not look again.
thread_local int gProcStartDepth = 0;

std::u16string PointerText(std::uint64_t value, int digits) {
    // Digits only chooses between two widths. Up to 8 prints the low 32 bits, so 0x401234 becomes
    // "00401234"; anything above prints 16 digits. LocationInfoToStr counts on these fixed widths
    // when it places the module name.
    if (digits <= 8) return Format(u"%.8x", std::uint32_t(value));
    return Format(u"%.16x", value);
}

}  // namespace

IDebugInfoHost& DebugInfoHost() noexcept { return gHost ? *gHost : gPlainHost; }
// Change hosts only while no TListLock or TWriteLock is alive: their destructors ask
// DebugInfoHost() again, and would release on the new host a lock that was taken on the old one.
void SetDebugInfoHost(IDebugInfoHost* host) noexcept { gHost = host; }

TELDebugInfoList* DebugInfoList() noexcept { return gList; }
TDebugInfoSourceClasses* DebugInfoSourceClasses() noexcept { return gClasses; }

TELDebugInfoList::~TELDebugInfoList() {
    // Each source's delete notice looks for it in the list: take it out first.
    while (!FItems.empty()) {
        // With the item already popped, the notice that runs inside reset() finds nothing in
        // Remove and returns. Were it still listed, Remove would change FItems in the middle of
        // this step.
        std::unique_ptr<TELDebugInfoSource> last = std::move(FItems.back());
        FItems.pop_back();
        last.reset();
    }
}

void TELDebugInfoList::NeedInfoSourceClassList() {
    // Takes no lock itself; SourceOfModule and the RegisterDebugInfoSourceClass functions arrive
    // with the list's lock held. During shutdown gClasses can stay nil, which is why callers test
    // it afterwards.
    if (gClasses || LibraryShuttingDown.load()) return;
    gClasses = new TDebugInfoSourceClasses;
    DebugInfoHost().TagBlock(gClasses, "DebugInfoSourceClasses");
}

void TELDebugInfoList::RegisterDebugInfoSource(const TELDebugInfoSourceClass* infoSourceClass) {
    NeedInfoSourceClassList();
    if (!gClasses || std::find(gClasses->begin(), gClasses->end(), infoSourceClass) != gClasses->end()) return;
    gClasses->push_back(infoSourceClass);
}

void TELDebugInfoList::RegisterDebugInfoSourceFirst(const TELDebugInfoSourceClass* infoSourceClass) {
    NeedInfoSourceClassList();
    if (!gClasses || std::find(gClasses->begin(), gClasses->end(), infoSourceClass) != gClasses->end()) return;
    // The front place counts only among classes of the same kind, since SourceOfModule goes
    // through the exact classes before the heuristic ones. A heuristic class put first here is
    // still tried after every exact class.
    gClasses->insert(gClasses->begin(), infoSourceClass);
}

void TELDebugInfoList::UnRegisterDebugInfoSource(const TELDebugInfoSourceClass* infoSourceClass) {
    if (!gClasses) return;
    // Only stops the class from being tried for further modules; sources it has already made stay
    // in the list and go on answering.
    std::erase(*gClasses, infoSourceClass);
}

void TELDebugInfoList::Remove(TELDebugInfoSource* source) {
    const TListLock lock;
    // Matched by pointer identity alone, because the source is already in its base destructor when
    // the notice arrives. Not finding it is normal: the list's own destructor takes sources out
    // beforehand.
    const auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return item.get() == source; });
    if (it == FItems.end()) return;
    // Taken out without freeing: the source is being destroyed by its owner.
    (void)it->release();
    FItems.erase(it);
}

TELDebugInfoSource* TELDebugInfoList::SourceOfModule(std::uintptr_t module) {
    const TListLock lock;
    // Unknown handles are turned away before anything is made, so no empty source is recorded for
    // them.
    if (module == 0 || !DebugInfoHost().IsLoadedModule(module)) return nullptr;
    TELDebugInfoSource* found = nullptr;
    // A source whose handle now belongs to another file is passed over but stays in the list. A
    // new source is then made for the same handle, and the old one matches again if its file
    // returns there.
    for (const auto& item : FItems)
        if (item->Module() == module && item->StillLoaded()) {
            found = item.get();
            break;
        }
    if (!found) {
        NeedInfoSourceClassList();
        std::unique_ptr<TELDebugInfoSource> made;
        if (gClasses) {
            // Exact sources first, then the heuristic ones, each in list order.
            for (const bool heuristic : {false, true}) {
                for (const TELDebugInfoSourceClass* sourceClass : *gClasses) {
                    if (sourceClass->Heuristic != heuristic) continue;
                    std::unique_ptr<TELDebugInfoSource> candidate = sourceClass->Create(module);
                    bool ready = false;
                    // A source that fails while loading its data cannot serve
                    // the module; the next class gets its turn.
                    try {
                        ready = candidate && candidate->InitializeSource();
                    } catch (...) {
                        ready = false;
                    }
                    if (ready) {
                        made = std::move(candidate);
                        break;
                    }
                }
                if (made) break;
            }
        }
        if (!made) made = std::make_unique<TEmptyDebugInfoSource>(module);
        // Set only on the source that is kept. Rejected candidates are destroyed without a notice,
        // so they do not search the list.
        made->NotifyDelete = [this](TELDebugInfoSource* sender) { Remove(sender); };
        found = made.get();
        FItems.push_back(std::move(made));
    }
    // The placeholder is kept in the list to save probing again, but callers see nil and need not
    // know about it.
    return dynamic_cast<TEmptyDebugInfoSource*>(found) ? nullptr : found;
}

bool TELDebugInfoList::GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) {
    const TListLock lock;
    bool found = false;
    if (TELDebugInfoSource* source = SourceOfModule(DebugInfoHost().ModuleOfAddress(addr)))
        found = source->GetLocationInfo(addr, info);
    // A source that gives up may have filled part of the record, so it is wiped back to the
    // address before completion.
    if (!found) ClearToAddress(info, addr);
    // Completed while the lock is still held, because completion may call the source again through
    // info.DebugInfo.
    CompleteLocationInfo(info);
    return found;
}

std::u16string TELDebugInfoList::GetUnitInfoByAddr(std::uintptr_t addr) {
    const TListLock lock;
    TELDebugInfoSource* source = SourceOfModule(DebugInfoHost().ModuleOfAddress(addr));
    return source ? source->GetUnitInfoByAddr(addr) : std::u16string();
}

bool TELDebugInfoList::GetInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers) {
    const TListLock lock;
    callers.clear();
    TELDebugInfoSource* source = SourceOfModule(DebugInfoHost().ModuleOfAddress(addr));
    // Cleared again on failure, since a source may have added entries before returning False. An
    // empty result also counts as False at the end, even if the source reported success.
    if (!source || !source->GetInlineCallers(addr, callers)) {
        callers.clear();
        return false;
    }
    for (TELLocationInfo& caller : callers) CompleteLocationInfo(caller);
    return !callers.empty();
}

void NeedDebugInfoList() {
    if (gList || LibraryShuttingDown.load()) return;
    const TWriteLock write;
    // Tested again under the write lock: another thread may have made the list, or shutdown may
    // have begun, while this one waited.
    if (gList || LibraryShuttingDown.load()) return;
    gList = new TELDebugInfoList;
    DebugInfoHost().TagBlock(gList, "DebugInfoList");
}

void FreeDebugInfoList() {
    TELDebugInfoList* list = nullptr;
    {
        const TWriteLock write;
        // Once gList is nil, the next FindLocationInfo or class registration makes a fresh list
        // unless the library is shutting down.
        list = std::exchange(gList, nullptr);
    }
    // Freed after the write lock: each source's delete notice takes the
    // list's lock, which comes before the reader/writer lock.
    delete list;
}

void FreeDebugInfoSourceClasses() {
    const TWriteLock write;
    // Frees only the vector; the class descriptors it points to are not owned.
    delete std::exchange(gClasses, nullptr);
}

void RegisterDebugInfoSourceClass(const TELDebugInfoSourceClass* infoSourceClass) {
    // Register before the first lookup in a module: a module that already has a source, even the
    // empty one, is not probed again for a class that comes later.
    NeedDebugInfoList();
    if (!gList) return;
    const TListLock lock;
    TELDebugInfoList::RegisterDebugInfoSource(infoSourceClass);
}

void RegisterDebugInfoSourceClassFirst(const TELDebugInfoSourceClass* infoSourceClass) {
    NeedDebugInfoList();
    if (!gList) return;
    const TListLock lock;
    TELDebugInfoList::RegisterDebugInfoSourceFirst(infoSourceClass);
}

void CompleteLocationInfo(TELLocationInfo& info) {
    IDebugInfoHost& host = DebugInfoHost();
    if (info.Module == 0 && info.Address != 0) info.Module = host.ModuleOfAddress(info.Address);
    // The 4096 matches TELDebugInfoSource::AddrToOffset. Module 0x400000 and address 0x401234 give
    // 0x234; an address within the first 4096 bytes keeps 0, so the unsigned subtraction cannot
    // wrap.
    if (info.Offset == 0 && info.Module + 4096 < info.Address) info.Offset = info.Address - info.Module - 4096;
    if (info.ModuleName.empty() && info.Module != 0) info.ModuleName = host.ModuleFileName(info.Module);
    if (info.ModuleType == mtUnknown) {
        TModuleType type = mtUnknown;
        if (host.ModuleType(info.Module, type)) info.ModuleType = type;
    }
    if (info.BinaryFileName.empty()) info.BinaryFileName = info.ModuleName;
    // Must run before "::" becomes ".": "ns::TClass::Method" has no dot yet and stays whole, where
    // a later split would take "ns" for the unit.
    if (info.UnitName.empty()) SplitAtDot(info.UnitName, info.ProcedureName);
    for (std::size_t at = info.ProcedureName.find(u"::"); at != std::u16string::npos;
         at = info.ProcedureName.find(u"::", at + 1))
        info.ProcedureName.replace(at, 2, u".");
    // The class is everything before the last dot: "ns.TClass.Method" is
    // class "ns.TClass", procedure "Method".
    if (info.ClassName.empty()) info.ProcedureName = SplitClassAndMethod(info.ProcedureName, info.ClassName);
    // A bare procedure name, as an export gives, borrows its unit from the binary: "user32.dll"
    // becomes the source and "user32" the unit.
    if (!info.ProcedureName.empty() && info.UnitName.empty() && info.SourceName.empty()) {
        info.SourceName = ExtractFileName(info.BinaryFileName);
        info.UnitName = StripFileExt(info.SourceName);
    }
    // Some records carry the file name as the unit. With both "Main.pas" the unit becomes "Main";
    // with both "Foo.Bar" the ending is no known source extension, so the dotted unit name is
    // kept.
    if (info.SourceName == info.UnitName || info.UnitName.empty()) {
        if (info.UnitName.empty() || IsSourceExtension(FileExtension(info.SourceName)))
            info.UnitName = StripFileExt(info.SourceName);
    } else if (info.SourceName.empty()) {
        info.SourceName = info.UnitName + u".pas";
    }
    // A procedure named like its unit stands for the unit's initialization code. It needs the
    // unit, class and procedure in their final form, so it comes after the steps above.
    if (!info.UnitName.empty() && (info.ClassName.empty() || info.ClassName == info.UnitName) &&
        info.ProcedureName == info.UnitName && SourceHasUnitInitialization(info.SourceName)) {
        info.ClassName.clear();
        info.ProcedureName = u"Initialization";
    }
    if (info.LineNumber != 0 && info.ProcOffsetLine < 0) {
        const std::uintptr_t start = info.Address - std::uintptr_t(std::intptr_t(info.OffsetFromProcName));
        TELLocationInfo startInfo;
        bool found = false;
        if (TELDebugInfoSource* source = SourceOf(info)) {
            // Asks the source itself, not the registry, so startInfo is not completed and no
            // further start lookup begins from here.
            found = source->GetLocationInfo(start, startInfo);
        } else if (gProcStartDepth == 0) {
            ++gProcStartDepth;
            try {
                found = FindLocationInfo(start, startInfo);
            } catch (...) {
                found = false;
            }
            --gProcStartDepth;
        }
        info.ProcOffsetLine = found && startInfo.LineNumber > 0 ? info.LineNumber - startInfo.LineNumber : 0;
    }
    // Goes from the finest detail to the coarsest and must come last, as it judges the fields the
    // steps above have filled.
    if (info.LineNumber != 0)
        info.DebugDetail = ddSourceCode;
    else if (!info.ProcedureName.empty())
        info.DebugDetail = ddProcedure;
    else if (!info.UnitName.empty())
        info.DebugDetail = ddUnit;
    else if (!info.BinaryFileName.empty())
        info.DebugDetail = ddModule;
    else
        info.DebugDetail = ddNone;
}

bool FindLocationInfo(std::uintptr_t addr, TELLocationInfo& info) {
    try {
        NeedDebugInfoList();
        if (TELDebugInfoList* list = gList) return list->GetLocationInfo(addr, info);
        ClearToAddress(info, addr);
        CompleteLocationInfo(info);
    } catch (...) {
        // Not completed here, because completion may be what failed.
        ClearToAddress(info, addr);
    }
    return false;
}

void FillLocationInfo(std::uintptr_t addr, TELLocationInfo& info) { FindLocationInfo(addr, info); }

std::u16string GetLocationInfoStr(std::uintptr_t addr) {
    TELLocationInfo info;
    FillLocationInfo(addr, info);
    return LocationInfoToStr(info, true, true, false, true, true, true);
}

std::u16string GetUnitInfo(std::uintptr_t addr) {
    try {
        // Unlike FindLocationInfo, this does not make the registry; without one the answer is
        // empty.
        if (TELDebugInfoList* list = gList) return list->GetUnitInfoByAddr(addr);
    } catch (...) {
    }
    return {};
}

bool FindInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers) {
    try {
        if (TELDebugInfoList* list = gList) return list->GetInlineCallers(addr, callers);
    } catch (...) {
    }
    callers.clear();
    return false;
}

bool FillDebugInfo(std::uintptr_t addr, std::uint32_t threadID, bool runningThread, TEmberDebugInfo& debugInfo,
                   bool errorLine) {
    TELLocationInfo location;
    if (!FindLocationInfo(addr, location)) {
        // Only the address, no source.
        location.DebugInfo = nullptr;
    }
    debugInfo = TEmberDebugInfo{};
    debugInfo.Location = std::move(location);
    debugInfo.RunningThread = runningThread;
    debugInfo.ErrorLine = errorLine;
    debugInfo.LeakType = ltNone;
    debugInfo.ThreadID = threadID;
    // True already when only the module is known, as its file name gives ddModule. FindDebugInfo
    // tests the source pointer instead, which is why it is cleared above when no source found the
    // address.
    return debugInfo.Location.DebugDetail != ddNone;
}

bool FindDebugInfo(std::uintptr_t addr, TEmberDebugInfo& debugInfo) {
    FillDebugInfo(addr, 0, true, debugInfo, false);
    return debugInfo.Location.DebugInfo != nullptr;
}

std::u16string LocationInfoToStr(const TELLocationInfo& info, bool showModule, bool showOffsets,
                                 bool showProcLineOffset, bool showRelativeAddress, bool showAddress,
                                 bool showLineNumbers, int pointerDigits) {
    std::u16string name = ComposeName(info.ClassName, info.ProcedureName);
    const std::u16string unitPrefix = info.UnitName + u".";
    // The unit is printed in front below, so a name that already starts with it would show it
    // twice.
    if (!info.UnitName.empty() && name.starts_with(unitPrefix)) name.erase(0, unitPrefix.size());
    const std::u16string address = PointerText(info.Address, pointerDigits);
    std::u16string text;
    bool relative = showRelativeAddress;
    if (info.DebugDetail != ddNone) {
        if (info.LineNumber > 0 && showLineNumbers) {
            const std::u16string lineOffset = showProcLineOffset ? Format(u" + %d", info.ProcOffsetLine) : u"";
            std::u16string byteOffset;
            // The offset is widened to 64 bits before the sign is turned, so the lowest 32-bit
            // value does not overflow. An offset of -16 prints as " - $10".
            if (showOffsets)
                byteOffset = info.OffsetFromLineNumber < 0
                                 ? Format(u" - $%x", std::uint32_t(-std::int64_t(info.OffsetFromLineNumber)))
                                 : Format(u" + $%x", std::uint32_t(info.OffsetFromLineNumber));
            text = Format(u"%s.%s (Line %u, \"%s\"%s)%s", info.UnitName, name, std::uint32_t(info.LineNumber),
                          info.SourceName, lineOffset, byteOffset);
        } else {
            const std::u16string byteOffset =
                showOffsets ? Format(u" + $%x", std::uint32_t(info.OffsetFromProcName)) : u"";
            text = info.UnitName.empty() ? name + byteOffset : Format(u"%s.%s%s", info.UnitName, name, byteOffset);
        }
        if (showAddress) text = u"[" + address + u"] " + text;
    } else if (showAddress) {
        text = u"[" + address + u"]";
        // With nothing but an address to show, the relative address is added even if the caller
        // did not ask for it.
        relative = true;
    }
    if (relative) text = u"(" + PointerText(info.Offset, pointerDigits) + u") " + text;
    if (showModule) {
        const std::u16string module = Format(u"{%-12s}", ExtractFileName(info.ModuleName));
        // Between the relative address's closing parenthesis and its blank.
        const std::size_t at = relative ? std::size_t(pointerDigits <= 8 ? 8 : 16) + 2 : 0;
        text.insert(std::min(at, text.size()), module);
    }
    return text;
}

}  // namespace tolvane::errorreport
