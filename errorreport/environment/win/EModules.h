// The module list of the exception-reporting library (unit EModules): the
// modules loaded in the process with what a report says about each (file,
// description, version, size, time, type, code and data ranges), the
// library data of a module ("ELDATA"), each module's options object, the
// one process-wide list that answers the module-lookup hook, and the
// "Modules" table of a report (TModulesFormatter). The report builder, the
// debug-information readers, the exception readers and the system
// information read it; its start and stop steps join the unit table.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EClassesBase.h"
#include "EClassesOptions.h"
#include "ETypes.h"
#include "ETypesMessages.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

class TEmberModulesList;

// One module. Handle 0 marks the entry of a module that was unloaded.
struct TEmberModuleInfo {
    std::uintptr_t Handle = 0;
    std::u16string Name;
    std::u16string Description;
    std::u16string Version;
    std::uint32_t Size = 0;
    std::uint32_t VirtualSize = 0;
    TModuleType ModuleType = mtUnknown;
    double LastModified = 0;
    const void* CodeBegin = nullptr;
    const void* CodeEnd = nullptr;
    const void* DataBegin = nullptr;
    const void* DataEnd = nullptr;
    std::int32_t DelphiVersion = 0;
    const void* ClassReader = nullptr;
};
using PEmberModuleInfo = TEmberModuleInfo*;

struct TEmberExtraInformation {
    std::uint16_t EmberVersion = 0;
    double CompilationDate = 0;
    TEmberModuleOptions* Options = nullptr;  // owned by the entry
    void* DebugInformation = nullptr;        // not filled by the list
};

// The process-wide list's entry; a pointer to it is also one to BaseInfo.
struct TEmberModuleInfoEx {
    TEmberModuleInfo BaseInfo;
    TEmberFunctionsList* FunctionsList = nullptr;  // owned by the entry
    TEmberExtraInformation ExtraInformation;
};
using PEmberModuleInfoEx = TEmberModuleInfoEx*;
static_assert(offsetof(TEmberModuleInfoEx, BaseInfo) == 0);

// The report table of a module list: captions here, layout below.
class TModulesFormatter : public TBaseFormatter {
    TOLVANE_CLASS(TModulesFormatter, TBaseFormatter)

public:
    // With the process-wide list: the captions of this module's options;
    // then an empty header caption.
    TModulesFormatter();
    // Nil: the default captions; a module formatter: its captions; an
    // options object: its customised texts; other formatters copy nothing.
    void Assign(const TObject* source) override;
    void SetText(std::u16string_view value) override;

    TEmberModulesList* ModulesList() const noexcept { return FModulesList; }
    void SetModulesList(TEmberModulesList* list) noexcept { FModulesList = list; }

    std::u16string CaptionHeader, CaptionHandle, CaptionName, CaptionDescription, CaptionVersion, CaptionSize,
        CaptionLastModified, CaptionPath;

protected:
    TEmberModulesList* FModulesList = nullptr;
};

class TEmberModulesFormatter : public TModulesFormatter {
    TOLVANE_CLASS(TEmberModulesFormatter, TModulesFormatter)

public:
    void Calculate() override;
    void GetItemText(std::int32_t index, std::u16string& text) override;
    TStringListLowLevel& GetAsStrings() override;
    std::int32_t LineLen() const noexcept { return FLineLen; }

private:
    // A row's cells: handle, name, description, version, size, last
    // modified, folder.
    using TCells = std::array<std::u16string, 7>;
    // The long form of each folder met in one table, by the folder's text.
    using TFolders = std::map<std::u16string, std::u16string>;
    static TCells Cells(const TEmberModuleInfo& module, TFolders* folders = nullptr);
    // The column widths of the captions and these rows.
    void CalculateWidths(const std::vector<TCells>& rows);
    std::u16string Row(const std::u16string cells[7]) const;
    std::int32_t FMaxHandle = 0, FMaxName = 0, FMaxDescription = 0, FMaxVersion = 0, FMaxSize = 0, FMaxPath = 0,
                 FMaxLastModified = 0, FLineLen = 0;
};

// A list of modules a report can make and throw away.
class TEmberModulesList : public TInterfacedPersistent {
    TOLVANE_CLASS(TEmberModulesList, TInterfacedPersistent)

public:
    TEmberModulesList();
    ~TEmberModulesList() override;

    virtual std::u16string ItemToString(std::int32_t index);
    virtual std::int32_t GetCount();
    virtual void Changed();
    virtual std::int32_t Add(PEmberModuleInfo module);
    virtual void Delete(std::int32_t index);
    virtual void Clear();
    // Lists the loaded modules; AFullRefresh empties the list first, else
    // the entries of unloaded modules go.
    virtual void Refresh(bool aFullRefresh);
    void Assign(const TObject* source) override;

