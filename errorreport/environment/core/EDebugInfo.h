// The registry of debug-information sources (unit EDebugInfo): the source
// classes in priority order, one live source per loaded module (an empty one
// for a module nothing serves, so it is probed once), the completion of a
// location record and its one-line text. The call stacks, the exception
// filters, the thread registry and the report ask here; what the registry
// needs of the process (modules, the global locks) comes through a host,
// which the Win32 binding installs and tests replace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ECallStackEntry.h"
#include "EDebugInfoSource.h"

namespace tolvane::errorreport {

// What the registry asks of the process.
class IDebugInfoHost {
public:
    virtual ~IDebugInfoHost() = default;
    // The module whose image holds Address; 0 outside every module.
    virtual std::uintptr_t ModuleOfAddress(std::uintptr_t address) = 0;
    // Module is a loaded module the process module list knows.
    virtual bool IsLoadedModule(std::uintptr_t module) = 0;
    virtual std::u16string ModuleFileName(std::uintptr_t module) = 0;
    // The kind the module list records; False when the module is not listed.
    virtual bool ModuleType(std::uintptr_t module, TModuleType& type) = 0;
    // The global critical section and the write side of the global
    // reader/writer lock (both re-entrant for their holder).
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual void BeginWrite() = 0;
    virtual void EndWrite() = 0;
    // Tags a block of the process-wide lists for the memory-leak report.
    virtual void TagBlock(void* block, const char* description) = 0;
};

// The installed host, else one with no modules and locks of its own.
IDebugInfoHost& DebugInfoHost() noexcept;
void SetDebugInfoHost(IDebugInfoHost* host) noexcept;

using TDebugInfoSourceClasses = std::vector<const TELDebugInfoSourceClass*>;

// The sources made so far, at most one live source per module handle.
class TELDebugInfoList {
public:
    TELDebugInfoList() = default;
    ~TELDebugInfoList();
    TELDebugInfoList(const TELDebugInfoList&) = delete;
    TELDebugInfoList& operator=(const TELDebugInfoList&) = delete;

    // The class list: made on first need (not once shutdown began); a class
    // is listed once, and registering it first does not move it.
    static void NeedInfoSourceClassList();
    static void RegisterDebugInfoSource(const TELDebugInfoSourceClass* infoSourceClass);
    static void RegisterDebugInfoSourceFirst(const TELDebugInfoSourceClass* infoSourceClass);
    static void UnRegisterDebugInfoSource(const TELDebugInfoSourceClass* infoSourceClass);

    void Lock() { DebugInfoHost().Lock(); }
    void Unlock() { DebugInfoHost().Unlock(); }

    // The source of the module holding Addr answers and the record is
    // completed; without a source (or when it does not know the address)
    // Info holds the address only, completed, and the result is False.
    bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info);
    std::u16string GetUnitInfoByAddr(std::uintptr_t addr);
    // The inline callers of Addr from its module's source, each completed.
    bool GetInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers);

    // The live source of Module (made on first need); nil for a module
    // without one (an empty source stands for it in the list).
    TELDebugInfoSource* SourceOfModule(std::uintptr_t module);
    std::size_t Count() const { return FItems.size(); }
    TELDebugInfoSource* Items(std::size_t index) const { return FItems.at(index).get(); }

private:
    void Remove(TELDebugInfoSource* source);
    std::vector<std::unique_ptr<TELDebugInfoSource>> FItems;
};

// The process-wide values (nil until first need).
TELDebugInfoList* DebugInfoList() noexcept;
TDebugInfoSourceClasses* DebugInfoSourceClasses() noexcept;
// Makes the registry under the global write lock unless it exists or the
// library is shutting down.
void NeedDebugInfoList();
// Free the registry (with its sources) and the class list under the global
// write lock.
void FreeDebugInfoList();
void FreeDebugInfoSourceClasses();

void RegisterDebugInfoSourceClass(const TELDebugInfoSourceClass* infoSourceClass);
void RegisterDebugInfoSourceClassFirst(const TELDebugInfoSourceClass* infoSourceClass);

// Fills what the source left open: module, offset, names, unit and class
// split, the line offset from the procedure's first line and the detail.
void CompleteLocationInfo(TELLocationInfo& info);

// The location of Addr; any failure leaves the address only.
void FillLocationInfo(std::uintptr_t addr, TELLocationInfo& info);
// The same; True when a source found the address.
bool FindLocationInfo(std::uintptr_t addr, TELLocationInfo& info);
// The location text with module, offsets, line numbers, address and
// relative address.
std::u16string GetLocationInfoStr(std::uintptr_t addr);
// The unit of Addr; empty without a registry or on any failure.
std::u16string GetUnitInfo(std::uintptr_t addr);
// The routines Addr's code was inlined into, innermost first
// (TELDebugInfoSource::GetInlineCallers); False (Callers empty) without a
// registry, when none, or on any failure.
bool FindInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers);
// A call-stack entry for Addr; True when some detail is known.
bool FillDebugInfo(std::uintptr_t addr, std::uint32_t threadID, bool runningThread, TEmberDebugInfo& debugInfo,
                   bool errorLine);
// The same for thread 0, running, not the error line; True when a source answered.
bool FindDebugInfo(std::uintptr_t addr, TEmberDebugInfo& debugInfo);

// The one-line text of a location. Pointers print with PointerDigits
// hexadecimal digits (the process's width by default: 8 or 16).
std::u16string LocationInfoToStr(const TELLocationInfo& info, bool showModule, bool showOffsets,
                                 bool showProcLineOffset, bool showRelativeAddress, bool showAddress,
                                 bool showLineNumbers, int pointerDigits = int(sizeof(void*) * 2));

}  // namespace tolvane::errorreport
