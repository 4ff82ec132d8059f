// The native debug-information source (unit EDebugEL, Win32 part): the
// source that serves a module from the library's own data, found in the
// module's "ELDATA" resource, in a block appended to its file or in a
// ".eldbg" side file. While loading it fills the module record's version,
// compilation date and options. The unit's start step installs the module
// options hook and registers the source class first with the registry.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EClassesFilters.h"
#include "EDebugEL.h"
#include "EDebugInfoSource.h"
#include "EModules.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

class TELDebugInfoNative : public TELDebugInfoSource {
public:
    explicit TELDebugInfoNative(std::uintptr_t module);
    ~TELDebugInfoNative() override;

    static bool Heuristic() { return false; }
    // Finds and loads the module's data: resource, appended block, then
    // side file (which must name this module). True when it can serve.
    bool InitializeSource() override;
    bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) override;
    std::u16string GetUnitInfoByAddr(std::uintptr_t addr) override;
    // From the data's inline table (when it has one).
    bool GetInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers) override;

    // Loads the data of a resource container given as a stream (what
    // InitializeSource does with the module's "ELDATA" resource); the
    // scanner is made by InitializeSource. False when it cannot be read.
    bool LoadResourceStream(TStream& stream);

    const TELDebugData& Data() const noexcept { return FData; }
    TELDebugScanner* Scanner() const noexcept { return FScanner.get(); }

private:
    bool LoadFromResource();
    bool LoadAppended();
    bool LoadSideFile();
    // The handlers of the resource's blocks.
    void SetOptions(TStream& stream, std::uint16_t version, bool useMainModuleOptions);
    bool AskPassword(std::uintptr_t module, std::uint32_t encryptedMagicCode);
    // The inline table, read on first use (nil: none, or damaged).
    const TELInlineTable* InlineTable();
    // The routines inlined at a module offset (empty without a table).
    std::vector<TELInlineFrame> InlineChain(std::uint32_t offset);

    // Calls Use with the module's entry of the process-wide list under the
    // list's lock; False when the module has no entry.
    template <class F>
    bool WithEntry(F&& use);

    std::unique_ptr<TELDebugScanner> FScanner;
    // FStream with the password state the scanner reads names with.
    TELDebugData FData;
    bool FHasStream = false;
    // The module has an entry in the process-wide list (read there, under
    // its lock, whenever it is needed: another thread may delete it).
    bool FListed = false;
    std::unique_ptr<TELInlineTable> FInline;
    bool FInlineRead = false;
};

// The descriptor the registry creates native sources through.
extern const TELDebugInfoSourceClass kELDebugInfoNativeClass;

// The options object of any module that carries library data, its data
// loaded first when it is not loaded yet; nil without a record or options.
TEmberModuleOptions* GetModuleOptionsFromData(HMODULE module);

// Set by the registry: puts a source class at the front of the registered
// classes, and resolves one address (loading the data of its module).
using TRegisterSourceClassProc = void (*)(const TELDebugInfoSourceClass& sourceClass);
inline constinit TRegisterSourceClassProc RegisterDebugInfoSourceClassFirstHook = nullptr;
inline constinit TGetLocationProc DebugELFillLocationHook = nullptr;

void EDebugELStart();
void EDebugELStop();
inline constexpr TUnitEntry kEDebugELUnit{"EDebugEL", &EDebugELStart, &EDebugELStop, u"EDebugEL.Init",
                                          u"EDebugEL.Done"};

}  // namespace tolvane::errorreport