    virtual PEmberModuleInfo GetItem(std::int32_t index);
    std::int32_t Count() { return GetCount(); }
    // The last index whose handle is not above H; -1 when none.
    virtual std::int32_t IndexOfHandle(std::uintptr_t h);
    static bool IsModuleLoaded(std::uintptr_t h);
    virtual PEmberModuleInfo ModuleInfoByHandle(std::uintptr_t module);
    virtual PEmberModuleInfo ModuleInfoByAddr(const void* addr);
    virtual PEmberModuleInfo FindModuleInfoByHandle(std::uintptr_t module);
    virtual PEmberModuleInfo FindModuleInfoByAddr(const void* addr);
    virtual std::u16string ToString();

    virtual TModulesFormatter& Formatter();
    virtual void SetFormatter(const TModulesFormatter& value);

protected:
    virtual void* NewItem();
    virtual void ClearItem(void* item);
    virtual bool CanAddModule() { return FCanAddModule; }
    virtual PEmberModuleInfo ReadModule(std::uintptr_t handle, std::u16string_view name, bool readImage);
    PEmberModuleInfo AddLoadedModule(std::uintptr_t module);
    virtual void DisposeItem(void* item);

    std::vector<void*> FModules;
    TOwned<TModulesFormatter> FFormatter;
    bool FCanAddModule = false;
};

// The process-wide list: every public operation under the library's global
// lock (in the test host's release under a critical section of its own,
// and a hook on LoadLibraryExW refreshes the list after a new module),
// extended entries with the module's library data and options. An entry
// a look-up returns stays valid only while the caller holds the lock
// (TScopeLock): another thread's Refresh may delete it; every field of an
// entry, the options' loading included, is read and written under it.
class TEmberModulesListEx : public TEmberModulesList {
    TOLVANE_CLASS(TEmberModulesListEx, TEmberModulesList)

public:
    TEmberModulesListEx();
    ~TEmberModulesListEx() override;
    std::u16string ItemToString(std::int32_t index) override;
    std::int32_t GetCount() override;
    std::int32_t Add(PEmberModuleInfo module) override;
    void Delete(std::int32_t index) override;
    void Clear() override;
    void Assign(const TObject* source) override;
    PEmberModuleInfo GetItem(std::int32_t index) override;
    std::int32_t IndexOfHandle(std::uintptr_t h) override;
    PEmberModuleInfo ModuleInfoByHandle(std::uintptr_t module) override;
    PEmberModuleInfo ModuleInfoByAddr(const void* addr) override;
    PEmberModuleInfo FindModuleInfoByHandle(std::uintptr_t module) override;
    PEmberModuleInfo FindModuleInfoByAddr(const void* addr) override;
    std::u16string ToString() override;
    TModulesFormatter& Formatter() override;
    void SetFormatter(const TModulesFormatter& value) override;
    // Never empties the list (the flag is ignored); re-entry returns at once.
    void Refresh(bool aFullRefresh) override;

    void Lock();
    void Unlock();
    // The test host's release: hooks LoadLibraryExW for the process-wide
    // list once it is published (the destructor removes the hook).
    void HookLibraryLoading();
    PEmberModuleInfoEx ModuleInfoByHandleEx(std::uintptr_t module);
    PEmberModuleInfoEx ModuleInfoByAddrEx(const void* addr);
    PEmberModuleInfo LockedItem(std::int32_t index);
    // Entries of unloaded modules get handle 0 and move to the front; they stay.
    void Cleanup();
    void CleanupUnloaded() { Cleanup(); }
    // Entries whose file changed go; then the loaded modules are read anew.
    void Purge();
    // The module whose image holds Address; 0 outside every listed image.
    std::uintptr_t HandleOfAddress(const void* address);
    // The same module's handle and the extents of its code and data as its
    // entry has them, read as HandleOfAddress reads (the memory probes ask
    // it for every address they test); False outside every listed image.
    struct TExtents {
        std::uintptr_t Handle = 0;
        std::uintptr_t CodeBegin = 0, CodeEnd = 0, DataBegin = 0, DataEnd = 0;
    };
    bool ExtentsOfAddress(const void* address, TExtents& extents);
    void OptionsDeleted(TObject* sender);
    void Changed() override;

    // Lock and Unlock for the length of a scope.
    class TScopeLock {
    public:
        explicit TScopeLock(TEmberModulesListEx& list) : list_(list) { list_.Lock(); }
        ~TScopeLock() { list_.Unlock(); }
        TScopeLock(const TScopeLock&) = delete;
        TScopeLock& operator=(const TScopeLock&) = delete;

