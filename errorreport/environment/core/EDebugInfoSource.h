// The abstract debug-information source (unit EDebugInfo): one object per
// loaded module that turns code addresses of that module into locations.
// The source kinds (our packed library data, JCL data, export tables)
// derive from it and register a class descriptor with the registry, which
// makes at most one live source per module and asks it for every address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EClassesFilters.h"

namespace tolvane::errorreport {

class TELDebugInfoSource;

// A source class: its name, whether it only guesses locations (exact
// sources are tried first) and its constructor.
struct TELDebugInfoSourceClass {
    const char* Name;
    bool Heuristic;
    std::unique_ptr<TELDebugInfoSource> (*Create)(std::uintptr_t module);
};

// The file name of a loaded module (empty when none); the Win32 binding
// sets it to the locked module-file-name query.
using TModuleFileNameProc = std::u16string (*)(std::uintptr_t module);
inline constinit TModuleFileNameProc DebugInfoModuleFileNameHook = nullptr;

class TELDebugInfoSource {
public:
    explicit TELDebugInfoSource(std::uintptr_t module);
    virtual ~TELDebugInfoSource();
    TELDebugInfoSource(const TELDebugInfoSource&) = delete;
    TELDebugInfoSource& operator=(const TELDebugInfoSource&) = delete;

    std::uintptr_t Module() const { return FModule; }
    void SetModule(std::uintptr_t module) { FModule = module; }
    // The current file name of the module (empty when the module is 0).
    std::u16string FileName() const;

    // Addr - Module - 4096: the module offset the debug formats use.
    virtual std::int64_t AddrToOffset(std::uintptr_t addr) const;
    // Loads or finds the data; False: this source cannot serve the module.
    virtual bool InitializeSource() = 0;
    // True when the address was found; Info gets what the source knows.
    virtual bool GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) = 0;
    // The unit of the address, empty when not found.
    virtual std::u16string GetUnitInfoByAddr(std::uintptr_t addr);
    // Where the address's code was inlined: one location per routine it was
    // inlined into, from the innermost caller out to the routine the code
    // lies in, each at the line of the call that inlined the one before
    // (GetLocationInfo names the innermost routine itself). False when the
    // source knows of no inlining at the address.
    virtual bool GetInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers);

    // False when another module now occupies the handle (the file name
    // differs, ignoring case); the first call remembers the name.
    bool StillLoaded();

    // Called from the destructor with the source being destroyed.
    std::function<void(TELDebugInfoSource*)> NotifyDelete;

protected:
    std::uintptr_t FModule = 0;
    std::u16string FLastFileName;
};

// Stands for a module that no source can serve, so it is probed once.
class TEmptyDebugInfoSource final : public TELDebugInfoSource {
public:
    using TELDebugInfoSource::TELDebugInfoSource;
    bool InitializeSource() override { return false; }
    bool GetLocationInfo(std::uintptr_t, TELLocationInfo&) override { return false; }
};

}  // namespace tolvane::errorreport