    private:
        TEmberModulesListEx& list_;
    };

protected:
    void* NewItem() override;
    void ClearItem(void* item) override;
    bool CanAddModule() override { return true; }
    PEmberModuleInfo ReadModule(std::uintptr_t handle, std::u16string_view name, bool readImage) override;
    void DisposeItem(void* item) override;

private:
    bool FOwnLock = false;
    // The list's own lock (test host's release; else the global critical
    // section). In the order of the facility's locks (ELowLevel.h) it comes
    // after the global critical section and the debug-information list's
    // lock: a thread that holds it takes neither (names are read without the
    // global lock, a module's data is loaded without this one), only the
    // reader/writer lock and the leaf locks. Its holders read module names
    // and versions without the loader lock, which comes before it.
    CRITICAL_SECTION FLock{};
    bool FHooksLoading = false;
    bool FInRefresh = false;
    // The images' starts and sizes in list order, for the address lookup:
    // one contiguous search instead of a walk through the entries, over a
    // power-of-two span whose slots past the images start at the top of the
    // address space. Rebuilt under the list's lock after a change; a lookup
    // reads them under their sequence (odd while a rebuild writes), which
    // costs it no write to shared memory, and takes the list's lock only
    // when a rebuild is due or runs. An array outgrown stays allocated until
    // the list goes, since a lookup may still be reading it.
    struct TRangeSlot {
        std::atomic<std::uintptr_t> Base{UINTPTR_MAX};
        std::atomic<std::uintptr_t> Size{0};
        std::atomic<std::uintptr_t> CodeBegin{0}, CodeEnd{0}, DataBegin{0}, DataEnd{0};
    };
    static const TRangeSlot* FindRange(const TRangeSlot* ranges, std::uint32_t half, std::uintptr_t address) noexcept;
    static std::uintptr_t SearchRanges(const TRangeSlot* ranges, std::uint32_t half,
                                       std::uintptr_t address) noexcept;
    static bool ReadExtents(const TRangeSlot* ranges, std::uint32_t half, std::uintptr_t address,
                            TExtents& extents) noexcept;
    std::uintptr_t HandleOfAddressSlow(std::uintptr_t address);
    bool ExtentsOfAddressSlow(std::uintptr_t address, TExtents& extents);
    void RebuildRanges();
    std::atomic<TRangeSlot*> FRanges{nullptr};
    std::atomic<std::uint32_t> FRangeHalf{0};  // half the span searched
    std::atomic<std::uint32_t> FRangeSequence{0};
    std::atomic<bool> FRangesStale{true};
    std::size_t FRangeCapacity = 0;
    std::vector<std::unique_ptr<TRangeSlot[]>> FRangeArrays;
};

// The process-wide list, made on first use (nil once shutdown began).
TEmberModulesListEx* CurrentModulesList();
TEmberModulesListEx* PeekCurrentModulesList() noexcept;
// How often the LoadLibraryExW hook refreshed the process-wide list after a
// new module (diagnostics of the test host's release).
std::uint32_t ModulesRefreshedOnLoad() noexcept;

// The options of a module (this module's own object, else the hook's).
using TModuleOptionsProc = TEmberModuleOptions* (*)(HMODULE module);
inline constinit std::atomic<TModuleOptionsProc> ModuleOptionsHook{nullptr};
TEmberModuleOptions* GetModuleOptions(HMODULE module);
// Ends the process when this module has no options (see the unit's notes).
TEmberModuleOptions* CurrentEmberLogOptions();
TEmberModuleOptions* CurrentModuleOptions() noexcept;
// The options text the stop step saved; nil when none.
const char16_t* PendingOptionsText() noexcept;

// A module's file name (through the process-wide list when it exists).
void ModuleFileNameByHandle(HMODULE module, std::u16string& name);
// The handle is listed (adding a loaded module), or without a list has a file name.
bool IsModuleKnown(HMODULE module);
bool IsLoadedModule(HMODULE module);
// A resource of a known module and its size; nil (size 0) otherwise.
const void* LoadModuleResource(HMODULE module, const wchar_t* name, const wchar_t* type, std::uint32_t& size);

// Library data: the "ELDATA" RCDATA resource or a block appended to the file.
bool ModuleHasELDataResource(HMODULE module);
bool ModuleHasAppendedELData(HMODULE module, std::u16string_view fileName);
bool ModuleHasELData(HMODULE module, std::u16string_view fileName);
std::uint16_t GetModuleELDataVersion(HMODULE module, std::u16string_view fileName);
// The module's file without a "\\?\" prefix, in its long form.
std::u16string GetModuleFilePath(HMODULE module);
// The appended block's version word of a file's bytes at its end (size is
// the file's); nullopt-like False when the block is not valid.
bool AppendedBlockVersion(std::uint64_t fileSize, std::uint32_t magic, std::uint32_t length, std::uint64_t& versionAt);

// Compilation date of a module: its library data, else its image (UTC
// unless ALocal); False when unknown.
bool GetModuleCompilationDate(HMODULE module, bool aLocal, double& aDate);
double GetImageCompilationDate(HMODULE module);
// FileDescription and "a.b.c.d" of a file's version resource (empty for none or "0.0.0.0").
void GetFileVersionInfoText(std::u16string_view fileName, std::u16string& description, std::u16string& version);

// The "Modules" table text of List (a fresh empty list without one) under Header.
void GetModulesListText(TEmberModulesList* list, std::u16string_view header, std::u16string& text);

void EModulesStart();
void EModulesStop();
inline constexpr TUnitEntry kEModulesUnit{"EModules", &EModulesStart, &EModulesStop, u"EModules.Init", u"EModules.Done"};

}  // namespace tolvane::errorreport
